// The settings of one push, for Containerd::Push. A plain struct: every
// field has the value that a push without options uses.
#pragma once

#include "transfer/progress.h"
#include "oci/descriptor.h"
#include "oci/platform.h"
#include "registry/options.h"

namespace ctrimg {

// Blobs uploaded at once by default: enough to fill a link, few enough
// that the registry and the daemon's reads are not swamped.
inline constexpr int kDefaultPushParallel = 4;

struct PushOptions {
  // The platforms whose manifest is pushed as the image (the first preferred
  // that the stored index holds; the host's by default). With all, the
  // stored index is pushed whole, with every child; the store must hold all
  // of them.
  transfer::PlatformSelection platforms;
  // Logins, the credentials file, the hosts directory and plain HTTP, as
  // for a pull. A push goes to the first host that takes pushes: a mirror
  // whose capabilities name "push", else the server.
  transfer::RegistryOptions registry;
  // Told about each blob and manifest pushed; not owned, and must outlive
  // the call.
  transfer::TransferObserver* observer = nullptr;
  // Blobs uploaded at once (at least 1).
  int parallel = kDefaultPushParallel;
};

}  // namespace ctrimg
