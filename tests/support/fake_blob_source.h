// An in-test source of a pull's blobs: served from memory through the
// BlobSource interface, with counters and scripted faults.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oci/source.h"

namespace ctrimg::transfer::testing {

class FakeBlobSource : public BlobSource {
 public:
  // Serves `data` for `digest`.
  void Put(const std::string& digest, std::string data) {
    std::lock_guard<std::mutex> l(mu_);
    blobs_[digest] = std::move(data);
  }
  // The next stream of `digest` ends (as a dropped connection that cannot
  // be resumed: "unexpected EOF") after `n` bytes.
  void CutAfter(const std::string& digest, int64_t n) {
    std::lock_guard<std::mutex> l(mu_);
    cut_[digest] = n;
  }
  // Reads of `digest` block until the stream's stop is requested.
  void Stall(const std::string& digest) {
    std::lock_guard<std::mutex> l(mu_);
    stall_[digest] = true;
  }

  std::unique_ptr<ReadSeeker> Open(const Descriptor& desc, std::stop_token stop) override;

  // Streams opened, per digest; seeks to a non-zero offset; bytes read.
  int opens(const std::string& digest) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = opens_.find(digest);
    return it == opens_.end() ? 0 : it->second;
  }
  std::vector<int64_t> seeks(const std::string& digest) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = seeks_.find(digest);
    return it == seeks_.end() ? std::vector<int64_t>{} : it->second;
  }
  int64_t bytes_read() const { return bytes_read_.load(); }
  int open_streams() const { return open_streams_.load(); }

 private:
  class Stream;
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, int64_t> cut_;
  std::map<std::string, bool> stall_;
  std::map<std::string, int> opens_;
  std::map<std::string, std::vector<int64_t>> seeks_;
  std::atomic<int64_t> bytes_read_{0};
  std::atomic<int> open_streams_{0};
};

}  // namespace ctrimg::transfer::testing
