// The apply of one layer onto its parent chain: the snapshot requests, the
// diff request, the diff ID check, the commit and the clean-up, shared by
// the unpack beside a pull's walk and the unpack of a stored image.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/errors.h"
#include "daemon/request_context.h"
#include "daemon/content_store.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer {

class Snapshots;

// Where the two unpacks differ; callers and their peers rely on each.
struct LayerApplyRules {
  // Stat the chain ID before the first Prepare (and prepare only when it is
  // not found); otherwise Stat only after a Prepare answered already-exists.
  bool stat_first = false;
  // An already-exists answer of Diff Apply, like one of Commit, means the
  // layer came in meanwhile; otherwise it fails the apply.
  bool apply_exists_means_present = false;
  // "wrong diff id calculated on extraction %q" names the applied digest;
  // otherwise the expected diff ID.
  bool name_applied_digest = false;
  // The clean-up's log records: the info record "apply failure, attempting
  // cleanup" before each removal that follows a failure, and the warning
  // "extraction snapshot removal failed"; otherwise only the error record
  // "failed to cleanup %q" when the removal fails.
  bool log_each_cleanup = false;
};

// The unpack beside the walk.
inline constexpr LayerApplyRules kWalkLayerRules{.stat_first = false,
                                                 .apply_exists_means_present = false,
                                                 .name_applied_digest = false,
                                                 .log_each_cleanup = false};
// The unpack of a stored image.
inline constexpr LayerApplyRules kStoredImageLayerRules{.stat_first = true,
                                                        .apply_exists_means_present = true,
                                                        .name_applied_digest = true,
                                                        .log_each_cleanup = true};

// One layer and the chain it goes on.
struct LayerOnParent {
  const Descriptor& layer;    // as the manifest lists it
  const std::string& parent;  // the chain ID below, "" for the base layer
  const std::string& chain;   // the chain ID with this layer on top
  const std::string& diff_id;
  // Of the extraction snapshot and of the committed one.
  const std::map<std::string, std::string>& labels;
};

enum class LayerApplied {
  kPresent,        // the chain's snapshot was there: nothing prepared or applied
  kCommitted,      // applied, committed and labelled with its uncompressed digest
  kCameMeanwhile,  // applied, but the daemon answered already-exists; not labelled
};

// Applies `l` on `snaps` unless its chain's snapshot is present. `ready`,
// when given, runs once the extraction snapshot is prepared and before the
// apply (the layer's blob must be in the store by then). Every failure after
// a successful Prepare removes the extraction snapshot first (a failed
// removal is only logged). After the commit, the layer blob gets the
// uncompressed label; its failure is the daemon's and removes nothing.
// Errors: "failed to stat snapshot %s: %w" (the chain ID), those of
// Snapshots::PrepareExtraction, of `ready` (unchanged), "failed to extract
// layer %s: %w" (the diff ID), "wrong diff id calculated on extraction %q",
// "failed to commit snapshot %s: %w" (the extraction key).
Result<LayerApplied> ApplyLayer(const DaemonConnection& d, const RequestContext& rc,
                                const Snapshots& snaps, const LayerApplyRules& rules,
                                const LayerOnParent& l,
                                const std::function<Result<void>()>& ready = {});

}  // namespace ctrimg::transfer
