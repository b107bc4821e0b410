/*
 * Copies an image into the daemon's content store, blob by blob, from the root down. Walk enters
 * Tree, which runs Fetch on a blob, passes the children through the optional hand-over and starts
 * a task running Tree for each one left, so a parent is stored and labelled before its children
 * are fetched. The tasks share one handler, and the one member Fetch sets is an atomic flag.
 */
#include "transfer/blob_handler.h"

#include <algorithm>

#include "base/log.h"
#include "transfer/content_writer.h"
#include "daemon/labels.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "base/task_group.h"

namespace ctrimg::transfer {

// The key is built from the member origin_, because the parameter has been moved from by then;
// origin_ must therefore stay declared before origin_key_.
BlobHandler::BlobHandler(const DaemonConnection& daemon, RequestContext rc, BlobSource& blobs,
                         const PlatformSelection& platforms, std::optional<BlobOrigin> origin, BufferPool& pool)
    : daemon_(daemon),
      rc_(std::move(rc)),
      blobs_(blobs),
      platforms_(platforms.Matcher()),
      all_platforms_(platforms.all),
      origin_(std::move(origin)),
      origin_key_(origin_ ? DistributionSourceKey(origin_->host) : std::string()),
      pool_(pool) {}

Result<std::vector<Descriptor>> BlobHandler::Fetch(const Descriptor& d, std::stop_token stop,
                                                   CopyTurn turn) {
  const RequestContext rc = rc_.WithStop(stop);
  if (d.media_type == kMediaTypeDockerSchema1) return Errorf("{} not supported", d.media_type);
  RETURN_IF_ERROR(blobs_.Check(d));

  WriteSource src;
  // Opening is left to WriteContent, so a blob the store already holds need not be requested from
  // the source.
  src.open = [&] { return turn.order != nullptr ? blobs_.OpenInTurn(d, stop, turn.rank) : blobs_.Open(d, stop); };
  WriteOptions opts;
  opts.turn = turn;
  opts.observer = observer_;
  opts.abort_on_failure = abort_failed_writes_;
  RETURN_IF_ERROR(WriteContent(daemon_, rc, d, src, pool_, opts));

  if (d.media_type == kMediaTypeOctetStream) needs_conversion_.store(true);

  std::vector<Descriptor> children;
  if (IsManifestType(d.media_type) || IsIndexType(d.media_type)) {
    // Reading from the store, not from the stream, also works when the write moved nothing.
    ASSIGN_OR_RETURN(std::string doc, ReadContent(daemon_, rc, d, kMaxDocumentSize));
    ASSIGN_OR_RETURN(children, DecodeChildren(d, doc));
  } else if (!IsConfigType(d.media_type) && !IsLayerType(d.media_type)) {
    Log().debug("encountered unknown type {}; children may not be fetched", d.media_type);
  }

  // Labels cover all children, before any are dropped: an index with arm64 and amd64 entries gets
  // m.0 and m.1 even if one is followed.
  if (!children.empty()) RETURN_IF_ERROR(UpdateLabels(daemon_, rc, d.digest, ChildLabels(children)));

  // Positions, in the document, of the children that are followed.
  std::vector<size_t> followed;
  if (all_platforms_) {
    for (size_t i = 0; i < children.size(); ++i) followed.push_back(i);
  } else if (IsIndexType(d.media_type)) {
    auto best = platforms_.Preferred(children);
    if (!best) {
      return Error::Wrap("no match for platform in manifest", Error::OfClass(ErrorClass::kNotFound));
    }
    followed.push_back(*best);
  } else {
    for (size_t i = 0; i < children.size(); ++i) {
      // Children without a platform, as configs and layers usually are, always stay.
      if (!children[i].platform.has_value() || platforms_.Match(*children[i].platform)) followed.push_back(i);
    }
  }
  // Only what is followed is checked: another platform's entry may use a
  // digest algorithm this client does not know.
  std::vector<Descriptor> kept;
  kept.reserve(followed.size());
  for (size_t i : followed) {
    // The check must precede the move, which empties the entry; i is the position in the document,
    // so errors name the right child.
    RETURN_IF_ERROR(CheckFollowedChild(d, children[i], i));
    kept.push_back(std::move(children[i]));
  }
  children = std::move(kept);

  // This comes last, so a blob that failed a step above does not get the origin label.
  if (origin_) RETURN_IF_ERROR(SetDistributionSource(rc, d));
  return children;
}

Result<void> BlobHandler::SetDistributionSource(const RequestContext& rc, const Descriptor& d) {
  ASSIGN_OR_RETURN(BlobInfo info, ContentInfo(daemon_, rc, d.digest));
  std::string existing;
  if (auto it = info.labels.find(origin_key_); it != info.labels.end()) existing = it->second;
  std::string value = MergeDistributionSource(existing, origin_->repository);
  // An oversized label is no reason to fail the pull: the old value stays and the blob counts as
  // done.
  if (auto size_ok = CheckLabelSize(origin_key_, value); !size_ok.ok()) {
    Log().warn("skip to append distribution label: {}", size_ok.error().text());
    return Ok();
  }
  return UpdateLabels(daemon_, rc, d.digest, {{origin_key_, value}});
}

Result<void> BlobHandler::Walk(const Descriptor& root, std::stop_token stop,
                               const HandOver& hand_over) {
  return Tree(root, stop, hand_over);
}

Result<void> BlobHandler::Tree(const Descriptor& d, std::stop_token stop,
                               const HandOver& hand_over) {
  ASSIGN_OR_RETURN(std::vector<Descriptor> children, Fetch(d, stop));
  // Sibling tasks may call hand_over at the same time, so it must be thread-safe.
  if (hand_over) children = hand_over(d, std::move(children));
  if (children.empty()) return Ok();
  TaskGroup group(stop);
  for (Descriptor& c : children) {
    // Each task owns its descriptor but borrows hand_over, which is valid because Wait below ends
    // the tasks before this call returns.
    group.Spawn([this, c = std::move(c), &hand_over](std::stop_token t) {
      return Tree(c, t, hand_over);
    });
  }
  return group.Wait();
}

}  // namespace ctrimg::transfer
