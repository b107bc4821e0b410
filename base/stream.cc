/*
 * Holds the fill loop behind the default ReadFull, and the in-memory stream whose one offset both
 * Read and Seek move.
 */
#include "base/stream.h"

#include <algorithm>
#include <cstring>

namespace ctrimg {

Result<size_t> FillWith(std::span<char> buf, const std::function<Result<size_t>(std::span<char>)>& read) {
  size_t filled = 0;
  while (filled < buf.size()) {
    ASSIGN_OR_RETURN(size_t n, read(buf.subspan(filled)));
    // The data ended early: a short count is a success, not an error.
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

Result<size_t> ReadSeeker::ReadFull(std::span<char> buf) {
  return FillWith(buf, [this](std::span<char> rest) { return Read(rest); });
}

Result<size_t> BytesStream::Read(std::span<char> buf) {
  // Seek keeps pos_ within the size, so this subtraction cannot wrap.
  const size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<int64_t> BytesStream::Seek(int64_t offset, Whence whence) {
  const int64_t base = whence == Whence::kSet       ? 0
                       : whence == Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                    : static_cast<int64_t>(bytes_.size());
  // The end itself is a valid offset: with 10 bytes, 10 is accepted and 11 fails, leaving pos_ as
  // it was.
  if (base + offset < 0 || base + offset > static_cast<int64_t>(bytes_.size())) {
    return Errorf("seek to {} outside {} bytes", base + offset, bytes_.size());
  }
  pos_ = static_cast<size_t>(base + offset);
  return base + offset;
}

}  // namespace ctrimg
