// The Images, Leases and Namespaces services: records kept per namespace, in
// insertion order.
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "containers.grpc.pb.h"
#include "images.grpc.pb.h"
#include "leases.grpc.pb.h"
#include "namespaces.grpc.pb.h"
#include "testenv/daemon/core.h"
#include "testenv/daemon/filters.h"
#include "oci/digest.h"

namespace ctrimg::testenv::internal {
namespace {

namespace namespaces_v1 = ::containerd::services::namespaces::v1;
using google::protobuf::Empty;

// Answers the gRPC calls on images, leases, containers and namespaces out of one shared `Core`. A
// call first passes `core.gate`, which can refuse it and otherwise, for all but the Namespaces
// service, yields the namespace to work in. Checks of the request alone come next, and only then
// is `state.mu` taken to read or change that namespace's records. Calls that change records save
// the state under the same lock before they answer. The List calls share `ListMatching`, and
// deletions turn to the collector once the lock is released.
std::vector<std::string> FilterTexts(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return {f.begin(), f.end()};
}

// Get, Update and Delete answer with this both for an unknown namespace and for an unknown image,
// so a client cannot tell the two cases apart.
grpc::Status ImageNotFound(const std::string& name) {
  return NotFound(fmt::format("image {}", Quote(name)));
}

// What a real daemon refuses to store as an image.
grpc::Status ValidateImage(const images_v1::Image& img) {
  // Create passes in the client's image and Update the merged result, so both store only what gets
  // through here. The checks run in order and the first that fails decides the message.
  if (img.name().empty()) return InvalidArgument("image name must not be empty");
  grpc::Status s = ValidateLabels(img.labels());
  if (!s.ok()) return s;
  const auto& t = img.target();
  // ValidateResource checks leased content with the same function, so an image target and a leased
  // digest obey one format.
  if (!transfer::ValidateDigest(t.digest()).ok()) {
    return InvalidArgument(fmt::format("Target.Digest {} invalid", Quote(t.digest())));
  }
  // An unset size reads as 0 in protobuf, so this also refuses a target sent without one.
  if (t.size() <= 0) return InvalidArgument("Target.Size must be greater than zero");
  if (t.media_type().empty()) return InvalidArgument("Target.MediaType must be set");
  return grpc::Status::OK;
}

// The common body of the List calls: the records of the caller's namespace
// (`records` of its state, in insertion order) that match the request's
// filters, each added with `add`. `field` gives a record's field path value.
template <class Req, class Record, class Field, class Add>
grpc::Status ListMatching(Core& core, grpc::ServerContext* ctx, const char* method, const Req& req,
                          std::vector<Record> NamespaceState::*records, Field field, Add add) {
  // The gate comes first, so a refused call is turned away before its filters are even parsed.
  auto a = core.gate.Enter(ctx, method, req);
  if (!a.status.ok()) return a.status;
  Filters filters;
  // Parsed before the lock is taken: a malformed filter is an error even when the namespace has no
  // records, and other calls do not wait for the parsing.
  grpc::Status s = Filters::Parse(FilterTexts(req.filters()), &filters);
  if (!s.ok()) return s;
  std::lock_guard lock(core.state.mu);
  const NamespaceState* ns = core.state.Find(a.ns);
  // A namespace without state lists as empty; the lookups by name answer NOT_FOUND in the same
  // case.
  if (ns == nullptr) return grpc::Status::OK;
  // `records` is a pointer to member, so `ns->*records` picks the images, leases or containers of
  // this state. `add` runs with `mu` held and must copy the record, since the reference is not
  // protected once this returns.
  for (const Record& r : ns->*records) {
    // The inner lambda ties `field` to the current record, so the filters deal in paths only. An
    // empty optional from `field` means that the record has no such field.
    if (filters.Match([&](const std::vector<std::string>& p) { return field(r, p); })) add(r);
  }
  return grpc::Status::OK;
}

using Path = std::vector<std::string>;

// After a deletion: collect now when the client asked to wait for it, else
// leave it to the collector's timer.
void CollectAfterDelete(Core& core, bool sync) {
  // Both Delete handlers call this after their lock scope has ended, so Run starts without this
  // thread holding `state.mu`. Keep it that way when adding callers.
  if (sync) {
    (void)core.gc.Run();
  } else {
    core.gc.MarkDue();
  }
}

// Brings the single entry `key` of `m` in line with `from`. A key that is missing from `from`, or
// has an empty value there, is removed: with {"a": "1"} key "a" is set to "1", while with {"a":
// ""} or {} it is erased. Erasing a key that `m` lacks does nothing.
template <class Map>
void SetOrDelete(Map* m, const std::string& key, const Map& from) {
  auto it = from.find(key);
  if (it == from.end() || it->second.empty()) {
    m->erase(key);
  } else {
    (*m)[key] = it->second;
  }
}

// Handlers may run on several gRPC threads at once; the object holds nothing but the reference to
// `Core`, and the images are touched under `state.mu` only.
class ImagesService final : public images_v1::Images::Service {
 public:
  explicit ImagesService(Core& core) : core_(core) {}

  grpc::Status Get(grpc::ServerContext* ctx, const images_v1::GetImageRequest* req,
                   images_v1::GetImageResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Get", *req);
    if (!a.status.ok()) return a.status;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(a.ns);
    if (ns != nullptr) {
      // The first hit is the only one: Create refuses a name that is taken, and Update cannot
      // change a name.
      for (const auto& img : ns->images) {
        if (img.name() == req->name()) {
          *resp->mutable_image() = img;
          return grpc::Status::OK;
        }
      }
    }
    return ImageNotFound(req->name());
  }

  grpc::Status List(grpc::ServerContext* ctx, const images_v1::ListImagesRequest* req,
                    images_v1::ListImagesResponse* resp) override {
    return ListMatching(
        core_, ctx, "/containerd.services.images.v1.Images/List", *req, &NamespaceState::images,
        [](const images_v1::Image& img, const Path& p) -> std::optional<std::string> {
          // Paths arrive split at the dots, so "target.digest" is {"target", "digest"}. The media
          // type is asked for as "mediatype", without the underscore of the message field. Other
          // paths are left to LabelField.
          if (p.size() == 1 && p[0] == "name") return img.name();
          if (p.size() == 2 && p[0] == "target" && p[1] == "digest") return img.target().digest();
          if (p.size() == 2 && p[0] == "target" && p[1] == "mediatype") {
            return img.target().media_type();
          }
          return LabelField(p, img.labels());
        },
        [&](const images_v1::Image& img) { *resp->add_images() = img; });
  }

  grpc::Status Create(grpc::ServerContext* ctx, const images_v1::CreateImageRequest* req,
                      images_v1::CreateImageResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Create", *req);
    if (!a.status.ok()) return a.status;
    // Checked before Ensure, so an invalid image does not bring a namespace into being.
    grpc::Status s = ValidateImage(req->image());
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    // Ensure and not Find, because the first image of a namespace may come before there is any
    // state for it.
    NamespaceState& ns = core_.state.Ensure(a.ns);
    for (const auto& img : ns.images) {
      if (img.name() == req->image().name()) {
        return AlreadyExists(fmt::format("image {}", Quote(img.name())));
      }
    }
    // A copy, because the request is const and both times are overwritten below.
    images_v1::Image img = req->image();
    // The daemon keeps its own times, whatever the client sent.
    *img.mutable_created_at() = Now();
    *img.mutable_updated_at() = img.created_at();
    // Stored as a copy before `img` is moved into the response; the other way round, the
    // moved-from message would be stored.
    ns.images.push_back(img);
    *resp->mutable_image() = std::move(img);
    return core_.state.Save();
  }

  grpc::Status Update(grpc::ServerContext* ctx, const images_v1::UpdateImageRequest* req,
                      images_v1::UpdateImageResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Update", *req);
    if (!a.status.ok()) return a.status;
    const images_v1::Image& in = req->image();
    // Asked here as well as in ValidateImage, so that an empty name is an invalid argument and not
    // an image that was not found.
    if (in.name().empty()) return InvalidArgument("image name must not be empty");
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    // Without a namespace there is no vector to search, and `it` is a value-initialized iterator.
    // The test below looks at `ns` first and so does not compare it.
    auto it = ns == nullptr ? std::vector<images_v1::Image>::iterator()
                            : std::find_if(ns->images.begin(), ns->images.end(),
                                           [&](const auto& i) { return i.name() == in.name(); });
    if (ns == nullptr || it == ns->images.end()) return ImageNotFound(in.name());

    // All changes go to a copy. A bad path in the middle of the mask, or a result that fails
    // validation, returns with the stored image as it was.
    images_v1::Image updated = *it;
    if (!req->has_update_mask() || req->update_mask().paths().empty()) {
      // No mask means a full replacement: labels or annotations that the request leaves out are
      // lost. Only the creation time is carried over from the stored image.
      updated = in;
      *updated.mutable_created_at() = it->created_at();
    } else {
      // Paths apply in the order given, so a later one can override an earlier one: "target" after
      // "annotations.x" replaces the whole target, annotations included.
      for (const std::string& path : req->update_mask().paths()) {
        if (path == "labels") {
          *updated.mutable_labels() = in.labels();
        } else if (path.rfind("labels.", 0) == 0) {
          // 7 is the length of "labels.", and the rest is the key, dots and all:
          // "labels.example.com/a" names the label "example.com/a".
          SetOrDelete(updated.mutable_labels(), path.substr(7), in.labels());
        } else if (path == "target") {
          *updated.mutable_target() = in.target();
        } else if (path == "annotations") {
          *updated.mutable_target()->mutable_annotations() = in.target().annotations();
        } else if (path.rfind("annotations.", 0) == 0) {
          // Annotations belong to the target descriptor, not to the image itself; 12 is the length
          // of "annotations.".
          SetOrDelete(updated.mutable_target()->mutable_annotations(), path.substr(12),
                      in.target().annotations());
        } else {
          // This also covers "name" and the two times, which a mask therefore cannot change.
          return InvalidArgument(fmt::format("cannot update {} field on image {}", Quote(path),
                                             Quote(in.name())));
        }
      }
    }
    // The merged image is checked, not the request: with a mask of "labels" the request may leave
    // its target empty, since the stored target is what counts.
    grpc::Status s = ValidateImage(updated);
    if (!s.ok()) return s;
    *updated.mutable_updated_at() = Now();
    *it = updated;
    *resp->mutable_image() = std::move(updated);
    return core_.state.Save();
  }

  // With `sync` the collection runs before the answer, so that what only
  // this image held is gone when the client hears of it.
  grpc::Status Delete(grpc::ServerContext* ctx, const images_v1::DeleteImageRequest* req,
                      Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Delete", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s;
    {
      // This scope ends the lock before the collection below; the early returns inside it skip the
      // collection, as nothing was deleted.
      std::lock_guard lock(core_.state.mu);
      NamespaceState* ns = core_.state.Find(a.ns);
      auto it = ns == nullptr ? std::vector<images_v1::Image>::iterator()
                              : std::find_if(ns->images.begin(), ns->images.end(),
                                             [&](const auto& i) { return i.name() == req->name(); });
      if (ns == nullptr || it == ns->images.end()) return ImageNotFound(req->name());
      // A client can tie the deletion to the target it last saw. If it sends digest A and the name
      // has since moved to B, the image stays. Only the digests are compared, not size or media
      // type.
      if (req->has_target() && req->target().digest() != it->target().digest()) {
        return FailedPrecondition(fmt::format("image {} has target {}", Quote(req->name()),
                                              it->target().digest()));
      }
      ns->images.erase(it);
      s = core_.state.Save();
    }
    CollectAfterDelete(core_, req->sync());
    return s;
  }

 private:
  // Not owned: the `Core` must outlive the service.
  Core& core_;
};

// A lease is a record in `leases`, and what it holds is kept apart in `lease_resources` under the
// lease's id. A lease that holds nothing may have no entry there, so whether a lease exists is
// asked of `leases` alone.
class LeasesService final : public leases_v1::Leases::Service {
 public:
  explicit LeasesService(Core& core) : core_(core) {}

  grpc::Status Create(grpc::ServerContext* ctx, const leases_v1::CreateRequest* req,
                      leases_v1::CreateResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.leases.v1.Leases/Create", *req);
    if (!a.status.ok()) return a.status;
    if (req->id().empty()) return InvalidArgument("lease id must be provided");
    grpc::Status s = ValidateLabels(req->labels());
    if (!s.ok()) return s;
    // An id supplied by `faults` takes the place of the one requested. It is the one checked for
    // duplicates, stored and returned, so a client has to read the id from the response.
    const std::string id = core_.faults.TakeLeaseID().value_or(req->id());
    std::lock_guard lock(core_.state.mu);
    NamespaceState& ns = core_.state.Ensure(a.ns);
    for (const auto& l : ns.leases) {
      if (l.id() == id) return AlreadyExists(fmt::format("lease {}", Quote(l.id())));
    }
    leases_v1::Lease lease;
    lease.set_id(id);
    *lease.mutable_labels() = req->labels();
    *lease.mutable_created_at() = Now();
    ns.leases.push_back(lease);
    *resp->mutable_lease() = std::move(lease);
    return core_.state.Save();
  }

  grpc::Status Delete(grpc::ServerContext* ctx, const leases_v1::DeleteRequest* req,
                      Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.leases.v1.Leases/Delete", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s;
    {
      std::lock_guard lock(core_.state.mu);
      NamespaceState* ns = core_.state.Find(a.ns);
      auto it = ns == nullptr ? std::vector<leases_v1::Lease>::iterator()
                              : std::find_if(ns->leases.begin(), ns->leases.end(),
                                             [&](const auto& l) { return l.id() == req->id(); });
      if (ns == nullptr || it == ns->leases.end()) {
        return NotFound(fmt::format("lease {}", Quote(req->id())));
      }
      // The resources go first because `it->id()` refers into the lease that the next line
      // destroys. Without this step, a new lease of the same id would inherit them.
      ns->lease_resources.erase(it->id());
      ns->leases.erase(it);
      s = core_.state.Save();
    }
    CollectAfterDelete(core_, req->sync());
    return s;
  }

  grpc::Status AddResource(grpc::ServerContext* ctx, const leases_v1::AddResourceRequest* req,
                           Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.leases.v1.Leases/AddResource", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = ValidateResource(req->resource());
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    // Tested before `operator[]` below, which would otherwise create an entry for a lease that
    // does not exist.
    if (ns == nullptr || !HasLease(*ns, req->id())) {
      return NotFound(fmt::format("lease {}", Quote(req->id())));
    }
    ns->lease_resources[req->id()].emplace(req->resource().type(), req->resource().id());
    return core_.state.Save();
  }

  // Letting go of a resource collects nothing at once; the timer does.
  grpc::Status DeleteResource(grpc::ServerContext* ctx,
                              const leases_v1::DeleteResourceRequest* req, Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.leases.v1.Leases/DeleteResource", *req);
    if (!a.status.ok()) return a.status;
    grpc::Status s = ValidateResource(req->resource());
    if (!s.ok()) return s;
    {
      std::lock_guard lock(core_.state.mu);
      NamespaceState* ns = core_.state.Find(a.ns);
      if (ns == nullptr || !HasLease(*ns, req->id())) {
        return NotFound(fmt::format("lease {}", Quote(req->id())));
      }
      auto it = ns->lease_resources.find(req->id());
      if (it != ns->lease_resources.end()) {
        // Removing a resource that the lease does not hold is no error; the call still answers
        // with the status of Save.
        it->second.erase({req->resource().type(), req->resource().id()});
        // An emptied entry is dropped, and ListResources reads a missing entry as an empty list.
        if (it->second.empty()) ns->lease_resources.erase(it);
      }
      s = core_.state.Save();
    }
    core_.gc.MarkDue();
    return s;
  }

  grpc::Status ListResources(grpc::ServerContext* ctx, const leases_v1::ListResourcesRequest* req,
                             leases_v1::ListResourcesResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.leases.v1.Leases/ListResources", *req);
    if (!a.status.ok()) return a.status;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(a.ns);
    if (ns == nullptr || !HasLease(*ns, req->id())) {
      return NotFound(fmt::format("lease {}", Quote(req->id())));
    }
    auto it = ns->lease_resources.find(req->id());
    // The lease exists but holds nothing, which is an empty answer and not NOT_FOUND.
    if (it == ns->lease_resources.end()) return grpc::Status::OK;
    for (const auto& [type, id] : it->second) {
      leases_v1::Resource* r = resp->add_resources();
      r->set_type(type);
      r->set_id(id);
    }
    return grpc::Status::OK;
  }

  grpc::Status List(grpc::ServerContext* ctx, const leases_v1::ListRequest* req,
                    leases_v1::ListResponse* resp) override {
    return ListMatching(
        core_, ctx, "/containerd.services.leases.v1.Leases/List", *req, &NamespaceState::leases,
        [](const leases_v1::Lease& l, const Path& p) -> std::optional<std::string> {
          if (p.size() == 1 && p[0] == "id") return l.id();
          return LabelField(p, l.labels());
        },
        [&](const leases_v1::Lease& l) { *resp->add_leases() = l; });
  }

 private:
  // A linear search; the callers hold `state.mu`.
  static bool HasLease(const NamespaceState& ns, const std::string& id) {
    return std::any_of(ns.leases.begin(), ns.leases.end(),
                       [&](const auto& l) { return l.id() == id; });
  }
  // The daemon's resource types: content by digest, a snapshotter's
  // snapshots by key, ingests by reference.
  static grpc::Status ValidateResource(const leases_v1::Resource& r) {
    if (r.id().empty()) return InvalidArgument("resource id must not be empty");
    if (r.type() == "content") {
      // Only the form of the digest is checked, not whether such content is stored.
      if (!transfer::ValidateDigest(r.id()).ok()) {
        return InvalidArgument(fmt::format("invalid content digest {}", Quote(r.id())));
      }
      return grpc::Status::OK;
    }
    if (r.type() == "ingests") return grpc::Status::OK;
    // "snapshots/" is 10 characters long, so a name has to follow: "snapshots/overlayfs" passes
    // and a bare "snapshots/" does not. The name is not compared with the configured snapshotters.
    if (r.type().rfind("snapshots/", 0) == 0 && r.type().size() > 10) return grpc::Status::OK;
    return InvalidArgument(fmt::format("unsupported resource type {}", Quote(r.type())));
  }

  Core& core_;
};

// Only Get is implemented; the other methods of the generated base class answer UNIMPLEMENTED.
class NamespacesService final : public namespaces_v1::Namespaces::Service {
 public:
  explicit NamespacesService(Core& core) : core_(core) {}

  // The namespace is named in the request; the header is not required.
  grpc::Status Get(grpc::ServerContext* ctx, const namespaces_v1::GetNamespaceRequest* req,
                   namespaces_v1::GetNamespaceResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.namespaces.v1.Namespaces/Get", *req,
                              CallGate::NamespaceRule::kIgnored);
    if (!a.status.ok()) return a.status;
    // The gate was told to ignore the namespace, so the name from the request is checked here
    // before it is looked up.
    grpc::Status v = ValidateIdentifier(req->name());
    if (!v.ok()) return v;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(req->name());
    if (ns == nullptr) return NotFound(fmt::format("namespace {}", Quote(req->name())));
    // The accessor ends in an underscore because `namespace` is a C++ keyword and protobuf renames
    // such fields.
    resp->mutable_namespace_()->set_name(req->name());
    for (const auto& [k, v2] : ns->labels) (*resp->mutable_namespace_()->mutable_labels())[k] = v2;
    return grpc::Status::OK;
  }

 private:
  Core& core_;
};

namespace containers_v1 = ::containerd::services::containers::v1;

// Read-only: List is the one call implemented here, and it works on the containers already in the
// state.
class ContainersService final : public containers_v1::Containers::Service {
 public:
  explicit ContainersService(Core& core) : core_(core) {}

  grpc::Status List(grpc::ServerContext* ctx, const containers_v1::ListContainersRequest* req,
                    containers_v1::ListContainersResponse* resp) override {
    return ListMatching(
        core_, ctx, "/containerd.services.containers.v1.Containers/List", *req,
        &NamespaceState::containers,
        [](const containers_v1::Container& c, const Path& p) -> std::optional<std::string> {
          if (p.size() == 1 && p[0] == "id") return c.id();
          // The image is matched by the name the container records; it is not looked up among the
          // images.
          if (p.size() == 1 && p[0] == "image") return c.image();
          if (p.size() == 1 && p[0] == "snapshotter") return c.snapshotter();
          if (p.size() == 1 && p[0] == "snapshot_key") return c.snapshot_key();
          return LabelField(p, c.labels());
        },
        [&](const containers_v1::Container& c) { *resp->add_containers() = c; });
  }

 private:
  Core& core_;
};

}  // namespace

// Like the three functions below, returns the service as its gRPC base class, so the class itself
// stays private to this file. `core` is kept by reference and must outlive the result.
std::unique_ptr<grpc::Service> MakeContainersService(Core& core) {
  return std::make_unique<ContainersService>(core);
}

std::unique_ptr<grpc::Service> MakeImagesService(Core& core) {
  return std::make_unique<ImagesService>(core);
}
std::unique_ptr<grpc::Service> MakeLeasesService(Core& core) {
  return std::make_unique<LeasesService>(core);
}
std::unique_ptr<grpc::Service> MakeNamespacesService(Core& core) {
  return std::make_unique<NamespacesService>(core);
}

}  // namespace ctrimg::testenv::internal
