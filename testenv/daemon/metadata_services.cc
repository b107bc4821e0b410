// The Images, Leases and Namespaces services: records kept per namespace, in
// insertion order.
#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"
#include "images.grpc.pb.h"
#include "leases.grpc.pb.h"
#include "namespaces.grpc.pb.h"
#include "testenv/daemon/core.h"
#include "testenv/daemon/filters.h"
#include "transfer/oci/digest.h"

namespace ctrimg::testenv::internal {
namespace {

namespace namespaces_v1 = ::containerd::services::namespaces::v1;
using google::protobuf::Empty;

// Answers the image, lease and namespace calls from the state that the services share through
// Core. Each method first passes the call gate, which yields a status and the caller's namespace,
// and then holds state.mu from its first look at the records until it returns. Changes end with
// state.Save() under that same lock, and its status becomes the answer. Records sit in vectors
// searched from the front, and the Create methods keep names and IDs unique within a namespace.
// Find may give null for a namespace, which lookups report as not found and listings as an empty
// result.
std::vector<std::string> FilterTexts(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return {f.begin(), f.end()};
}

// Get, Update and Delete share this answer, for an unknown namespace as well as for an unknown
// name in a known one.
grpc::Status ImageNotFound(const std::string& name) {
  return NotFound(fmt::format("image {}", Quote(name)));
}

// What a real daemon refuses to store as an image.
grpc::Status ValidateImage(const images_v1::Image& img) {
  // The first check that fails decides the error. Create runs this on the request, Update on the
  // merged record, so a partial update cannot store an image that Create would refuse.
  if (img.name().empty()) return InvalidArgument("image name must not be empty");
  grpc::Status s = ValidateLabels(img.labels());
  if (!s.ok()) return s;
  const auto& t = img.target();
  if (!transfer::ValidateDigest(t.digest()).ok()) {
    return InvalidArgument(fmt::format("Target.Digest {} invalid", Quote(t.digest())));
  }
  // An unset size reads as 0 in protobuf, so this refuses a missing size too.
  if (t.size() <= 0) return InvalidArgument("Target.Size must be greater than zero");
  if (t.media_type().empty()) return InvalidArgument("Target.MediaType must be set");
  return grpc::Status::OK;
}

// Applies one key of a masked update: the value comes from `from`, and a key that is absent or
// empty there is erased from `m`. The path "labels.env" with env="" in the request thus removes
// env.
template <class Map>
void SetOrDelete(Map* m, const std::string& key, const Map& from) {
  auto it = from.find(key);
  if (it == from.end() || it->second.empty()) {
    m->erase(key);
  } else {
    (*m)[key] = it->second;
  }
}

// The vector gives List its creation order. Update overwrites an element in place and Delete
// closes the gap, so neither reorders the remaining images.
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
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/List", *req);
    if (!a.status.ok()) return a.status;
    Filters filters;
    // Parsed before the lock and the namespace lookup, so a malformed filter is refused even where
    // there is nothing to list.
    grpc::Status s = Filters::Parse(FilterTexts(req->filters()), &filters);
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(a.ns);
    if (ns == nullptr) return grpc::Status::OK;
    for (const auto& img : ns->images) {
      // Lets Match read fields of this image by path: {"target", "digest"} gives the target's
      // digest, and a path not named here is left to LabelField. It refers to img, so it is good
      // for this iteration alone.
      auto get = [&](const std::vector<std::string>& p) -> std::optional<std::string> {
        if (p.size() == 1 && p[0] == "name") return img.name();
        if (p.size() == 2 && p[0] == "target" && p[1] == "digest") return img.target().digest();
        if (p.size() == 2 && p[0] == "target" && p[1] == "mediatype") {
          return img.target().media_type();
        }
        return LabelField(p, img.labels());
      };
      if (filters.Match(get)) *resp->add_images() = img;
    }
    return grpc::Status::OK;
  }

  grpc::Status Create(grpc::ServerContext* ctx, const images_v1::CreateImageRequest* req,
                      images_v1::CreateImageResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Create", *req);
    if (!a.status.ok()) return a.status;
    // Checked before Ensure, so a refused image does not touch the state.
    grpc::Status s = ValidateImage(req->image());
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    NamespaceState& ns = core_.state.Ensure(a.ns);
    for (const auto& img : ns.images) {
      if (img.name() == req->image().name()) {
        return AlreadyExists(fmt::format("image {}", Quote(img.name())));
      }
    }
    images_v1::Image img = req->image();
    // The daemon keeps its own times, whatever the client sent.
    *img.mutable_created_at() = Now();
    *img.mutable_updated_at() = img.created_at();
    // The vector gets a copy first, because the next statement moves img into the response.
    ns.images.push_back(img);
    *resp->mutable_image() = std::move(img);
    return core_.state.Save();
  }

  grpc::Status Update(grpc::ServerContext* ctx, const images_v1::UpdateImageRequest* req,
                      images_v1::UpdateImageResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Update", *req);
    if (!a.status.ok()) return a.status;
    const images_v1::Image& in = req->image();
    if (in.name().empty()) return InvalidArgument("image name must not be empty");
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    // With no namespace there is no range to search, so `it` is a placeholder. The condition below
    // tests ns first and then neither compares nor dereferences it.
    auto it = ns == nullptr ? std::vector<images_v1::Image>::iterator()
                            : std::find_if(ns->images.begin(), ns->images.end(),
                                           [&](const auto& i) { return i.name() == in.name(); });
    if (ns == nullptr || it == ns->images.end()) return ImageNotFound(in.name());

    // The changes are made on a copy. An unknown path or a failed validation returns before the
    // copy is stored, which leaves the record as it was, even if earlier paths of the mask had
    // been applied.
    images_v1::Image updated = *it;
    // No mask, or an empty one, replaces the whole record except its creation time.
    if (!req->has_update_mask() || req->update_mask().paths().empty()) {
      updated = in;
      *updated.mutable_created_at() = it->created_at();
    } else {
      // Paths apply in the order given, so a later one works on the result of an earlier one:
      // "target" replaces the annotations along with the rest of the target, and an
      // "annotations.x" after it then sets or erases one key.
      for (const std::string& path : req->update_mask().paths()) {
        if (path == "labels") {
          *updated.mutable_labels() = in.labels();
        } else if (path.rfind("labels.", 0) == 0) {
          // 7 is the length of "labels.". The rest is the key as a whole, dots included:
          // "labels.containerd.io/gc.root" gives "containerd.io/gc.root".
          SetOrDelete(updated.mutable_labels(), path.substr(7), in.labels());
        } else if (path == "target") {
          *updated.mutable_target() = in.target();
        } else if (path == "annotations") {
          *updated.mutable_target()->mutable_annotations() = in.target().annotations();
        } else if (path.rfind("annotations.", 0) == 0) {
          // 12 is the length of "annotations.". Annotations belong to the target descriptor, not
          // to the image itself.
          SetOrDelete(updated.mutable_target()->mutable_annotations(), path.substr(12),
                      in.target().annotations());
        } else {
          // This also covers fields that exist but may not be changed, such as "name" and
          // "created_at".
          return InvalidArgument(fmt::format("cannot update {} field on image {}", Quote(path),
                                             Quote(in.name())));
        }
      }
    }
    grpc::Status s = ValidateImage(updated);
    if (!s.ok()) return s;
    *updated.mutable_updated_at() = Now();
    *it = updated;
    *resp->mutable_image() = std::move(updated);
    return core_.state.Save();
  }

  // The stand-in collects no garbage, so a deletion is complete when it
  // answers, with or without `sync`.
  grpc::Status Delete(grpc::ServerContext* ctx, const images_v1::DeleteImageRequest* req,
                      Empty*) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.images.v1.Images/Delete", *req);
    if (!a.status.ok()) return a.status;
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    if (ns != nullptr) {
      auto it = std::find_if(ns->images.begin(), ns->images.end(),
                             [&](const auto& i) { return i.name() == req->name(); });
      if (it != ns->images.end()) {
        // A request may state which target it expects, and the image is deleted only if the
        // digests agree; size and media type are not compared. The lock held since the lookup
        // keeps the target from changing between this check and the erase.
        if (req->has_target() && req->target().digest() != it->target().digest()) {
          return FailedPrecondition(fmt::format("image {} has target {}", Quote(req->name()),
                                                it->target().digest()));
        }
        ns->images.erase(it);
        return core_.state.Save();
      }
    }
    return ImageNotFound(req->name());
  }

 private:
  Core& core_;
};

// Keeps leases as plain records: their labels are checked for validity on creation and otherwise
// stored and listed without being interpreted here.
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
    // TakeLeaseID can put another ID in place of the requested one, so a client has to go by the
    // ID in the response. It comes after the checks, so a refused request does not reach it, and
    // the duplicate check below uses the resulting ID.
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
    std::lock_guard lock(core_.state.mu);
    NamespaceState* ns = core_.state.Find(a.ns);
    if (ns != nullptr) {
      auto it = std::find_if(ns->leases.begin(), ns->leases.end(),
                             [&](const auto& l) { return l.id() == req->id(); });
      if (it != ns->leases.end()) {
        // Removes the lease record alone; images and blobs of the namespace stay as they are.
        ns->leases.erase(it);
        return core_.state.Save();
      }
    }
    return NotFound(fmt::format("lease {}", Quote(req->id())));
  }

  grpc::Status List(grpc::ServerContext* ctx, const leases_v1::ListRequest* req,
                    leases_v1::ListResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.leases.v1.Leases/List", *req);
    if (!a.status.ok()) return a.status;
    Filters filters;
    grpc::Status s = Filters::Parse(FilterTexts(req->filters()), &filters);
    if (!s.ok()) return s;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(a.ns);
    if (ns == nullptr) return grpc::Status::OK;
    for (const auto& l : ns->leases) {
      // Leases can be filtered by "id" and by label; other paths go to LabelField.
      auto get = [&](const std::vector<std::string>& p) -> std::optional<std::string> {
        if (p.size() == 1 && p[0] == "id") return l.id();
        return LabelField(p, l.labels());
      };
      if (filters.Match(get)) *resp->add_leases() = l;
    }
    return grpc::Status::OK;
  }

 private:
  Core& core_;
};

// Overrides Get alone. The other methods of the service keep the generated base's behaviour, which
// answers UNIMPLEMENTED.
class NamespacesService final : public namespaces_v1::Namespaces::Service {
 public:
  explicit NamespacesService(Core& core) : core_(core) {}

  // The namespace is named in the request; the header is not required.
  grpc::Status Get(grpc::ServerContext* ctx, const namespaces_v1::GetNamespaceRequest* req,
                   namespaces_v1::GetNamespaceResponse* resp) override {
    auto a = core_.gate.Enter(ctx, "/containerd.services.namespaces.v1.Namespaces/Get", *req,
                              CallGate::NamespaceRule::kIgnored);
    if (!a.status.ok()) return a.status;
    // The name comes from the request body rather than from the header, so it is validated here
    // before the lookup.
    grpc::Status v = ValidateIdentifier(req->name());
    if (!v.ok()) return v;
    std::lock_guard lock(core_.state.mu);
    const NamespaceState* ns = core_.state.Find(req->name());
    if (ns == nullptr) return NotFound(fmt::format("namespace {}", Quote(req->name())));
    // protoc appends the underscore to the accessor because `namespace` is a C++ keyword.
    resp->mutable_namespace_()->set_name(req->name());
    for (const auto& [k, v2] : ns->labels) (*resp->mutable_namespace_()->mutable_labels())[k] = v2;
    return grpc::Status::OK;
  }

 private:
  Core& core_;
};

}  // namespace

// The three factories return the gRPC base type, which lets the service classes stay local to this
// file. A service keeps a reference to core, so core has to outlive it.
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
