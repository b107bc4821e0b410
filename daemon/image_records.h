// The image records of the daemon's images service, as every operation that
// names an image in the store writes them: pull, import and tag alike.
#pragma once

#include <string_view>

#include "daemon/call.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "daemon/labels.h"
#include "oci/descriptor.h"

namespace ctrimg {

// Rounds of Create and Update for one record: bounded so that a daemon that
// keeps flipping between already-exists and not-found cannot hold the
// operation for ever.
inline constexpr int kMaxImageRecordRounds = 100;

// Whether the write made a new record or replaced one of the same name.
enum class RecordWrite { kCreated, kReplaced };

// Creates the record `name` → `target` (with `labels`; both times at the
// zero time, which the daemon fills in), or updates it when a record of the
// name exists; a record that vanishes in between is created again. Fails
// with the daemon's error, or the last not-found after kMaxImageRecordRounds.
Result<RecordWrite> WriteImageRecord(const DaemonConnection& d, const RequestContext& rc,
                                     std::string_view name, const transfer::Descriptor& target,
                                     const transfer::Labels& labels = {});

// The record `name`. Fails with "image %s not found" (no cause, as Remove
// gives it) when the daemon has none, else with "failed to get image %s: %w".
Result<images_v1::Image> GetImageRecord(const DaemonConnection& d, const RequestContext& rc,
                                        std::string_view name);

// The record's target as a descriptor.
transfer::Descriptor TargetOf(const images_v1::Image& img);

}  // namespace ctrimg
