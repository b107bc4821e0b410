/*
 * Reads a tar stream from a descriptor through libarchive in one forward pass and sorts its
 * entries into documents, links and blobs. ReadArchive makes one Reader per call; its Run loop
 * takes one header at a time, and Entry passes it on to Link, Document or Blob. Bytes flow from
 * ReadInput through libarchive into an EntryBody, which Document drains into memory and Blob hands
 * to the sink before draining the rest. The maps in out_ double as the record that shows duplicate
 * and conflicting paths, and they are returned once the archive's end is reached.
 */
#include "archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/quote.h"
#include "archive/internal/archive_paths.h"
#include "oci/digest.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer::archive {
namespace {

// Bytes asked of the descriptor, or of the archive for one piece of an
// entry: what the reader holds at any time stays near this.
constexpr size_t kPiece = size_t{1} << 20;
// How much of a blob is looked at before the sink sees it: enough for the
// compression magic and the first character of a JSON document.
constexpr size_t kPeek = 4096;
// Bounds how long a stop request can go unnoticed while no input arrives.
constexpr int kPollMillis = 100;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

// The descriptor as libarchive's input: plain reads, so that a pipe works
// and nothing is ever seeked; a stop request is seen between polls.
struct Input {
  int fd;
  std::stop_token stop;
  std::vector<char> buf = std::vector<char>(kPiece);
  // libarchive reports a stop and a failed read alike, as an error; this flag lets Run and
  // ArchiveFailure tell them apart.
  bool cancelled = false;
  int64_t total = 0;  // bytes read so far
};

// A return of 0 is the end of input to libarchive and -1 a failure, whose text is left on the
// archive for LibError to fetch.
la_ssize_t ReadInput(struct archive* a, void* client, const void** out) {
  auto* in = static_cast<Input*>(client);
  while (true) {
    // With a token that can never be stopped the poll is left out and the read simply blocks.
    if (in->stop.stop_possible()) {
      if (in->stop.stop_requested()) {
        in->cancelled = true;
        archive_set_error(a, ECANCELED, "cancelled");
        return -1;
      }
      pollfd p{in->fd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollMillis);
      // A timeout or a signal goes back to the top, where the stop request is looked at again. Any
      // other poll failure falls through, so that the read reports the cause.
      if (r == 0 || (r < 0 && errno == EINTR)) continue;
    }
    ssize_t n = ::read(in->fd, in->buf.data(), in->buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "read: %s", std::strerror(errno));
      return -1;
    }
    *out = in->buf.data();
    in->total += n;
    return n;
  }
}

std::string LibError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// A head shorter than the magic does not match, so an empty or tiny entry gives "".
std::string Compression(std::string_view head) {
  if (head.starts_with("\x1f\x8b")) return "gzip";
  if (head.starts_with("\x28\xb5\x2f\xfd")) return "zstd";
  return "";
}

// Judges by the first character that is not blank: "\n {" passes, while an empty or all-blank head
// does not. It is a hint for capturing, not a parse.
bool LooksLikeJson(std::string_view head) {
  const size_t i = head.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && (head[i] == '{' || head[i] == '[');
}

// Depends on the path alone, so a path seen twice takes the same branch both times and cannot end
// up in both documents and blobs.
bool IsDocumentPath(std::string_view p) {
  if (p == "oci-layout" || p == "index.json" || p == "manifest.json" || p == "repositories") {
    return true;
  }
  if (p.ends_with(".json")) return true;
  // Legacy docker save: <id>/json and <id>/VERSION beside <id>/layer.tar.
  const size_t slash = p.find('/');
  // Exactly one slash is accepted: "abc/json" is a document, "a/b/json" and a bare "json" are not.
  if (slash == std::string_view::npos || p.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view leaf = p.substr(slash + 1);
  return leaf == "json" || leaf == "VERSION";
}

// One entry's bytes as the sink reads them: first the peeked head, then the
// archive's data. The first failure sticks, so that the pass ends with it
// even when a sink swallows it.
class EntryBody final : public ReadSeeker {
 public:
  EntryBody(struct archive* a, int64_t size) : a_(a), size_(size) {}

  // Reads the head before the sink is called.
  Result<void> Peek() {
    char buf[kPeek];
    // One pull may give less than asked, hence the loop. For an entry of 10000 bytes it stops with
    // 4096 in head_ and offset_ at 4096; for one of 900 it stops at 900, the entry's end.
    while (head_.size() < kPeek && offset_ < size_) {
      ASSIGN_OR_RETURN(size_t n, Pull(std::span<char>(buf, kPeek - head_.size())));
      if (n == 0) break;
      head_.append(buf, n);
    }
    return Ok();
  }
  std::string_view head() const { return head_; }
  // Copies the head at once because Read does not append the bytes it serves from head_. So it has
  // to be called after Peek, if Peek is used, and before the first Read; `s` must outlive the
  // reads.
  void CaptureInto(std::string* s) {
    capture_ = s;
    capture_->append(head_);
  }
  const std::optional<Error>& failure() const { return failure_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return size_t{0};
    if (failure_) return *failure_;
    if (head_pos_ < head_.size()) {
      const size_t n = std::min(buf.size(), head_.size() - head_pos_);
      std::memcpy(buf.data(), head_.data() + head_pos_, n);
      head_pos_ += n;
      return n;
    }
    // Reached once the head is used up. Bytes that Seek skips also come through here, so a
    // captured document has no gaps.
    ASSIGN_OR_RETURN(size_t n, Pull(buf));
    if (capture_ != nullptr) capture_->append(buf.data(), n);
    return n;
  }

  // Works out an absolute target and reads up to it. With size 10000 and position 4000, kCurrent
  // with 500 gives 4500 and kEnd with -100 gives 9900, while kStart-like offset 3000 fails because
  // those bytes are gone.
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int64_t pos = Position();
    int64_t target = offset;
    if (whence == Whence::kCurrent) target = pos + offset;
    if (whence == Whence::kEnd) target = size_ + offset;
    if (target < pos) return Errorf("cannot seek back to {} from {} in a one-pass archive", target, pos);
    if (target > size_) return Errorf("cannot seek to {} past the entry's end at {}", target, size_);
    std::vector<char> scratch(std::min<int64_t>(target - pos, kPiece));
    while (Position() < target) {
      const int64_t want = std::min<int64_t>(target - Position(), static_cast<int64_t>(scratch.size()));
      ASSIGN_OR_RETURN(size_t n, Read(std::span<char>(scratch.data(), static_cast<size_t>(want))));
      // The target lies within the entry, so a 0 here means that the body was closed.
      if (n == 0) return ErrUnexpectedEOF();
    }
    return target;
  }

  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }

  // Reads what the sink left, so that a captured document is whole.
  Result<void> Drain() {
    // The sink may have closed the body; with closed_ still set, Read would give 0 at once and the
    // rest of the entry would go unread.
    closed_ = false;
    std::vector<char> scratch(std::min<int64_t>(std::max<int64_t>(size_ - Position(), 1), kPiece));
    while (true) {
      ASSIGN_OR_RETURN(size_t n, Read(std::span<char>(scratch)));
      if (n == 0) return Ok();
    }
  }

 private:
  // Where the sink stands, which differs from offset_ while part of the head is unread. After Peek
  // has taken 4096 bytes and the sink has read 1000, this is 4096 - (4096 - 1000) = 1000.
  int64_t Position() const {
    return offset_ - static_cast<int64_t>(head_.size() - head_pos_);
  }

  // The one place that takes data from libarchive, so the one that moves offset_ and sets
  // failure_.
  Result<size_t> Pull(std::span<char> buf) {
    // libarchive's 0 means the entry's end, which an empty buffer must not fake.
    if (offset_ >= size_ || buf.empty()) return size_t{0};
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) {
      failure_ = Errorf("truncated or corrupt archive: {}", LibError(a_));
      return *failure_;
    }
    // The check above has shown that bytes are still owed, so a 0 here is an early end and not the
    // normal one.
    if (n == 0) {
      failure_ = Errorf("truncated archive: entry ends after {} of {} bytes", offset_, size_);
      return *failure_;
    }
    offset_ += n;
    return static_cast<size_t>(n);
  }

  struct archive* a_;
  int64_t size_;
  int64_t offset_ = 0;  // bytes taken from the archive
  std::string head_;
  size_t head_pos_ = 0;
  std::string* capture_ = nullptr;
  bool closed_ = false;
  std::optional<Error> failure_;
};

// State of one pass. The sink is held by reference and has to outlive Run, which moves out_ away
// and so is meant to run once.
class Reader {
 public:
  Reader(std::string_view name, const BlobSink& sink) : name_(name), sink_(sink) {}

  Result<Contents> Run(int fd, std::stop_token stop) {
    ArchivePtr a(archive_read_new());
    if (!a) return Errorf("archive {}: out of memory", name_);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_format_tar(a.get());
    // libarchive keeps a pointer to this for its callback, so it must stay in place while the
    // archive is being read.
    Input in{fd, std::move(stop)};
    if (archive_read_open(a.get(), &in, nullptr, ReadInput, nullptr) != ARCHIVE_OK) {
      return ArchiveFailure(a.get(), in, true);
    }
    while (true) {
      struct archive_entry* e = nullptr;
      const int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      // A warning still leaves a usable entry. entries_ is raised only after this check, so 0
      // means that the very first header failed, which is where an unknown format shows.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveFailure(a.get(), in, entries_ == 0);
      ++entries_;
      if (auto done = Entry(a.get(), e); !done.ok()) {
        // A stop in the middle of an entry's data comes back as a read failure of that entry; it
        // is replaced here so that the caller sees class kCancelled.
        return in.cancelled ? Cancelled() : done.error();
      }
    }
    return std::move(out_);
  }

 private:
  Error Cancelled() const {
    return Error::Wrap(fmt::format("archive {}", name_), Error::OfClass(ErrorClass::kCancelled));
  }

  Error ArchiveFailure(struct archive* a, const Input& in, bool first) {
    // Comes before the test for empty input, since a stop before the first byte also leaves total
    // at 0.
    if (in.cancelled) return Cancelled();
    if (in.total == 0) return Errorf("archive {}: empty input: not an archive", name_);
    // libarchive tells an unknown format with EILSEQ on Linux.
    if (first && archive_errno(a) == EILSEQ) {
      return Errorf("archive {}: not a tar archive (plain, gzip or zstd): {}", name_, LibError(a));
    }
    return Errorf("archive {}: truncated or corrupt archive: {}", name_, LibError(a));
  }

  Error EntryError(const std::string& path, Error cause) {
    return Wrapf(std::move(cause), "archive {}: entry {}", name_, Quote(path));
  }

  Result<void> Entry(struct archive* a, struct archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) return Errorf("archive {}: an entry has no readable path", name_);
    auto path = internal::CleanEntryPath(raw);
    if (!path.ok()) return EntryError(raw, path.error());
    // Looked at before the file type, because libarchive has no file type for hard links: the
    // target is what marks one.
    if (const char* hard = archive_entry_hardlink(e); hard != nullptr) {
      return Link(*path, hard, /*hard=*/true);
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        // A missing target becomes "", which LinkTargetPath refuses.
        return Link(*path, target != nullptr ? target : "", /*hard=*/false);
      }
      case AE_IFREG: break;
      default: return Ok();  // folders and special files carry nothing an image needs
    }
    if (path->empty()) return Errorf("archive {}: a file entry names the archive's root", name_);
    // Link makes the opposite check, so a path is a file or a link but not both, whichever comes
    // first.
    if (out_.links.contains(*path)) return EntryError(*path, Errorf("a file where a link was"));
    // A size that the header does not give counts as 0, and the body then reads as empty.
    const int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    if (size < 0) return EntryError(*path, Errorf("negative size {}", size));
    if (IsDocumentPath(*path)) return Document(a, *path, size);
    return Blob(a, *path, size);
  }

  Result<void> Link(const std::string& path, std::string_view target, bool hard) {
    auto to = internal::LinkTargetPath(path, target, hard);
    if (!to.ok()) return EntryError(path, Wrapf(to.error(), "link to {}", Quote(target)));
    if (path.empty()) return Errorf("archive {}: a link names the archive's root", name_);
    if (out_.documents.contains(path) || out_.blobs.contains(path)) {
      return EntryError(path, Errorf("a link where a file was"));
    }
    // The same link twice is accepted when both lead to the same place.
    auto [it, fresh] = out_.links.emplace(path, *to);
    if (!fresh && it->second != *to) {
      return EntryError(path, Errorf("links to both {} and {}", Quote(it->second), Quote(*to)));
    }
    return Ok();
  }

  // Adds to the running total before the content is stored. Callers have checked `size` against
  // kMaxManifestSize and call this only for content not yet held, so repeats do not count twice.
  Result<void> Keep(const std::string& path, int64_t size) {
    kept_ += size;
    if (kept_ > kMaxKeptBytes) {
      return EntryError(path, Errorf("documents exceed {} bytes in all", kMaxKeptBytes));
    }
    return Ok();
  }

  Result<void> Document(struct archive* a, const std::string& path, int64_t size) {
    // Checked before the reserve below, so that a size claimed by the header cannot ask for more
    // memory than the limit.
    if (size > kMaxManifestSize) {
      return EntryError(path, Errorf("document of {} bytes exceeds the limit of {}", size, kMaxManifestSize));
    }
    EntryBody body(a, size);
    std::string bytes;
    bytes.reserve(static_cast<size_t>(size));
    // No Peek came before, so the head is empty and all the bytes reach the string through Drain.
    body.CaptureInto(&bytes);
    if (auto d = body.Drain(); !d.ok()) return EntryError(path, d.error());
    // Applies to names such as <64 hex>.json; "index.json" names no digest and skips the check.
    if (auto named = internal::DigestFromPath(path); named && Sha256Digest(bytes) != *named) {
      return EntryError(path, Errorf("content has digest {}, not the one its name gives", Sha256Digest(bytes)));
    }
    // An empty placeholder goes in first to find a repeat before Keep counts it. If Keep then
    // fails the placeholder stays, but the pass ends with the error and out_ is not returned.
    auto [it, fresh] = out_.documents.emplace(path, std::string());
    if (!fresh) {
      if (it->second != bytes) return EntryError(path, Errorf("appears twice with different content"));
      return Ok();
    }
    RETURN_IF_ERROR(Keep(path, size));
    it->second = std::move(bytes);
    return Ok();
  }

  // The order matters: Peek fills the compression and the capture decision before the sink runs,
  // and the digest the sink gives is checked before the blob is recorded.
  Result<void> Blob(struct archive* a, const std::string& path, int64_t size) {
    EntryInfo info;
    info.path = path;
    info.size = size;
    info.digest = internal::DigestFromPath(path);
    EntryBody body(a, size);
    if (auto p = body.Peek(); !p.ok()) return EntryError(path, p.error());
    info.compression = Compression(body.head());
    std::string doc;
    // The size limit comes first, so a large layer is not captured even when its first byte
    // happens to be '{'.
    const bool capture = size <= kMaxManifestSize && LooksLikeJson(body.head());
    if (capture) body.CaptureInto(&doc);
    auto digest = sink_(info, body);
    // Asked before the sink's own result: an archive failure is reported as such even if the sink
    // returned a digest or an error of its own.
    if (body.failure()) return EntryError(path, *body.failure());
    if (!digest.ok()) return EntryError(path, digest.error());
    if (auto v = ValidateDigest(*digest); !v.ok() || !digest->starts_with("sha256:")) {
      return EntryError(path, Errorf("the sink gave no sha256 digest but {}", Quote(*digest)));
    }
    if (info.digest && *info.digest != *digest) {
      return EntryError(path, Errorf("content has digest {}, not the one its name gives", *digest));
    }
    // Read to the entry's end even when the sink took nothing (the store
    // held the blob): only then does a cut archive show.
    if (auto d = body.Drain(); !d.ok()) return EntryError(path, d.error());
    if (capture) {
      std::string own = Sha256Digest(doc);
      // The same document under two paths is stored and counted once.
      if (!out_.json_blobs.contains(own)) {
        RETURN_IF_ERROR(Keep(path, size));
        out_.json_blobs.emplace(std::move(own), std::move(doc));
      }
    }
    info.digest = *digest;
    // On a repeat the first entry stays; a second one with the same digest is accepted.
    auto [it, fresh] = out_.blobs.emplace(path, info);
    if (!fresh && it->second.digest != info.digest) {
      return EntryError(path, Errorf("appears twice with different content"));
    }
    return Ok();
  }

  std::string name_;
  const BlobSink& sink_;
  Contents out_;
  // Sum of the sizes passed to Keep, for documents and JSON blobs together.
  int64_t kept_ = 0;
  int64_t entries_ = 0;
};

}  // namespace

Result<Contents> ReadArchive(int fd, std::string_view name, const BlobSink& sink, std::stop_token stop) {
  return Reader(name, sink).Run(fd, std::move(stop));
}

}  // namespace ctrimg::transfer::archive
