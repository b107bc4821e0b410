#include "testenv/daemon/layer_apply.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "transfer/oci/digest.h"

namespace ctrimg::testenv::internal {
using ::ctrimg::transfer::Sha256;
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kInput = 256 << 10;
constexpr int kChunksInFlight = 4;

Error Refused(std::string text) {
  return Error::Wrap(text, Error::OfClass(ErrorClass::kInvalidArgument));
}

// Uncompressed bytes of a blob file, read in order.
class Decompressor {
 public:
  Decompressor(int fd, Compression c) : fd_(fd), c_(c), in_(kInput) {
    if (c_ == Compression::kGzip) {
      zs_ = {};
      gzip_ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    } else if (c_ == Compression::kZstd) {
      zd_ = ZSTD_createDStream();
      if (zd_ != nullptr) ZSTD_initDStream(zd_);
    }
  }
  ~Decompressor() {
    if (c_ == Compression::kGzip && gzip_ok_) inflateEnd(&zs_);
    if (zd_ != nullptr) ZSTD_freeDStream(zd_);
  }

  // Up to `cap` bytes into `out`; 0 at the end of the stream.
  Result<std::size_t> Read(char* out, std::size_t cap) {
    switch (c_) {
      case Compression::kNone: return ReadPlain(out, cap);
      case Compression::kGzip: return ReadGzip(out, cap);
      case Compression::kZstd: return ReadZstd(out, cap);
    }
    return Errorf("unknown compression");
  }

 private:
  // Fills the input buffer; false at the end of the file.
  Result<bool> Fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("read layer: {}", std::strerror(errno));
      in_len_ = static_cast<std::size_t>(n);
      in_pos_ = 0;
      eof_ = n == 0;
      return n > 0;
    }
  }

  Result<std::size_t> ReadPlain(char* out, std::size_t cap) {
    std::size_t done = 0;
    while (done < cap) {
      const ssize_t n = ::read(fd_, out + done, cap - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("read layer: {}", std::strerror(errno));
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Result<std::size_t> ReadGzip(char* out, std::size_t cap) {
    if (!gzip_ok_) return Errorf("gzip: cannot set up the decompressor");
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(cap);
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0 && !eof_) {
        ASSIGN_OR_RETURN(bool more, Fill());
        if (more) {
          zs_.next_in = in_.data();
          zs_.avail_in = static_cast<uInt>(in_len_);
        }
      }
      if (member_end_) {
        if (zs_.avail_in == 0) {
          if (eof_) break;  // the end of the last member
          continue;
        }
        // Another gzip member follows; what is not one is refused by inflate.
        inflateReset(&zs_);
        member_end_ = false;
      }
      if (zs_.avail_in == 0 && eof_) return Refused("gzip: unexpected EOF");
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        member_end_ = true;
      } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        continue;
      } else if (rc != Z_OK) {
        return Refused(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
      }
    }
    return cap - zs_.avail_out;
  }

  Result<std::size_t> ReadZstd(char* out, std::size_t cap) {
    if (zd_ == nullptr) return Errorf("zstd: cannot set up the decompressor");
    ZSTD_outBuffer ob{out, cap, 0};
    while (ob.pos < ob.size) {
      if (in_pos_ == in_len_ && !eof_) {
        ASSIGN_OR_RETURN(bool more, Fill());
        (void)more;
      }
      if (in_pos_ == in_len_ && eof_) {
        if (zstd_left_ != 0) return Refused("zstd: unexpected EOF");
        break;
      }
      ZSTD_inBuffer ib{in_.data(), in_len_, in_pos_};
      const std::size_t r = ZSTD_decompressStream(zd_, &ob, &ib);
      in_pos_ = ib.pos;
      if (ZSTD_isError(r)) return Refused(fmt::format("zstd: {}", ZSTD_getErrorName(r)));
      zstd_left_ = r;
    }
    return ob.pos;
  }

  int fd_;
  Compression c_;
  std::vector<unsigned char> in_;
  std::size_t in_len_ = 0, in_pos_ = 0;
  bool eof_ = false;
  z_stream zs_{};
  bool gzip_ok_ = false;
  bool member_end_ = false;
  ZSTD_DStream* zd_ = nullptr;
  std::size_t zstd_left_ = 1;  // an empty input is no zstd stream
};

// Decompression and hashing run on a thread of their own, a few chunks ahead
// of extraction; the chunks are recycled, so memory stays bounded.
class ChunkPipe {
 public:
  ChunkPipe() {
    for (int i = 0; i < kChunksInFlight; ++i) free_.emplace_back();
  }

  // Producer side.
  bool TakeFree(std::string* out) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return cancelled_ || !free_.empty(); });
    if (cancelled_) return false;
    *out = std::move(free_.back());
    free_.pop_back();
    return true;
  }
  void Push(std::string chunk) {
    std::lock_guard l(mu_);
    full_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void Finish(std::optional<Error> err) {
    std::lock_guard l(mu_);
    done_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }

  // Consumer side. False at the end (or on failure).
  bool Pop(std::string* out) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ || !full_.empty(); });
    if (full_.empty()) return false;
    *out = std::move(full_.front());
    full_.pop_front();
    return true;
  }
  void Return(std::string chunk) {
    std::lock_guard l(mu_);
    free_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void Cancel() {
    std::lock_guard l(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  std::optional<Error> error() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> full_;
  std::vector<std::string> free_;
  bool done_ = false;
  bool cancelled_ = false;
  std::optional<Error> err_;
};

struct ReadState {
  ChunkPipe* pipe;
  std::string current;
  bool have_current = false;
};

la_ssize_t ReadCallback(struct archive* a, void* ud, const void** buf) {
  auto* s = static_cast<ReadState*>(ud);
  if (s->have_current) s->pipe->Return(std::move(s->current));
  s->have_current = s->pipe->Pop(&s->current);
  if (!s->have_current) {
    if (auto err = s->pipe->error()) {
      archive_set_error(a, EIO, "%s", err->text().c_str());
      return -1;
    }
    return 0;
  }
  *buf = s->current.data();
  return static_cast<la_ssize_t>(s->current.size());
}

// The entry name relative to the layer root, or a refusal. "" is the root.
Result<std::string> CleanName(const char* raw, std::string_view what, std::string_view entry = {}) {
  if (raw == nullptr) return Refused(fmt::format("layer entry without a {}", what));
  const std::string_view name(raw);
  if (entry.empty()) entry = name;
  if (!name.empty() && name.front() == '/') {
    return Refused(fmt::format("layer entry {} has an absolute {}", Quote(entry), what));
  }
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      return Refused(fmt::format("layer entry {} has a \"..\" in its {}", Quote(entry), what));
    }
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct DiskCloser {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

Result<void> Extract(ReadState* rs, const std::string& dir) {
  std::unique_ptr<struct archive, ArchiveCloser> in(archive_read_new());
  std::unique_ptr<struct archive, DiskCloser> out(archive_write_disk_new());
  if (!in || !out) return Errorf("libarchive: out of memory");
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open(in.get(), rs, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return Refused(fmt::format("read layer: {}", archive_error_string(in.get())));
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return Refused(fmt::format("read layer: {}", archive_error_string(in.get())));
    }
    ASSIGN_OR_RETURN(std::string name, CleanName(archive_entry_pathname(entry), "name"));
    const auto type = archive_entry_filetype(entry);
    if (name.empty() || type == AE_IFCHR || type == AE_IFBLK) continue;  // skips the data
    if (const char* link = archive_entry_hardlink(entry)) {
      ASSIGN_OR_RETURN(std::string target, CleanName(link, "link target", name));
      if (target.empty()) {
        return Refused(fmt::format("layer entry {} links to the layer root", Quote(name)));
      }
      archive_entry_copy_hardlink(entry, (dir + "/" + target).c_str());
    }
    archive_entry_copy_pathname(entry, (dir + "/" + name).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(06000));
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Refused(fmt::format("layer entry {}: {}", Quote(name),
                                 archive_error_string(out.get())));
    }
    if (archive_entry_size(entry) > 0) {
      const void* buf = nullptr;
      std::size_t size = 0;
      la_int64_t off = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.get(), &buf, &size, &off);
        if (rr == ARCHIVE_EOF) break;
        if (rr < ARCHIVE_WARN) {
          return Refused(fmt::format("read layer: {}", archive_error_string(in.get())));
        }
        if (archive_write_data_block(out.get(), buf, size, off) < ARCHIVE_WARN) {
          return Errorf("write {}: {}", name, archive_error_string(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Errorf("write {}: {}", name, archive_error_string(out.get()));
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return Errorf("finish layer: {}", archive_error_string(out.get()));
  }
  return Ok();
}

}  // namespace

std::optional<Compression> CompressionOf(std::string_view media_type) {
  const std::string_view t = media_type.substr(0, media_type.find(';'));
  if (t.ends_with("+gzip") || t.ends_with(".tar.gzip")) return Compression::kGzip;
  if (t.ends_with("+zstd")) return Compression::kZstd;
  if (t.ends_with(".tar")) return Compression::kNone;
  return std::nullopt;
}

Result<AppliedLayer> ApplyLayer(const std::string& blob_path, Compression compression,
                                const std::string& dir) {
  const int fd = ::open(blob_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", blob_path, std::strerror(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  ChunkPipe pipe;
  AppliedLayer applied;
  std::jthread producer([&] {
    Decompressor dec(fd, compression);
    Sha256 hash;
    std::int64_t total = 0;
    std::string chunk;
    while (pipe.TakeFree(&chunk)) {
      chunk.resize(kChunk);
      Result<std::size_t> n = dec.Read(chunk.data(), chunk.size());
      if (!n.ok()) {
        pipe.Finish(n.error());
        return;
      }
      if (*n == 0) break;
      chunk.resize(*n);
      hash.Update(chunk.data(), *n);
      total += static_cast<std::int64_t>(*n);
      pipe.Push(std::move(chunk));
    }
    applied.digest = hash.Digest();
    applied.size = total;
    pipe.Finish(std::nullopt);
  });

  ReadState rs{&pipe, {}, false};
  Result<void> extracted = Extract(&rs, dir);
  if (extracted.ok()) {
    // The digest covers the whole stream, also what follows the tar's end.
    if (rs.have_current) pipe.Return(std::move(rs.current));
    std::string chunk;
    while (pipe.Pop(&chunk)) pipe.Return(std::move(chunk));
  } else {
    pipe.Cancel();
  }
  producer.join();
  ::close(fd);
  // A broken stream explains a failed extraction better than libarchive does.
  if (auto err = pipe.error()) return *err;
  if (!extracted.ok()) return extracted.error();
  return applied;
}

}  // namespace ctrimg::testenv::internal
