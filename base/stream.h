// Byte streams: what a transfer reads a blob through, whatever its source
// (a registry's answer, the daemon's store, an archive, bytes in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/errors.h"

namespace ctrimg {

enum class Whence { kSet, kCurrent, kEnd };

// A readable, seekable byte stream. One reader at a time; not thread-safe.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to buf.size() bytes into buf. Gives the number of bytes read;
  // 0 means the end of the data.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Reads until buf is full or the data ends; gives the bytes read (fewer
  // than buf.size() only at the end). A failure is given as such, and the
  // bytes read before it are not. A stream whose bytes arrive a few at a
  // time overrides it to wait for the whole buffer at once rather than
  // wake its reader for each few.
  virtual Result<size_t> ReadFull(std::span<char> buf);
  // Moves the offset; gives the new absolute offset. Sends nothing.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // Waits until a read would find bytes arriving rather than a request
  // still unanswered, so that a caller can put off taking a buffer for
  // them; fails as the first read would. A stream with nothing to wait for
  // gives Ok at once.
  virtual Result<void> Ready() { return Ok(); }
  // Closes the stream; later reads report the end of the data.
  virtual Result<void> Close() = 0;
};

// The loop of a ReadFull: calls read with the rest of buf until buf is
// full or read gives 0.
Result<size_t> FillWith(std::span<char> buf, const std::function<Result<size_t>(std::span<char>)>& read);

// Bytes in memory as a stream (a document built or kept in memory).
class BytesStream final : public ReadSeeker {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override;
  // Within the bytes only.
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<void> Close() override { return Ok(); }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// A stream whose every read fails with `e`: what BlobSource::Open, which gives
// no error of its own, gives for content it cannot open.
class FailedStream final : public ReadSeeker {
 public:
  explicit FailedStream(Error e) : err_(std::move(e)) {}
  Result<size_t> Read(std::span<char>) override { return err_; }
  Result<int64_t> Seek(int64_t, Whence) override { return err_; }
  Result<void> Ready() override { return err_; }
  Result<void> Close() override { return Ok(); }

 private:
  Error err_;
};

}  // namespace ctrimg
