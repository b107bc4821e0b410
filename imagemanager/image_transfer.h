// The steps between a source and the daemon's store, the same for every
// source: the blob walk with its labels, the layer unpack of the chosen
// platform on the way, the legacy config conversion, the image record, and
// the unpack of the stored image when nothing was unpacked on the way. A
// pull runs them on a registry's stream; an import on an archive's or a
// layout's.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/connection.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "imagemanager/snapshotter_options.h"
#include "transfer/blob_handler.h"
#include "transfer/progress.h"
#include "oci/descriptor.h"
#include "oci/platform.h"
#include "oci/source.h"
#include "registry/options.h"

namespace ctrimg {

struct StoreSteps {
  // With all, every child of an index is stored; only the preferred
  // platform's manifest is unpacked.
  transfer::PlatformSelection platforms;
  // As the caller asked for it; an empty name (the namespace's default) is
  // resolved again by the unpack of the stored image.
  SnapshotterOptions snapshotter;
  // The snapshotter the layers go into (already resolved).
  std::string resolved_snapshotter;
  // The blobs' registry, for their distribution-source label; none for a
  // local source.
  std::optional<transfer::BlobOrigin> origin;
  // A failed write aborts its ingest: the source gives no offset that a
  // later transfer could resume from (an archive).
  bool abort_failed_writes = false;
  transfer::TransferObserver* observer = nullptr;
};

// The snapshotter that `s` names, or the namespace's default when it names
// none. Fails with "unable to resolve snapshotter: %w".
Result<std::string> ResolveSnapshotterOption(const DaemonConnection& daemon, const RequestContext& rc,
                                             const SnapshotterOptions& s);

// Stores the image `root` from `source` under rc (its lease protects what is
// written), then calls `record` with the image's target (the root, or the
// converted manifest of a legacy image), then unpacks the stored image when
// no layer was unpacked on the way. Every task it starts has ended when it
// returns. Gives the target. Fails with the walk's, the unpack's and
// `record`'s errors; the stored unpack's read "failed to unpack image on
// snapshotter %s: %w".
Result<transfer::Descriptor> StoreImage(
    const DaemonConnection& daemon, const RequestContext& rc, transfer::BlobSource& source,
    const transfer::Descriptor& root, const StoreSteps& steps,
    const std::function<Result<void>(const transfer::Descriptor&)>& record);

// `registry` with `observer` (when there is one) told of the waits that
// registries ask for, unless the options have a listener of their own.
transfer::RegistryOptions WithWaitsObserved(transfer::RegistryOptions registry,
                                            transfer::TransferObserver* observer);

}  // namespace ctrimg
