// The blob procedure: storing one blob of an image, finding and labelling
// its children, narrowing an index to one manifest, and walking the image
// from its root with one task per blob.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "daemon/request_context.h"
#include "transfer/buffer_pool.h"
#include "daemon/content_store.h"
#include "transfer/copy_order.h"
#include "transfer/progress.h"
#include "oci/descriptor.h"
#include "oci/source.h"
#include "oci/platform.h"
#include "oci/oci_document.h"

namespace ctrimg::transfer {

// The largest index or manifest read back from the content store: the
// largest the registry resolution accepts.
inline constexpr int64_t kMaxDocumentSize = kMaxManifestSize;

// Where the blobs come from, for their distribution-source label.
struct BlobOrigin {
  std::string host;        // the reference's domain (port and brackets are dropped)
  std::string repository;  // the repository path, e.g. "library/alpine"
};

// The blob procedures of one pull. Thread-safe: every task of the pull
// shares one handler.
class BlobHandler {
 public:
  // rc: the pull's context (namespace and lease); its stop token is
  // replaced by each task's own. `daemon` and `blobs` must outlive the handler.
  // `origin` names the blobs' registry in their distribution-source label; a
  // source that is no registry (a local layout, an archive) names none.
  BlobHandler(const DaemonConnection& daemon, RequestContext rc, BlobSource& blobs, const PlatformSelection& platforms,
              std::optional<BlobOrigin> origin, BufferPool& pool = BufferPool::Shared());

  // Stores `d` and labels it: refuses a Docker schema 1 manifest with "%v
  // not supported" and a descriptor the source refuses (BlobSource::Check),
  // writes the blob (nothing moves when the store holds
  // it), reads an index or manifest back and decodes its children, labels
  // them, drops children for platforms not asked for, keeps the preferred
  // manifest of an index ("no match for platform in manifest: not found"
  // when none is left) and sets the distribution-source label when the handler has an origin. Gives the
  // children the walk goes on with. `turn` places the copy in a group.
  Result<std::vector<Descriptor>> Fetch(const Descriptor& d, std::stop_token stop,
                                        CopyTurn turn = {});

  // Hands a blob's children over between Fetch and the walk into them;
  // gives the children to walk.
  using HandOver =
      std::function<std::vector<Descriptor>(const Descriptor&, std::vector<Descriptor>)>;

  // Runs Fetch on `root` and, each in a task of its own, on the children
  // it gives, recursively. The children of one blob form a group: the first
  // failure cancels the rest of the group and is what the walk reports, once
  // every task has ended.
  Result<void> Walk(const Descriptor& root, std::stop_token stop, const HandOver& hand_over);

  // Whether a blob of media type "application/octet-stream" was handled.
  bool needs_conversion() const { return needs_conversion_.load(); }

  // Failed writes abort their ingests (WriteOptions::abort_on_failure), for
  // a source that gives no offset to resume from. Set it before the walk
  // starts.
  void set_abort_failed_writes(bool abort) { abort_failed_writes_ = abort; }

  // Told about every blob's progress (not owned; null: nobody). Set it
  // before the walk starts.
  void set_observer(TransferObserver* o) { observer_ = o; }
  TransferObserver* observer() const { return observer_; }

  const DaemonConnection& daemon() const { return daemon_; }
  const RequestContext& context() const { return rc_; }

 private:
  Result<void> Tree(const Descriptor& d, std::stop_token stop, const HandOver& hand_over);
  Result<void> SetDistributionSource(const RequestContext& rc, const Descriptor& d);

  const DaemonConnection& daemon_;  // outlives the handler
  RequestContext rc_;
  BlobSource& blobs_;
  PlatformMatcher platforms_;
  // Follows every entry of an index, whatever its platform, and every child
  // of a manifest.
  bool all_platforms_;
  std::optional<BlobOrigin> origin_;
  std::string origin_key_;
  bool abort_failed_writes_ = false;
  BufferPool& pool_;
  std::atomic<bool> needs_conversion_{false};
  TransferObserver* observer_ = nullptr;
};

}  // namespace ctrimg::transfer
