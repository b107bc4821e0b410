/*
 * Writes a tar through libarchive to a descriptor and builds the JSON documents and blob paths
 * that go in it. AddBytes and AddStream both run Begin, which checks the path and writes its
 * folders, then Header, then Data; libarchive hands finished blocks to WriteOut, which does the
 * actual writes. A failed write is kept in write_error_ and looked at after each libarchive call
 * that may have caused it. Once Fail has set failed_, later additions and Finish return that
 * error. Finish has to come last, as it flushes the remaining blocks and the end marks.
 */
#include "archive/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "archive/internal/archive_paths.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer::archive {
namespace {

// Upper bound for the copy buffer of AddStream.
constexpr size_t kPiece = size_t{1} << 20;

struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

std::string LibError(struct ::archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

}  // namespace

// Reports the full `n` in every case, so libarchive carries on as if the write had worked; the
// callers learn of a failure from write_error_.
long ArchiveWriter::WriteOut(struct ::archive*, void* client, const void* buf, size_t n) {
  auto* self = static_cast<ArchiveWriter*>(client);
  if (self->discard_) return static_cast<long>(n);
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    // A write may take only part: of 10240 bytes it may accept 4096, and the loop goes on with the
    // other 6144.
    ssize_t w = ::write(self->fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Told to libarchive, a failed write leaves it in a state whose free
      // leaks its block buffer; the failure is kept here instead, and what
      // libarchive writes from now on goes nowhere.
      self->write_error_ = errno;
      self->discard_ = true;
      return static_cast<long>(n);
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<long>(n);
}

Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::Open(int fd, std::string_view name) {
  // On the heap from the start because libarchive keeps this address as the callback's client; the
  // object must not move afterwards.
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(fd, name));
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return Errorf("archive {}: out of memory", name);
  // This format writes plain ustar headers where they suffice and adds pax extended headers for
  // what does not fit, such as very long paths.
  if (archive_write_set_format_pax_restricted(w->a_) != ARCHIVE_OK ||
      archive_write_open(w->a_, w.get(), nullptr, &ArchiveWriter::WriteOut, nullptr) != ARCHIVE_OK) {
    return Errorf("archive {}: {}", name, LibError(w->a_));
  }
  return w;
}

ArchiveWriter::~ArchiveWriter() {
  // Open returns early with no archive when libarchive cannot allocate one.
  if (a_ == nullptr) return;
  // Freeing an archive that is still open closes it, which would write the
  // end marks and make a cut-off archive look whole; so what the close
  // writes goes nowhere. (archive_write_fail would skip the close, but then
  // libarchive leaks its block buffer.)
  if (!finished_) discard_ = true;
  archive_write_free(a_);
}

// For failures after output may have begun: the tar can then hold half an entry, so the error is
// made to stick.
Error ArchiveWriter::Fail(const std::string& path, Error e) {
  failed_ = Wrapf(std::move(e), "archive {}: entry {}", name_, Quote(path));
  return *failed_;
}

// Gives the cleaned path, under which the entry is then written and recorded. The refusals made
// here do not set failed_, so the writer can go on with another path; a failure in writing a
// folder does.
Result<std::string> ArchiveWriter::Begin(std::string_view path) {
  if (failed_) return *failed_;
  if (finished_) return Errorf("archive {}: entry {} after the end", name_, Quote(path));
  auto clean = internal::CleanEntryPath(path);
  if (!clean.ok()) return Wrapf(clean.error(), "archive {}: entry {}", name_, Quote(path));
  if (clean->empty()) return Errorf("archive {}: an entry needs a path", name_);
  if (files_.contains(*clean) || folders_.contains(*clean)) {
    return Error::Wrap(fmt::format("archive {}: entry {}", name_, Quote(*clean)),
                       Error::New("already written", ErrorClass::kAlreadyExists));
  }
  // Walks the parents from the top: "a/b/c.txt" gives "a", then "a/b". The last component has no
  // slash after it and is left to the caller.
  for (size_t slash = clean->find('/'); slash != std::string::npos; slash = clean->find('/', slash + 1)) {
    std::string folder = clean->substr(0, slash);
    // With "a" written as a file, "a/b" is refused, since no tree can hold both.
    if (files_.contains(folder)) {
      return Errorf("archive {}: entry {}: {} is a file", name_, Quote(*clean), Quote(folder));
    }
    if (folders_.contains(folder)) continue;
    RETURN_IF_ERROR(Header(folder, 0, /*folder=*/true));
    // Recorded after its header has been written, so the next entry in the same folder does not
    // write it again.
    folders_.insert(std::move(folder));
  }
  return std::move(*clean);
}

Result<void> ArchiveWriter::Header(const std::string& path, int64_t size, bool folder) {
  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  // A trailing slash marks a folder in the tar; the sets hold the name without it.
  archive_entry_set_pathname(e.get(), folder ? (path + "/").c_str() : path.c_str());
  archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), 0, 0);
  archive_entry_set_uid(e.get(), 0);
  archive_entry_set_gid(e.get(), 0);
  const int r = archive_write_header(a_, e.get());
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Fail(path, Errorf("{}", LibError(a_)));
  // libarchive buffers its output, so an error seen here may come from bytes of an earlier entry.
  if (write_error_ != 0) return Fail(path, WriteError());
  return Ok();
}

Result<void> ArchiveWriter::Data(const char* data, size_t n) {
  // libarchive may take less than `n`, so the loop moves on by what it took. Treating 0 as a
  // failure keeps it from turning forever.
  while (n > 0) {
    la_ssize_t w = archive_write_data(a_, data, n);
    if (w <= 0) return Errorf("{}", LibError(a_));
    if (write_error_ != 0) return WriteError();
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// Uses the kept number because errno itself may have changed since the write.
Error ArchiveWriter::WriteError() const { return Errorf("write: {}", std::strerror(write_error_)); }

// The path joins files_ only after all its bytes were taken; an entry that fails part way is not
// counted as written.
Result<void> ArchiveWriter::AddBytes(std::string_view path, std::string_view bytes) {
  ASSIGN_OR_RETURN(std::string p, Begin(path));
  RETURN_IF_ERROR(Header(p, static_cast<int64_t>(bytes.size()), /*folder=*/false));
  if (auto d = Data(bytes.data(), bytes.size()); !d.ok()) return Fail(p, d.error());
  files_.insert(std::move(p));
  return Ok();
}

Result<void> ArchiveWriter::AddStream(std::string_view path, int64_t size, ReadSeeker& body) {
  // Comes before Begin, so a bad size writes no folders and leaves the writer usable.
  if (size < 0) return Errorf("archive {}: entry {}: negative size {}", name_, Quote(path), size);
  ASSIGN_OR_RETURN(std::string p, Begin(path));
  RETURN_IF_ERROR(Header(p, size, /*folder=*/false));
  // At least one byte even for an empty entry, because the read after the loop needs room for one.
  // A size of 10 gives 10 bytes, a size of 3 MiB gives 1 MiB.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), kPiece)));
  int64_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(buf.size())));
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n.ok()) return Fail(p, n.error());
    // The header has already promised `size` bytes and cannot be taken back, so a short body fails
    // the whole writer.
    if (*n == 0) return Fail(p, Errorf("content ended after {} of {} bytes", done, size));
    if (auto d = Data(buf.data(), *n); !d.ok()) return Fail(p, d.error());
    done += static_cast<int64_t>(*n);
  }
  // One more byte tells a body longer than its size, which would otherwise
  // be written cut off without a word.
  auto extra = body.Read(std::span<char>(buf.data(), 1));
  if (!extra.ok()) return Fail(p, extra.error());
  if (*extra != 0) return Fail(p, Errorf("content holds more than {} bytes", size));
  files_.insert(std::move(p));
  return Ok();
}

// A second call after success does nothing.
Result<void> ArchiveWriter::Finish() {
  if (failed_) return *failed_;
  if (finished_) return Ok();
  if (archive_write_close(a_) != ARCHIVE_OK) {
    failed_ = Errorf("archive {}: {}", name_, LibError(a_));
    return *failed_;
  }
  // Closing flushes what libarchive still held, so a full disk may show only at this point, even
  // though the close itself reported success.
  if (write_error_ != 0) {
    failed_ = Wrapf(WriteError(), "archive {}", name_);
    return *failed_;
  }
  // Set only after both checks; until then the destructor throws away whatever libarchive still
  // writes.
  finished_ = true;
  return Ok();
}

std::string OciLayoutDocument() { return R"({"imageLayoutVersion":"1.0.0"})"; }

std::string OciIndexDocument(const std::vector<std::pair<std::string, Descriptor>>& entries) {
  std::vector<Descriptor> manifests;
  manifests.reserve(entries.size());
  for (const auto& [name, desc] : entries) {
    // Works on a copy, so the caller's descriptor is untouched. The two names set below replace
    // values already present under those keys. An image with two names gives two entries with the
    // same digest.
    Descriptor d = desc;
    d.annotations["org.opencontainers.image.ref.name"] = name;
    d.annotations["io.containerd.image.name"] = name;
    manifests.push_back(std::move(d));
  }
  return EncodeIndex(manifests);
}

std::string DockerManifestDocument(const std::vector<DockerEntry>& entries) {
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DockerEntry& e : entries) {
    nlohmann::ordered_json item;
    item["Config"] = e.config_path;
    item["RepoTags"] = e.repo_tags.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(e.repo_tags);
    item["Layers"] = e.layer_paths;
    list.push_back(std::move(item));
  }
  // The -1 gives compact output, and `replace` turns invalid UTF-8 into U+FFFD where the default
  // handler would throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string BlobPath(std::string_view digest) {
  std::string path = "blobs/" + std::string(digest);
  // Replaces the first colon only: "sha256:ab12" gives "blobs/sha256/ab12". The digest is not
  // checked here.
  if (size_t colon = path.find(':'); colon != std::string::npos) path[colon] = '/';
  return path;
}

}  // namespace ctrimg::transfer::archive
