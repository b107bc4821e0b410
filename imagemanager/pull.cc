// The image pull: a temporary lease around resolving the reference at its
// registry, the signature policy's decision, and the steps that store,
// record and unpack the image.
#include <algorithm>

#include "base/quote.h"
#include "imagemanager/containerd.h"

#include "daemon/client.h"
#include "daemon/image_records.h"
#include "imagemanager/image_transfer.h"
#include "daemon/lease.h"
#include "imagemanager/signatures.h"
#include "policy/policy.h"
#include "oci/reference.h"
#include "registry/remote.h"
#include "daemon/snapshotter.h"

namespace ctrimg {
namespace {

// The policy's decision on the resolved image, before any blob of it moves.
// Signatures are fetched only when the scope that applies asks for them.
Result<void> CheckPolicy(const transfer::policy::Policy& policy, const PullOptions& opts,
                         const transfer::RegistryOptions& registry, std::string_view ref,
                         const std::string& root_digest, std::stop_token stop) {
  ASSIGN_OR_RETURN(transfer::policy::ScopedRequirements scoped, transfer::policy::ForImage(policy, ref));
  std::vector<transfer::policy::Signature> sigs;
  if (std::any_of(scoped.requirements.begin(), scoped.requirements.end(), [](const auto& r) {
        return r.type == transfer::policy::RequirementType::kSigstoreSigned;
      })) {
    ASSIGN_OR_RETURN(sigs, FetchSignatures(registry, std::string(ref), root_digest, stop));
  }
  ASSIGN_OR_RETURN(transfer::policy::Decision decision,
                   transfer::policy::Evaluate(scoped, ref, root_digest, sigs));
  if (!decision.accepted) return transfer::policy::RefusalError(decision, ref);
  // An image let in without a signature (insecureAcceptAnything) was not
  // verified, and a permissive host policy must not change what a pull shows.
  if (opts.observer != nullptr && !decision.verified_by.empty()) {
    opts.observer->Verified(decision.scope, decision.verified_by);
  }
  return Ok();
}

// Everything between creating the lease and deleting it. Every task it
// starts has ended when it returns.
Result<void> PullUnderLease(const Client& daemon, const RequestContext& rc, std::string_view ref,
                            const PullOptions& opts, std::string& digest) {
  ASSIGN_OR_RETURN(const std::string snapshotter, ResolveSnapshotterOption(daemon, rc, opts.snapshotter));

  const transfer::RegistryOptions registry = WithWaitsObserved(opts.registry, opts.observer);
  std::unique_ptr<transfer::Remote> remote = transfer::NewRegistryRemote(registry);
  auto resolved = remote->Resolve(ref, rc.stop);
  if (!resolved.ok()) {
    return Wrapf(resolved.error(), "failed to resolve reference {}", Quote(ref));
  }
  // Resolution parsed the reference already; it names the blobs' source.
  auto parsed = transfer::ParseReference(ref);
  if (!parsed.ok()) return Wrapf(parsed.error(), "failed to resolve reference {}", Quote(ref));
  const transfer::Descriptor& root = resolved->descriptor;
  if (opts.observer != nullptr) opts.observer->Resolved(root);
  if (opts.policy) RETURN_IF_ERROR(CheckPolicy(*opts.policy, opts, registry, ref, root.digest, rc.stop));

  StoreSteps steps;
  steps.platforms = opts.platforms;
  steps.snapshotter = opts.snapshotter;
  steps.resolved_snapshotter = snapshotter;
  steps.origin = transfer::BlobOrigin{parsed->domain, parsed->repository};
  steps.observer = opts.observer;
  auto stored = StoreImage(daemon, rc, *remote, root, steps, [&](const transfer::Descriptor& target) -> Result<void> {
    RETURN_IF_ERROR(WriteImageRecord(daemon, rc, ref, target));
    digest = target.digest;
    return Ok();
  });
  if (!stored.ok()) return stored.error();
  return Ok();
}

}  // namespace

Result<void> Containerd::Pull(std::string_view imageRef) { return Pull(imageRef, {}); }

Result<void> Containerd::Pull(std::string_view imageRef, const PullOptions& opts) {
  std::string digest;
  Result<void> r = UnderTemporaryLease(*client, ctx, [&](const RequestContext& rc) {
    return PullUnderLease(*client, rc, imageRef, opts, digest);
  });
  if (!r.ok()) r = Wrapf(r.error(), "failed to pull image {}", imageRef);
  if (opts.observer != nullptr) opts.observer->End(r.ok() ? "" : r.error().text(), digest);
  return r;
}

}  // namespace ctrimg
