/*
 * Serves blobs from memory with scripted faults. Open takes a snapshot of the blob and its faults
 * under the source's lock, and the stream then reads from that copy. Streams report back through a
 * reference to the source, which must therefore outlive them.
 */
#include "tests/support/fake_blob_source.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace ctrimg::transfer::testing {

class FakeBlobSource::Stream : public ReadSeeker {
 public:
  Stream(FakeBlobSource& r, std::string digest, std::string data, int64_t cut, bool stall,
         std::stop_token stop)
      : r_(r), digest_(std::move(digest)), data_(std::move(data)), cut_(cut), stall_(stall),
        stop_(std::move(stop)) {
    // Open constructs this while holding mu_, so only the atomic is touched here; locking mu_
    // again would deadlock.
    ++r_.open_streams_;
  }
  ~Stream() override {
    if (!closed_) --r_.open_streams_;
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return size_t{0};
    if (stall_) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(mu);
      // Nothing notifies this wait, so only a stop request ends it; a token without a stop source
      // would block for good.
      cv.wait(l, stop_, [] { return false; });
      return Error::OfClass(ErrorClass::kCancelled);
    }
    int64_t end = static_cast<int64_t>(data_.size());
    if (cut_ >= 0) end = std::min(end, cut_);
    if (off_ >= end) {
      // With 10 bytes cut at 4, reads give 4 bytes, then the error; a cut at 10 or beyond ends
      // normally.
      if (cut_ >= 0 && off_ < static_cast<int64_t>(data_.size())) return ErrUnexpectedEOF();
      return size_t{0};
    }
    size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(end - off_));
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += static_cast<int64_t>(n);
    r_.bytes_read_ += static_cast<int64_t>(n);
    return n;
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (whence != Whence::kSet || offset < 0) return Errorf("fake seek refused");
    if (offset != 0) {
      std::lock_guard<std::mutex> l(r_.mu_);
      r_.seeks_[digest_].push_back(offset);
    }
    off_ = offset;
    return off_;
  }

  Result<void> Close() override {
    // Counted down once, however often Close runs and whether or not the destructor follows.
    if (!closed_) --r_.open_streams_;
    closed_ = true;
    return Ok();
  }

 private:
  FakeBlobSource& r_;
  std::string digest_;
  std::string data_;
  int64_t cut_;
  bool stall_;
  std::stop_token stop_;
  int64_t off_ = 0;
  bool closed_ = false;
};

std::unique_ptr<ReadSeeker> FakeBlobSource::Open(const Descriptor& desc, std::stop_token stop) {
  std::lock_guard<std::mutex> l(mu_);
  ++opens_[desc.digest];
  std::string data;
  if (auto it = blobs_.find(desc.digest); it != blobs_.end()) data = it->second;
  int64_t cut = -1;
  if (auto it = cut_.find(desc.digest); it != cut_.end()) {
    cut = it->second;
    // A cut is used up by one open, so a retry gets the whole blob, whereas a stall stays.
    cut_.erase(it);
  }
  bool stall = stall_.count(desc.digest) > 0;
  return std::make_unique<Stream>(*this, desc.digest, std::move(data), cut, stall,
                                  std::move(stop));
}

}  // namespace ctrimg::transfer::testing
