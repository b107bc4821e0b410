// The settings of one pull, for Containerd::Pull. A plain struct: every
// field has the value that Pull(ref) uses as its default.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "transfer/progress.h"
#include "oci/descriptor.h"
#include "registry/options.h"

namespace ctrimg::transfer::policy {
struct Policy;
}  // namespace ctrimg::transfer::policy

namespace ctrimg {

using transfer::BlobEvent;
using transfer::BlobState;
using transfer::TransferObserver;

struct PullOptions {
  // The platform whose manifest an index is narrowed to, and whose layers are
  // fetched and unpacked. None: the host's (linux/amd64, then linux/386).
  std::optional<transfer::Platform> platform;
  // Every child of an index is stored, not only the platform's manifest;
  // only the platform's is unpacked.
  bool all_platforms = false;
  // Whether the platform's layers are unpacked into snapshots (false: the
  // blobs are stored only).
  bool unpack = true;
  // The snapshotter to unpack into. Empty: the namespace's default
  // (its "containerd.io/defaults/snapshotter" label), else "overlayfs".
  std::string snapshotter;
  // Whether the failure of the stored image's unpack names the snapshotter
  // that was resolved when none was asked for. Off, it names the setting,
  // empty for the default, as programs that match the text expect.
  bool name_resolved_snapshotter = false;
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
