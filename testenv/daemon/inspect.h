// The text report of what a stand-in daemon's state holds.
#pragma once

#include <string>

#include "testenv/daemon/state.h"

namespace ctrimg::testenv::internal {

// Per namespace: labels, images (name, target), leases, blobs with labels,
// ingests, snapshots with labels, and the flattened files (paths, sizes) of
// each image's top snapshot, found through the labels a pull leaves (mu held).
std::string InspectReport(const DaemonState& state);

}  // namespace ctrimg::testenv::internal
