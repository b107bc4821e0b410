// The layout directory half of archive_reader.h: documents and blob names
// are read from the folder itself, and every open stays beneath it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/quote.h"
#include "archive/archive_reader.h"
#include "archive/archive_writer.h"
#include "oci/digest.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer::archive {
namespace {

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no two
// objects close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor goes to `o` and is closed when `o` is destroyed; for a temporary that is
    // at the end of the statement, which FileStream::Close relies on.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error SysError(int err, std::string_view what) {
  // Only a missing file gets the kNotFound class. ReadLayout and ListBlobs test for it to tell an
  // optional entry that is absent from one that cannot be read.
  if (err == ENOENT) return Error::Wrap(what, Error::New(std::strerror(err), ErrorClass::kNotFound));
  return Errorf("{}: {}", what, std::strerror(err));
}

// Opens `rel` below `root` so that neither ".." nor a link leads out of it.
// Kernels without openat2 (or filters that refuse it) get the plain walk
// that follows no link at all.
Result<Fd> OpenBeneath(int root, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_RDONLY | O_CLOEXEC);
  // Links are followed as long as they stay below `root`; one that leaves it, or an absolute one,
  // fails with EXDEV.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  if (fd >= 0) return Fd(fd);
  if (errno == EXDEV) return Errorf("{} leads outside the layout", Quote(rel));
  // Any other errno is the answer for this path. Only a kernel or filter without the call goes on
  // to the walk.
  if (errno != ENOSYS && errno != EPERM) return SysError(errno, "open " + Quote(rel));
  // Duplicated so that `cur` can close each folder as it moves down without closing the caller's
  // `root`.
  Fd cur(::dup(root));
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    // On the last part `slash` is npos and the count is huge, which substr cuts to the end of the
    // string.
    const std::string part = rel.substr(start, slash - start);
    if (part == "..") return Errorf("{} leads outside the layout", Quote(rel));
    // For "blobs/sha256/HEX" the first two parts are opened as folders, and only the last takes
    // the caller's flags.
    const int f = slash == std::string::npos ? flags : O_DIRECTORY;
    Fd next(::openat(cur.get(), part.c_str(), f | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (next.get() < 0) return SysError(errno, "open " + Quote(rel));
    cur = std::move(next);
    if (slash == std::string::npos) return cur;
    start = slash + 1;
  }
}

class FileStream final : public ReadSeeker {
 public:
  explicit FileStream(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // After Close the stream reads as ended rather than failing on a bad descriptor.
    if (fd_.get() < 0) return size_t{0};
    while (true) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal can interrupt a read before any data arrives; that is retried, not reported.
      if (errno != EINTR) return SysError(errno, "read");
    }
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t r = ::lseek(fd_.get(), offset, w);
    if (r < 0) return SysError(errno, "seek");
    return static_cast<int64_t>(r);
  }
  Result<void> Close() override {
    fd_ = Fd();
    return Ok();
  }

 private:
  Fd fd_;
};

// A regular file below `root`, opened; with its size. Opened without
// blocking, as an open for reading of a FIFO would wait for a writer that
// never comes; what is no regular file is refused before it is read.
Result<std::pair<Fd, int64_t>> OpenRegular(int root, const std::string& rel) {
  // O_NOCTTY keeps a terminal device found at this path from becoming the controlling terminal
  // before the type check refuses it.
  ASSIGN_OR_RETURN(Fd fd, OpenBeneath(root, rel, O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError(errno, "stat " + Quote(rel));
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", Quote(rel));
  // Non-blocking mode served only the open. The current flags are read first so that just this one
  // is cleared.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return SysError(errno, "open " + Quote(rel));
  }
  return std::pair<Fd, int64_t>(std::move(fd), static_cast<int64_t>(st.st_size));
}

Result<std::string> ReadSmall(int root, const std::string& rel) {
  ASSIGN_OR_RETURN(auto opened, OpenRegular(root, rel));
  auto& [fd, size] = opened;
  // Refuses an oversized file before reading any of it; a document of exactly the limit is
  // accepted.
  if (size > kMaxManifestSize) {
    return Errorf("{}: document of {} bytes exceeds the limit of {}", Quote(rel), size, kMaxManifestSize);
  }
  FileStream s(std::move(fd));
  std::string out;
  std::vector<char> buf(64 * 1024);
  while (true) {
    ASSIGN_OR_RETURN(size_t n, s.Read(std::span<char>(buf)));
    if (n == 0) return out;
    out.append(buf.data(), n);
    // Checked again on the bytes actually read, as the file may have grown since its size was
    // taken.
    if (static_cast<int64_t>(out.size()) > kMaxManifestSize) {
      return Errorf("{}: document exceeds the limit of {}", Quote(rel), kMaxManifestSize);
    }
  }
}

std::vector<std::string> ListDir(int dirfd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller keeps its
  // own. Both share one read position, so a descriptor is to be listed only once.
  DIR* d = ::fdopendir(::dup(dirfd));
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// What a folder entry is, the link itself rather than what it leads to.
mode_t EntryMode(int dirfd, const std::string& name) {
  struct stat st {};
  // A failure gives mode 0, which matches no file type, so an entry that vanished after the
  // listing is skipped.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_mode;
}

Result<void> ListBlobs(int root, Contents& out) {
  auto blobs = OpenBeneath(root, "blobs", O_DIRECTORY);
  // A layout without a blobs folder simply has no blobs; any other failure to open it is reported.
  if (!blobs.ok()) return is(blobs.error(), ErrorClass::kNotFound) ? Ok() : Result<void>(blobs.error());
  for (const std::string& alg : ListDir(blobs->get())) {
    if (!S_ISDIR(EntryMode(blobs->get(), alg))) continue;
    ASSIGN_OR_RETURN(Fd algdir, OpenBeneath(root, "blobs/" + alg, O_DIRECTORY));
    for (const std::string& hex : ListDir(algdir.get())) {
      const std::string digest = alg + ":" + hex;
      const mode_t mode = EntryMode(algdir.get(), hex);
      // Anything else is no blob: a tool's leftover or a folder.
      if (!ValidateDigest(digest).ok() || !(S_ISREG(mode) || S_ISLNK(mode))) continue;
      const std::string rel = "blobs/" + alg + "/" + hex;
      // Opened to follow a link to its file and to learn the size. A name that is a valid digest
      // but leads to no regular file fails the whole listing.
      ASSIGN_OR_RETURN(auto opened, OpenRegular(root, rel));
      // The digest comes from the file name, and the content is not hashed here. Compression is
      // not recorded: interpretation reads it only for archives without index.json, which
      // ReadLayout refuses.
      EntryInfo& info = out.blobs[rel];
      info.path = rel;
      info.size = opened.second;
      info.digest = digest;
    }
  }
  return Ok();
}

// The indexes and manifests that index.json leads to, so that the layout
// can be interpreted as an archive's is. An index.json that does not decode
// is left for the interpretation to report.
Result<void> ReadJsonBlobs(int root, Contents& out) {
  auto top = DecodeIndex(out.documents["index.json"]);
  if (!top.ok()) return Ok();
  std::vector<Descriptor> todo = std::move(*top);
  std::set<std::string> seen;
  int64_t kept = 0;
  while (!todo.empty()) {
    Descriptor d = std::move(todo.back());
    todo.pop_back();
    if (!IsIndexType(d.media_type) && !IsManifestType(d.media_type)) continue;
    // Limited to sha256 because the content is compared with Sha256Digest below.
    if (!d.digest.starts_with("sha256:") || !ValidateDigest(d.digest).ok()) continue;
    // Remembering digests ends loops between indexes and reads a shared manifest once. A blob the
    // folder lacks is passed over, as a layout may hold only some platforms.
    if (!seen.insert(d.digest).second || !out.blobs.contains(BlobPath(d.digest))) continue;
    ASSIGN_OR_RETURN(std::string bytes, ReadSmall(root, BlobPath(d.digest)));
    if (Sha256Digest(bytes) != d.digest) {
      return Errorf("{}: content has digest {}", Quote(BlobPath(d.digest)), Sha256Digest(bytes));
    }
    kept += static_cast<int64_t>(bytes.size());
    // ReadSmall limits each document; this limits their sum, since an index can list very many.
    if (kept > kMaxKeptBytes) return Errorf("documents exceed {} bytes in all", kMaxKeptBytes);
    if (IsIndexType(d.media_type)) {
      // An index that does not decode is still kept below, so that Walk meets the same error and
      // reports it with the file's name.
      if (auto children = DecodeChildren(d, bytes); children.ok()) {
        for (Descriptor& c : *children) todo.push_back(std::move(c));
      }
    }
    out.json_blobs.emplace(d.digest, std::move(bytes));
  }
  return Ok();
}

Result<Contents> ReadLayout(const std::string& dir) {
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return SysError(errno, "open");
  Contents out;
  // Of the three only index.json is required; the others may be missing, but must be readable when
  // present.
  for (const char* doc : {"oci-layout", "index.json", "manifest.json"}) {
    auto bytes = ReadSmall(root.get(), doc);
    if (bytes.ok()) {
      out.documents.emplace(doc, std::move(*bytes));
    } else if (!is(bytes.error(), ErrorClass::kNotFound) || std::string_view(doc) == "index.json") {
      return bytes.error();
    }
  }
  // Has to run before ReadJsonBlobs, which reads only digests already listed in `out.blobs`.
  RETURN_IF_ERROR(ListBlobs(root.get(), out));
  RETURN_IF_ERROR(ReadJsonBlobs(root.get(), out));
  return out;
}

}  // namespace

Result<Contents> ReadLayoutDirectory(const std::string& dir) {
  auto c = ReadLayout(dir);
  if (!c.ok()) return Wrapf(c.error(), "layout {}", Quote(dir));
  return c;
}

Result<std::unique_ptr<ReadSeeker>> OpenLayoutBlob(const std::string& dir, std::string_view digest) {
  // The digest becomes part of a path, so it is validated before BlobPath sees it.
  if (auto v = ValidateDigest(digest); !v.ok()) {
    return Wrapf(v.error(), "layout {}: blob {}", Quote(dir), Quote(digest));
  }
  Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Wrapf(SysError(errno, "open"), "layout {}", Quote(dir));
  auto opened = OpenRegular(root.get(), BlobPath(digest));
  if (!opened.ok()) return Wrapf(opened.error(), "layout {}: blob {}", Quote(dir), digest);
  // The stream owns the file's descriptor; `root` is closed on return without affecting it.
  return std::unique_ptr<ReadSeeker>(std::make_unique<FileStream>(std::move(opened->first)));
}

}  // namespace ctrimg::transfer::archive
