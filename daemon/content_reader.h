// Reading a blob of the daemon's content store as a stream, so that what
// leaves the store (an export, a push, a check) never holds a whole blob in
// memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/connection.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "oci/source.h"

namespace ctrimg::transfer {

// A stream over the `size` bytes of the stored blob `digest`, read through
// the content service's Read from the current offset on, one daemon chunk
// in memory at a time. Nothing is sent before the first read; a seek drops
// the call in flight and the next read asks from the new offset. A blob that
// reads back longer than `size` fails with "content %s read back longer than
// its size of %d bytes", shorter with "content %s read back with %d of its
// %d bytes". Requests end when rc.stop is requested. `d` must outlive it.
class ContentReader final : public ReadSeeker {
 public:
  ContentReader(const DaemonConnection& d, RequestContext rc, std::string digest, int64_t size);
  ~ContentReader() override;

  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, Whence whence) override;
  Result<void> Close() override;

  int64_t size() const { return size_; }

 private:
  struct Call;
  Result<void> Open();
  void Drop();

  const DaemonConnection& daemon_;
  RequestContext rc_;
  std::string digest_;
  int64_t size_;
  int64_t offset_ = 0;  // of the next byte handed out
  bool closed_ = false;
  std::unique_ptr<Call> call_;
};

// A reader over the stored blob `digest`, its size asked of the store first
// (Info). Fails with the daemon's error for Info.
Result<std::unique_ptr<ContentReader>> OpenContent(const DaemonConnection& d, const RequestContext& rc,
                                                   std::string_view digest);

}  // namespace ctrimg::transfer
