#include "testenv/daemon/layer_apply.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "oci/digest.h"

namespace ctrimg::testenv::internal {
using ::ctrimg::transfer::Sha256;
namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kInput = 256 << 10;
constexpr std::size_t kChunksInFlight = 8;

Error Refused(std::string text) {
  return Error::Wrap(text, Error::OfClass(ErrorClass::kInvalidArgument));
}

// What igzip's failure codes mean, for the error text.
const char* IgzipFailure(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid deflate block";
    case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    case ISAL_NEED_DICT: return "needs a preset dictionary";
    default: return "invalid data";
  }
}

// Uncompressed bytes of a blob file, read in order.
class Decompressor {
 public:
  Decompressor(int fd, Compression c) : fd_(fd), c_(c), in_(kInput) {
    if (c_ == Compression::kGzip) {
      gz_ = std::make_unique<inflate_state>();
      isal_inflate_init(gz_.get());
      gz_->crc_flag = ISAL_GZIP;  // parses each member's header, checks its trailer
    } else if (c_ == Compression::kZstd) {
      zd_ = ZSTD_createDStream();
      if (zd_ != nullptr) ZSTD_initDStream(zd_);
    }
  }
  ~Decompressor() {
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

  // A gzip stream is one member or more, one after another; anything else
  // after a member is refused, as the first member's header check refuses it.
  Result<std::size_t> ReadGzip(char* out, std::size_t cap) {
    inflate_state& z = *gz_;
    z.next_out = reinterpret_cast<std::uint8_t*>(out);
    z.avail_out = static_cast<std::uint32_t>(cap);
    while (z.avail_out > 0) {
      if (z.avail_in == 0 && !eof_) {
        ASSIGN_OR_RETURN(bool more, Fill());
        if (more) {
          z.next_in = in_.data();
          z.avail_in = static_cast<std::uint32_t>(in_len_);
        }
      }
      if (z.block_state == ISAL_BLOCK_FINISH) {
        if (z.avail_in == 0) {
          if (eof_) break;  // the end of the last member
          continue;
        }
        // Another member follows. The reset keeps the input and the flags.
        isal_inflate_reset(&z);
      }
      const std::uint32_t in_before = z.avail_in, out_before = z.avail_out;
      const int rc = isal_inflate(&z);
      if (rc < 0) return Refused(fmt::format("gzip: {}", IgzipFailure(rc)));
      if (z.block_state == ISAL_BLOCK_FINISH) continue;
      if (z.avail_in == in_before && z.avail_out == out_before) {
        // Nothing moved: with the input at its end, the member is cut short.
        if (eof_) return Refused("gzip: unexpected EOF");
        if (z.avail_in > 0) return Refused("gzip: invalid data");
      }
    }
    return cap - z.avail_out;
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
  std::unique_ptr<inflate_state> gz_;  // large: kept off the stack
  ZSTD_DStream* zd_ = nullptr;
  std::size_t zstd_left_ = 1;  // an empty input is no zstd stream
};

// Decompressed chunks, read by two readers at once: the hash and the
// extraction. Decompression, hashing and extraction each run on a thread of
// their own, since each of them alone costs about as much as the others; a
// chunk is reused once both readers are done with it, so memory stays
// bounded.
class ChunkRing {
 public:
  enum Reader { kHash = 0, kExtract = 1 };

  ChunkRing() : buffer_(kChunksInFlight * kChunk), sizes_(kChunksInFlight) {}

  // Producer: the next chunk to fill (kChunk bytes), once both readers are
  // done with what it held.
  char* Claim() {
    std::unique_lock l(mu_);
    free_cv_.wait(l, [&] { return produced_ - Slowest() < kChunksInFlight; });
    return &buffer_[(produced_ % kChunksInFlight) * kChunk];
  }
  // Hands the claimed chunk, its first `size` bytes, to the readers.
  void Publish(std::size_t size) {
    std::lock_guard l(mu_);
    sizes_[produced_ % kChunksInFlight] = size;
    ++produced_;
    ready_cv_.notify_all();
  }
  // No chunk follows; `err` tells why, if the stream did not end well.
  void Finish(std::optional<Error> err) {
    std::lock_guard l(mu_);
    done_ = true;
    err_ = std::move(err);
    ready_cv_.notify_all();
  }

  // Reader: the next chunk, valid until its Release; empty at the end or on
  // failure.
  std::string_view Next(Reader r) {
    std::unique_lock l(mu_);
    ready_cv_.wait(l, [&] { return done_ || read_[r] < produced_; });
    if (read_[r] == produced_) return {};
    const std::size_t slot = read_[r] % kChunksInFlight;
    return {&buffer_[slot * kChunk], sizes_[slot]};
  }
  void Release(Reader r) {
    std::lock_guard l(mu_);
    ++read_[r];
    free_cv_.notify_one();
  }
  // The reader reads no more and no longer holds the producer back.
  void Detach(Reader r) {
    std::lock_guard l(mu_);
    read_[r] = kDetached;
    free_cv_.notify_one();
  }

  std::optional<Error> error() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  static constexpr std::size_t kDetached = SIZE_MAX;

  std::size_t Slowest() const {
    const std::size_t m = std::min(read_[kHash], read_[kExtract]);
    return m == kDetached ? produced_ : m;
  }

  std::mutex mu_;
  std::condition_variable free_cv_, ready_cv_;
  std::vector<char> buffer_;         // the chunks, kChunk bytes each
  std::vector<std::size_t> sizes_;  // the bytes that each chunk holds
  std::size_t produced_ = 0;
  std::size_t read_[2] = {0, 0};
  bool done_ = false;
  std::optional<Error> err_;
};

struct ReadState {
  ChunkRing* ring;
  bool holding = false;  // a chunk handed to libarchive, not yet released
};

la_ssize_t ReadCallback(struct archive* a, void* ud, const void** buf) {
  auto* s = static_cast<ReadState*>(ud);
  if (s->holding) s->ring->Release(ChunkRing::kExtract);
  const std::string_view chunk = s->ring->Next(ChunkRing::kExtract);
  s->holding = !chunk.empty();
  if (chunk.empty()) {
    if (auto err = s->ring->error()) {
      archive_set_error(a, EIO, "%s", err->text().c_str());
      return -1;
    }
    return 0;
  }
  *buf = chunk.data();
  return static_cast<la_ssize_t>(chunk.size());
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

  ChunkRing ring;
  std::jthread producer([&] {
    Decompressor dec(fd, compression);
    for (;;) {
      Result<std::size_t> n = dec.Read(ring.Claim(), kChunk);
      if (!n.ok()) {
        ring.Finish(n.error());
        return;
      }
      if (*n == 0) break;
      ring.Publish(*n);
    }
    ring.Finish(std::nullopt);
  });
  AppliedLayer applied;
  std::jthread hasher([&] {
    Sha256 hash;
    std::int64_t total = 0;
    for (std::string_view chunk; !(chunk = ring.Next(ChunkRing::kHash)).empty();) {
      hash.Update(chunk.data(), chunk.size());
      total += static_cast<std::int64_t>(chunk.size());
      ring.Release(ChunkRing::kHash);
    }
    applied.digest = hash.Digest();
    applied.size = total;
  });

  ReadState rs{&ring};
  Result<void> extracted = Extract(&rs, dir);
  // The stream is read to its end either way: the digest covers all of it,
  // also what follows the tar's end, and when extraction failed, a damage
  // further on is the better explanation (a damaged stream can decode into
  // tar headers that look hostile or malformed).
  ring.Detach(ChunkRing::kExtract);
  producer.join();
  hasher.join();
  ::close(fd);
  if (auto err = ring.error()) return *err;
  if (!extracted.ok()) return extracted.error();
  return applied;
}

}  // namespace ctrimg::testenv::internal
