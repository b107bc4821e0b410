// The content store requests that several steps of a pull share: Info,
// whole-blob Read, label Update and the abort of an ingest.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "daemon/connection.h"
#include "daemon/labels.h"
#include "daemon/request_context.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer {

// 0001-01-01T00:00:00Z in seconds since the Unix epoch: the zero time, which
// is how the daemon's clients send a time they leave unset.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

// The largest image config read back into memory. A config reaches the
// store from the registry like any blob, with no limit of its own; real
// configs stay far below this.
inline constexpr int64_t kMaxConfigSize = 4 * 1024 * 1024;

// The content store's record of a blob.
struct BlobInfo {
  int64_t size = 0;
  std::map<std::string, std::string> labels;
};
Result<BlobInfo> ContentInfo(const DaemonConnection& d, const RequestContext& rc,
                                     std::string_view digest);

// Sets labels on a blob with one Update naming exactly their keys; other
// labels stay. The info sent carries the digest and these labels, size 0
// and both times at the zero time. Fails with the daemon's error.
Result<void> UpdateLabels(const DaemonConnection& d, const RequestContext& rc, std::string_view digest,
                          const Labels& labels);

// Aborts the ingest `ref`: the bytes the daemon holds under it go. An
// ingest that is gone already counts as aborted. Fails with the daemon's
// error: the unavailable class while a writer holds the ingest open.
Result<void> AbortIngest(const DaemonConnection& d, const RequestContext& rc, const std::string& ref,
                         std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

// The whole content of the blob that `desc` names: its embedded data when
// that has the descriptor's size and digest, else Info and one Read from
// offset 0. A blob larger than `limit` bytes is refused before it is read,
// with "content %s of %d bytes exceeds the limit of %d bytes".
Result<std::string> ReadContent(const DaemonConnection& d, const RequestContext& rc, const Descriptor& desc,
                                std::optional<int64_t> limit = std::nullopt);

}  // namespace ctrimg::transfer
