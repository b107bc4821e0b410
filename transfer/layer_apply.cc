/*
 * Puts one layer on its parent chain: prepare an extraction snapshot, apply the diff into its
 * mounts, compare the digest, commit under the chain ID, then label the blob. The steps between
 * prepare and label run inside one lambda, so that their failures meet in a single clean-up which
 * removes the extraction snapshot. A step marker tells that clean-up where an already-exists
 * answer came from.
 */
#include "transfer/layer_apply.h"

#include "base/log.h"
#include "base/quote.h"
#include "daemon/labels.h"
#include "daemon/snapshotter.h"

namespace ctrimg::transfer {

Result<LayerApplied> ApplyLayer(const DaemonConnection& d, const RequestContext& rc,
                                const Snapshots& snaps, const LayerApplyRules& rules,
                                const LayerOnParent& l,
                                const std::function<Result<void>()>& ready) {
  auto chain_present = [&]() -> Result<bool> {
    auto st = snaps.Stat(rc, l.chain);
    if (st.ok()) return true;
    if (!is(st.error(), ErrorClass::kNotFound)) {
      return Wrapf(st.error(), "failed to stat snapshot {}", l.chain);
    }
    return false;
  };
  if (rules.stat_first) {
    ASSIGN_OR_RETURN(bool present, chain_present());
    if (present) return LayerApplied::kPresent;
  }
  // The presence check is handed over only if it has not run above. An empty result means that the
  // chain's snapshot exists, so there is no key to clean up.
  ASSIGN_OR_RETURN(auto prepared,
                   snaps.PrepareExtraction(rc, l.chain, l.parent, l.labels,
                                           rules.stat_first ? std::function<Result<bool>()>()
                                                            : chain_present));
  if (!prepared) return LayerApplied::kPresent;
  const std::string& key = prepared->key;

  // Tells equal error classes apart: already-exists from `ready` is a failure, from the apply it
  // depends on the rules, and from the commit it means that the layer is present.
  enum class Step { kReady, kApply, kCommit } step = Step::kReady;
  std::string applied;
  Result<void> r = [&]() -> Result<void> {
    if (ready) RETURN_IF_ERROR(ready());
    step = Step::kApply;
    auto a = snaps.Apply(rc, l.layer, prepared->mounts);
    if (!a.ok()) return Wrapf(a.error(), "failed to extract layer {}", l.diff_id);
    applied = std::move(*a);
    // Checked before the commit, so that content with another digest never gets stored under this
    // chain ID.
    if (applied != l.diff_id) {
      return Errorf("wrong diff id calculated on extraction {}",
                    Quote(rules.name_applied_digest ? applied : l.diff_id));
    }
    step = Step::kCommit;
    if (auto c = snaps.Commit(rc, l.chain, key, l.labels); !c.ok()) {
      return Wrapf(c.error(), "failed to commit snapshot {}", key);
    }
    return Ok();
  }();
  if (!r.ok()) {
    // An already-exists answer means the layer came in meanwhile: no
    // failure, but the extraction snapshot is of no further use all the same.
    const bool meanwhile =
        is(r.error(), ErrorClass::kAlreadyExists) &&
        (step == Step::kCommit || (step == Step::kApply && rules.apply_exists_means_present));
    if (rules.log_each_cleanup && !meanwhile) {
      Log().info("apply failure, attempting cleanup key={} error={}", key, r.error().text());
    }
    if (auto rm = snaps.Remove(rc, key); !rm.ok()) {
      if (rules.log_each_cleanup) {
        Log().warn("extraction snapshot removal failed key={} error={}", key, rm.error().text());
      } else {
        Log().error("failed to cleanup {} error={}", Quote(key), rm.error().text());
      }
    }
    if (meanwhile) return LayerApplied::kCameMeanwhile;
    return r.error();
  }
  // Reached only after this call's own commit, when `applied` equals the expected diff ID.
  RETURN_IF_ERROR(UpdateLabels(d, rc, l.layer.digest, {{kLabelUncompressed, applied}}));
  return LayerApplied::kCommitted;
}

}  // namespace ctrimg::transfer
