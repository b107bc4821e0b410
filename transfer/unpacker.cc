#include "transfer/unpacker.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/quote.h"
#include "transfer/chain_id.h"
#include "transfer/layer_apply.h"
#include "daemon/content_store.h"
#include "daemon/labels.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer {

// The downloads of one image's layers from the first one that needs
// applying up to the top, all at once, the lower layers first in the
// daemon's intake. Each is a group of its own, so that a layer step waiting
// for a download that the pool has not begun runs it itself; the first
// failure cancels the others and, once all have ended, is the result.
class Unpacker::LayerDownloads {
 public:
  // Downloads layers[first] to the top.
  LayerDownloads(BlobHandler& blobs, const std::vector<Descriptor>& layers, size_t first,
                 std::stop_token scope)
      : all_(std::move(scope)), first_(first) {
    downloads_.reserve(layers.size() - first);
    for (size_t j = 0; j < layers.size() - first; ++j) {
      downloads_.push_back(std::make_unique<TaskGroup>(all_.token()));
      downloads_.back()->Spawn([this, &blobs, j, layer = layers[first + j]](std::stop_token stop) {
        Result<std::vector<Descriptor>> r = blobs.Fetch(layer, stop, {&order_, j});
        if (r.ok()) return Ok();
        {
          MutexLock lock(mu_);
          if (!result_) result_ = r.error();
        }
        all_.Cancel();
        return Result<void>(r.error());
      });
    }
  }

  // Cancels the downloads still running and drops their outcome.
  ~LayerDownloads() {
    all_.Cancel();
    for (auto& d : downloads_) (void)d->Wait();
  }

  // Waits for layer i; gives "context canceled" when `stop` (which the
  // downloads' scope is below) was requested meanwhile.
  Result<void> Wait(size_t i, std::stop_token stop) {
    Result<void> mine = downloads_[i - first_]->Wait();
    if (stop.stop_requested()) return Error::OfClass(ErrorClass::kCancelled);
    if (mine.ok()) return Ok();
    // This layer's download failed, or was cancelled by the first failure,
    // which is the outcome once every download has ended.
    for (auto& d : downloads_) (void)d->Wait();
    if (stop.stop_requested()) return Error::OfClass(ErrorClass::kCancelled);
    MutexLock lock(mu_);
    if (result_) return *result_;
    return Error::OfClass(ErrorClass::kCancelled);
  }

 private:
  CopyOrder order_;  // before the groups: their tasks use it until they end
  TaskGroup all_;    // holds no task: its stop signal is every download's
  const size_t first_;
  Mutex mu_;
  std::optional<Error> result_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<TaskGroup>> downloads_;  // one per layer, from layers[first]
};

Unpacker::Unpacker(BlobHandler& blobs, std::string snapshotter)
    : blobs_(blobs),
      snapshots_(blobs.daemon(), std::move(snapshotter)),
      scope_(blobs.context().stop) {}

Unpacker::~Unpacker() { (void)scope_.Wait(); }

std::vector<Descriptor> Unpacker::HandOver(const Descriptor& d, std::vector<Descriptor> children) {
  if (IsManifestType(d.media_type)) {
    // Without an image config among the children no unpack task will take
    // the layers; the walk stores them instead, so that the unpack of the
    // stored image finds them.
    if (std::none_of(children.begin(), children.end(),
                     [](const Descriptor& c) { return IsImageConfigType(c.media_type); })) {
      return children;
    }
    std::vector<Descriptor> layers, rest;
    for (Descriptor& c : children) (IsLayerType(c.media_type) ? layers : rest).push_back(std::move(c));
    MutexLock lock(mu_);
    for (const Descriptor& c : rest) layers_[c.digest] = layers;
    return rest;
  }
  if (IsImageConfigType(d.media_type)) {
    std::vector<Descriptor> layers;
    {
      MutexLock lock(mu_);
      if (auto it = layers_.find(d.digest); it != layers_.end()) layers = it->second;
    }
    if (!layers.empty()) {
      scope_.Spawn([this, config = d, layers = std::move(layers)](std::stop_token scope) {
        return UnpackImage(config, layers, scope);
      });
    }
  }
  return children;
}

Result<void> Unpacker::Wait() { return scope_.Wait(); }

Result<void> Unpacker::UnpackImage(const Descriptor& config, const std::vector<Descriptor>& layers,
                                   std::stop_token scope) {
  const auto start = std::chrono::steady_clock::now();
  const RequestContext rc = blobs_.context().WithStop(scope);
  const DaemonConnection& d = blobs_.daemon();

  // A config is a few kilobytes; the bound keeps a hostile one out of memory.
  ASSIGN_OR_RETURN(std::string doc, ReadContent(d, rc, config, kMaxConfigSize));
  auto cfg = DecodeImageConfig(doc);
  if (!cfg.ok()) return Error::Wrap("unmarshal image config", cfg.error());
  const std::vector<std::string>& diff_ids = cfg->diff_ids;
  if (layers.size() != diff_ids.size()) {
    return Errorf("number of layers and diffIDs don't match: {} != {}", layers.size(),
                  diff_ids.size());
  }
  // Every platform is accepted: the pull already chose the manifest.
  count_.fetch_add(1);

  // Started by the first layer that needs applying; on the way out its
  // downloads still running are cancelled and joined.
  std::unique_ptr<LayerDownloads> downloads;
  std::string parent;
  for (size_t i = 0; i < layers.size(); ++i) {
    std::string chain = NextChainID(parent, diff_ids[i]);
    RETURN_IF_ERROR(LayerStep(rc, layers, i, parent, chain, diff_ids[i], downloads));
    parent = std::move(chain);
  }

  RETURN_IF_ERROR(UpdateLabels(d, rc, config.digest,
                               {{kLabelGCSnapshotPrefix + snapshots_.name(), parent}}));
  Log().debug("image unpacked config={} chainID={} duration={}ms", config.digest, parent,
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count());
  return Ok();
}

Result<void> Unpacker::LayerStep(const RequestContext& rc, const std::vector<Descriptor>& layers,
                                 size_t i, const std::string& parent, const std::string& chain,
                                 const std::string& diff_id,
                                 std::unique_ptr<LayerDownloads>& downloads) {
  const auto start = std::chrono::steady_clock::now();
  const Descriptor& layer = layers[i];
  const auto labels = SnapshotLabels(layer, chain);

  auto ready = [&]() -> Result<void> {
    if (!downloads) {
      downloads = std::make_unique<LayerDownloads>(blobs_, layers, i, rc.stop);
    }
    RETURN_IF_ERROR(downloads->Wait(i, rc.stop));
    Report(blobs_.observer(), layer, BlobState::kApplying);
    return Ok();
  };
  ASSIGN_OR_RETURN(LayerApplied applied,
                   ApplyLayer(blobs_.daemon(), rc, snapshots_, kWalkLayerRules,
                              {layer, parent, chain, diff_id, labels}, ready));
  if (applied == LayerApplied::kPresent) {
    Report(blobs_.observer(), layer, BlobState::kPresent);
    return Ok();
  }
  if (applied == LayerApplied::kCameMeanwhile) return Ok();
  Report(blobs_.observer(), layer, BlobState::kApplied);
  Log().debug("layer unpacked layer={} duration={}ms", layer.digest,
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count());
  return Ok();
}

}  // namespace ctrimg::transfer
