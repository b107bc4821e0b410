// Push: a stored image from the daemon's content store to a registry,
// streamed blob by blob, so that memory stays flat whatever the image
// weighs.
#include <algorithm>
#include <atomic>
#include <set>

#include "base/task_group.h"
#include "imagemanager/containerd.h"
#include "imagemanager/image_transfer.h"
#include "daemon/call.h"
#include "daemon/client.h"
#include "daemon/image_records.h"
#include "daemon/content_reader.h"
#include "daemon/content_store.h"
#include "daemon/labels.h"
#include "transfer/stored_image.h"
#include "oci/digest.h"
#include "oci/media_types.h"
#include "oci/oci_document.h"
#include "oci/reference.h"
#include "registry/push.h"
#include "registry/session.h"

namespace ctrimg {
namespace {

using transfer::BlobState;
using transfer::Descriptor;

// What a push sends: the blobs (configs and layers, each once), then the
// documents with every child before its parent, the root last.
struct PushPlan {
  // Its digest is what a push by digest must match, what marks the last document in PushImage, and
  // what the push gives back.
  Descriptor root;
  std::vector<Descriptor> blobs;
  // Indexes and manifests. Plan gathers them as, say, index, m1, m2 and then reverses the list, so
  // m2 and m1 go out before the index that names them.
  std::vector<Descriptor> documents;
};

// Works on the daemon's store alone, so an unknown image or an unreadable document fails the push
// before a session with the registry is opened.
Result<PushPlan> Plan(const DaemonConnection& d, const RequestContext& rc, std::string_view ref,
                      const PushOptions& opts) {
  ASSIGN_OR_RETURN(images_v1::Image img, GetImageRecord(d, rc, ref));
  ASSIGN_OR_RETURN(transfer::WholeImage image, transfer::ReadWholeImage(d, rc, TargetOf(img), opts.platforms));
  PushPlan plan;
  plan.root = image.root;
  std::set<std::string> seen;
  for (const Descriptor& b : image.stored.blobs) {
    // A layer shared by two manifests is listed under both; only its first occurrence is kept, so
    // no two workers upload the same digest.
    if (!seen.insert(b.digest).second) continue;
    // Only the three identifying fields are carried over; anything else on the stored descriptor,
    // such as embedded data, stays behind.
    Descriptor plain;
    plain.media_type = b.media_type;
    plain.digest = b.digest;
    plain.size = b.size;
    // Whatever is neither an index nor a manifest counts as a blob, unknown media types included.
    const bool document = transfer::IsIndexType(b.media_type) || transfer::IsManifestType(b.media_type);
    (document ? plan.documents : plan.blobs).push_back(std::move(plain));
  }
  // The walk lists parents before children.
  std::reverse(plan.documents.begin(), plan.documents.end());
  return plan;
}

// The other repositories of the registry `domain` that the store's
// distribution-source label names for the blob.
std::vector<std::string> MountSources(const DaemonConnection& d, const RequestContext& rc, const Descriptor& b,
                                      const std::string& domain, const std::string& repository) {
  std::vector<std::string> out;
  auto info = transfer::ContentInfo(d, rc, b.digest);
  // The names are only a shortcut for the upload, so a failed lookup gives an empty list and not
  // an error.
  if (!info.ok()) return out;
  auto it = info->labels.find(transfer::DistributionSourceKey(domain));
  if (it == info->labels.end()) return out;
  std::string_view v = it->second;
  // With the label "a/x,,b/y" and the destination b/y, the result is just a/x: the empty piece and
  // the destination itself are skipped. The break on the last piece is needed, because npos + 1
  // wraps to 0 and would leave the view unchanged for ever.
  while (!v.empty()) {
    const size_t comma = v.find(',');
    const std::string_view repo = v.substr(0, comma);
    if (!repo.empty() && repo != repository) out.emplace_back(repo);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::string> PushImage(const DaemonConnection& d, const RequestContext& rc, std::string_view ref,
                              std::string_view dest_ref, const PushOptions& opts) {
  ASSIGN_OR_RETURN(transfer::Reference dest, transfer::ParseRegistryReference(dest_ref));

  ASSIGN_OR_RETURN(PushPlan plan, Plan(d, rc, ref, opts));
  // A digest in the destination is fixed by the content, so a mismatch can't be pushed; it is
  // caught before any request to the registry.
  if (dest.HasDigest() && dest.Digest() != plan.root.digest) {
    return Errorf("{} names digest {}, but the image pushed is {}", dest_ref, dest.Digest(), plan.root.digest);
  }
  if (opts.observer != nullptr) opts.observer->Resolved(plan.root);

  ASSIGN_OR_RETURN(std::shared_ptr<const transfer::Session> session,
                   transfer::Session::Open(transfer::HttpClient::Shared(), dest,
                                           WithWaitsObserved(opts.registry, opts.observer),
                                           transfer::SessionRole::kPush));
  transfer::RegistryPusher pusher = session->Pusher();

  // Blobs, a bounded number at once; the first failure stops the others.
  {
    TaskGroup group(rc.stop);
    std::atomic<size_t> next{0};
    // The floor of 1 is applied before the cast, since a negative setting would turn into a huge
    // count. Three blobs with parallel 8 give 3 workers, parallel 0 gives 1, and no blobs give
    // none.
    const size_t workers = std::min<size_t>(plan.blobs.size(), static_cast<size_t>(std::max(1, opts.parallel)));
    for (size_t w = 0; w < workers; ++w) {
      group.Spawn([&](std::stop_token stop) -> Result<void> {
        // Store reads follow the group's stop, so they end too when another worker fails.
        const RequestContext brc = rc.WithStop(stop);
        // The atomic increment hands each index to one worker. With 2 blobs and 2 workers the
        // indexes 0 and 1 are used, then each worker draws one past the end and finishes.
        for (size_t i = next++; i < plan.blobs.size(); i = next++) {
          const Descriptor& b = plan.blobs[i];
          auto live = std::make_shared<transfer::LiveOffset>(0);
          transfer::UploadProgress progress;
          progress.live = live;
          // The counter is set before the report, so that an observer reading it at once sees the
          // starting offset and not 0.
          progress.started = [&](int64_t offset) {
            live->store(offset, std::memory_order_relaxed);
            transfer::Report(opts.observer, b, BlobState::kUploading, offset, live);
          };
          auto open = [&]() -> Result<std::unique_ptr<ctrimg::ReadSeeker>> {
            return std::unique_ptr<ctrimg::ReadSeeker>(
                std::make_unique<transfer::ContentReader>(d, brc, b.digest, b.size));
          };
          ASSIGN_OR_RETURN(transfer::BlobPushResult r,
                           pusher.PushBlob(b, MountSources(d, brc, b, dest.domain, dest.repository), open,
                                           progress, stop));
          switch (r.how) {
            case transfer::BlobPush::kExists:
              transfer::Report(opts.observer, b, BlobState::kExists);
              break;
            case transfer::BlobPush::kMounted:
              transfer::Report(opts.observer, b, BlobState::kMounted);
              break;
            case transfer::BlobPush::kUploaded:
              transfer::Report(opts.observer, b, BlobState::kUploaded, r.sent);
              break;
          }
        }
        return Ok();
      });
    }
    // A blob's failure returns here, before any document is sent: a manifest must not reach the
    // registry ahead of the blobs it names.
    RETURN_IF_ERROR(group.Wait());
  }

  // Documents, children first, each with the bytes the store holds, so that
  // every digest stays what the image's parents name.
  const std::string root_object = dest.HasDigest() ? dest.Digest() : dest.Tag();
  // The destination's tag is used for the root alone, which comes last, so a failure on an earlier
  // document leaves the tag as it was. When the destination has a digest, that is used in place of
  // the tag.
  for (const Descriptor& doc : plan.documents) {
    const bool is_root = doc.digest == plan.root.digest;
    const std::string object = is_root ? root_object : doc.digest;
    ASSIGN_OR_RETURN(bool present, pusher.HasManifest(doc, object, rc.stop));
    if (present) {
      transfer::Report(opts.observer, doc, BlobState::kExists);
      continue;
    }
    // Documents are held whole in memory, unlike the streamed blobs, hence the size limit.
    ASSIGN_OR_RETURN(std::string bytes, transfer::ReadContent(d, rc, doc, transfer::kMaxManifestSize));
    if (transfer::Sha256Digest(bytes) != doc.digest) {
      return Errorf("content {} read back with another digest", doc.digest);
    }
    transfer::Report(opts.observer, doc, BlobState::kUploading, 0);
    RETURN_IF_ERROR(pusher.PutManifest(doc, bytes, object, rc.stop));
    transfer::Report(opts.observer, doc, BlobState::kUploaded, doc.size);
  }
  return plan.root.digest;
}

}  // namespace

// The observer gets exactly one End on either way out: the wrapped error with no digest, or an
// empty error with the root's digest.
Result<std::string> Containerd::Push(std::string_view imageRef, std::string_view dest, const PushOptions& opts) {
  auto r = PushImage(*client, ctx, imageRef, dest, opts);
  if (!r.ok()) {
    Error e = Wrapf(r.error(), "failed to push image {} to {}", imageRef, dest);
    if (opts.observer != nullptr) opts.observer->End(e.text(), "");
    return e;
  }
  if (opts.observer != nullptr) opts.observer->End("", *r);
  return r;
}

}  // namespace ctrimg
