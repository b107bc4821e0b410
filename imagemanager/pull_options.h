// The settings of one pull, for Containerd::Pull. A plain struct: every
// field has the value that Pull(ref) uses as its default.
#pragma once

#include <memory>
#include "imagemanager/snapshotter_options.h"
#include "transfer/progress.h"
#include "oci/descriptor.h"
#include "oci/platform.h"
#include "registry/options.h"

namespace ctrimg::transfer::policy {
struct Policy;
}  // namespace ctrimg::transfer::policy

namespace ctrimg {

using transfer::BlobEvent;
using transfer::BlobState;
using transfer::TransferObserver;

struct PullOptions {
  // The platforms whose manifest an index is narrowed to, and whose layers
  // are fetched and unpacked: the first preferred that the index holds, the
  // host's by default (linux/amd64, then linux/386). With all, every child
  // of an index is stored; only the preferred platform's is unpacked.
  transfer::PlatformSelection platforms;
  // Whether, and into which snapshotter, the platform's layers are unpacked.
  SnapshotterOptions snapshotter;
  // Told about the pull's progress; not owned, and must outlive the call.
  TransferObserver* observer = nullptr;
  // Logins, the credentials file, the hosts directory and plain HTTP. The
  // default reads no file: anonymous, and the reference's own registry alone.
  transfer::RegistryOptions registry;
  // The signature policy the image must pass after its resolution and
  // before any of its blobs is fetched; null: none (every image passes).
  std::shared_ptr<const transfer::policy::Policy> policy;
};

}  // namespace ctrimg
