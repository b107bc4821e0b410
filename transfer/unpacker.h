// Layer unpacking during the blob walk: the layers of every image manifest
// are taken out of the walk, and once the manifest's config is stored, one
// image unpack task per config downloads and applies them into committed
// snapshots named by their chain IDs.
#pragma once

#include <atomic>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/mutex.h"
#include "transfer/blob_handler.h"
#include "oci/descriptor.h"
#include "daemon/snapshotter.h"
#include "base/task_group.h"

namespace ctrimg::transfer {

// The unpack procedure of one pull. Its scope sits below the pull's
// context: the first image unpack task that fails cancels the others.
class Unpacker {
 public:
  // `blobs` stores the layers (its Fetch) and gives the daemon and the
  // pull's request context; it must outlive the unpacker.
  Unpacker(BlobHandler& blobs, std::string snapshotter);
  // Waits for every task (they are not cancelled).
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // The hand-over between storing a blob and walking its children: an image
  // manifest's layers are recorded under each of its other children and
  // taken out of the walk; an image config whose layers were recorded starts
  // an image unpack task. A manifest without an image config (a legacy
  // "application/octet-stream" one) keeps its layers in the walk, since only
  // the unpack of the stored image can apply them. Gives the children to
  // walk. Thread-safe.
  std::vector<Descriptor> HandOver(const Descriptor& d, std::vector<Descriptor> children);

  // Waits until every image unpack task has ended; gives the first failure.
  Result<void> Wait();

  // Image unpack tasks that passed their config checks. Read it after Wait.
  int unpack_count() const { return count_.load(); }

 private:
  class LayerDownloads;
  Result<void> UnpackImage(const Descriptor& config, const std::vector<Descriptor>& layers,
                           std::stop_token scope);
  Result<void> LayerStep(const RequestContext& rc, const std::vector<Descriptor>& layers,
                         size_t i, const std::string& parent, const std::string& chain,
                         const std::string& diff_id,
                         std::unique_ptr<LayerDownloads>& downloads);

  BlobHandler& blobs_;
  Snapshots snapshots_;
  Mutex mu_;
  std::map<std::string, std::vector<Descriptor>> layers_ GUARDED_BY(mu_);
  std::atomic<int> count_{0};
  TaskGroup scope_;  // last: its destructor joins tasks that use the above
};

}  // namespace ctrimg::transfer
