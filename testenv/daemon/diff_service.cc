// The Diff service: applies a layer blob of the content store onto the
// directory of an active snapshot that the mounts name.
#include <fmt/format.h>

#include "daemon/grpc_error.h"
#include "diff.grpc.pb.h"
#include "testenv/daemon/core.h"
#include "testenv/daemon/layer_apply.h"
#include "testenv/daemon/snapshots.h"

namespace ctrimg::testenv::internal {
namespace {

namespace diff_v1 = ::containerd::services::diff::v1;

// Goes into each successful response, whatever compression the request's media type named.
constexpr char kAppliedMediaType[] = "application/vnd.oci.image.layer.v1.tar";

class DiffService final : public diff_v1::Diff::Service {
 public:
  explicit DiffService(Core& core) : core_(core) {}

  grpc::Status Apply(grpc::ServerContext* ctx, const diff_v1::ApplyRequest* req,
                     diff_v1::ApplyResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.diff.v1.Diff/Apply", *req);
    if (!a.status.ok()) return a.status;
    const auto& desc = req->diff();
    // Decided before the state is looked at, so an unsupported type yields UNIMPLEMENTED even when
    // the blob is missing too.
    const std::optional<Compression> compression = CompressionOf(desc.media_type());
    if (!compression) {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          fmt::format("unsupported diff media type: {}: not implemented",
                                      desc.media_type()));
    }
    // Filled under the lock and used after it, so that unpacking a large layer does not hold up
    // calls that need the state.
    std::string blob, dir;
    {
      std::lock_guard lock(core_.state.mu);
      const NamespaceState* ns = core_.state.Find(a.ns);
      // An unknown namespace and an unknown digest get the same answer. The null test must come
      // first, as the count reads through ns.
      if (ns == nullptr || ns->blobs.count(desc.digest()) == 0) {
        return NotFound(fmt::format("content digest {}", desc.digest()));
      }
      blob = core_.state.BlobPath(desc.digest());
      Result<std::string> target = ApplyTargetOf(*ns, req->mounts());
      if (!target.ok()) return ToGrpcStatus(target.error());
      dir = *target;
    }
    Result<AppliedLayer> applied = ApplyLayer(blob, *compression, dir);
    if (!applied.ok()) return ToGrpcStatus(applied.error());
    std::string digest = applied->digest;
    // Taken only after a successful apply, so a failed one does not use up a count: with a count
    // of 1, a failing Apply followed by a good one gives the wrong digest to the good one. The
    // directory and the reported size stay true; only the digest is replaced.
    if (core_.faults.TakeWrongDiffDigest()) digest = Sha256Digest("not " + digest);
    auto* out = resp->mutable_applied();
    out->set_media_type(kAppliedMediaType);
    out->set_digest(digest);
    out->set_size(applied->size);
    return grpc::Status::OK;
  }

 private:
  Core& core_;
};

}  // namespace

std::unique_ptr<grpc::Service> MakeDiffService(Core& core) {
  return std::make_unique<DiffService>(core);
}

}  // namespace ctrimg::testenv::internal
