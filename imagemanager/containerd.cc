/*
 * Lists, pins, unpins and removes the images of one namespace through requests to the daemon. The
 * operations share one connection and one request context, whose stop signal is set by Stop and by
 * the closing of the connection. A pin is a lease whose label holds the image name: Pin creates
 * one, Unpin deletes those that match, and a listing joins image names against the labels of the
 * leases. No pin state is kept in memory, so what counts is what the daemon answers at that
 * moment.
 */
#include "imagemanager/containerd.h"

#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "daemon/call.h"
#include "daemon/client.h"
#include "base/secure_random.h"
#include "daemon/image_listing.h"
#include "daemon/image_records.h"
#include "daemon/lease.h"
#include "imagemanager/prune_announcement.h"

namespace ctrimg {

using ImagesStub = images_v1::Images::StubInterface;
using LeasesStub = leases_v1::Leases::StubInterface;

Containerd::Containerd(std::unique_ptr<Client> c, std::string ns)
    : client(std::move(c)), ctx{std::move(ns), "", {}} {
  ctx.stop = stop_.get_token();
  // The callback uses stop_ through this. closeStops_ is declared after stop_ and client and so is
  // destroyed first, which unregisters the callback while both still exist; keep that order in the
  // class.
  closeStops_.emplace(client->ClosingToken(), [this] { stop_.request_stop(); });
}

// Defined here because the header only declares Client, and unique_ptr needs the complete type to
// delete it.
Containerd::~Containerd() = default;

Result<std::unique_ptr<Containerd>> NewImageManager(std::string_view socketPath,
                                                    std::string_view ns) {
  auto c = Client::Dial(socketPath);
  if (!c.ok()) return Wrapf(c.error(), "failed to connect to containerd at {}", socketPath);
  // The constructor is private and open to this function as a friend; make_unique could not call
  // it.
  return std::unique_ptr<Containerd>(new Containerd(std::move(c).value(), std::string(ns)));
}

Result<ImagesAndPins> ListImagesAndPins(const Client& client, const RequestContext& ctx) {
  // Images are read before pins, so an image pinned between the two requests already shows as
  // pinned.
  auto images = CallDaemon(client, ctx, &DaemonServices::images, &ImagesStub::List,
                           images_v1::ListImagesRequest());
  if (!images.ok()) return Wrapf(images.error(), "failed to list images");
  ASSIGN_OR_RETURN(auto pinned, ListPinnedNames(client, ctx));
  return ImagesAndPins{std::move(images).value(), std::move(pinned)};
}

Result<std::unordered_set<std::string>> ListPinnedNames(const DaemonConnection& d,
                                                        const RequestContext& rc) {
  auto leases = CallDaemon(d, rc, &DaemonServices::leases, &LeasesStub::List, leases_v1::ListRequest());
  if (!leases.ok()) return Wrapf(leases.error(), "failed to list leases");
  // A set, because several leases may pin one image. Leases without the label serve other ends and
  // are passed over.
  std::unordered_set<std::string> pinned;
  for (const auto& l : leases->leases()) {
    if (auto it = l.labels().find(kPinLabel); it != l.labels().end()) pinned.insert(it->second);
  }
  return pinned;
}

Result<std::vector<Image>> Containerd::List() {
  ASSIGN_OR_RETURN(ImagesAndPins listing, ListImagesAndPins(*client, ctx));
  const auto& images = listing.images;
  const auto& pinned = listing.pinned;
  std::vector<Image> out;
  out.reserve(images.images_size());
  for (const auto& img : images.images()) {
    out.push_back(Image{img.name(), pinned.contains(img.name())});
  }
  return out;
}

Result<void> Containerd::Pin(std::string_view imageRef) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The random part keeps two pins made in the same nanosecond apart. An earlier pin of the image
  // is not looked for, so pinning twice leaves two leases.
  const std::string leaseID = fmt::format("pin-{}-{}", generateID(), static_cast<int64_t>(now));

  // Runs twice: first so that no lease is made for a missing image, then again under the lease,
  // because the image may have gone in between.
  auto getImage = [&]() -> Result<void> {
    images_v1::GetImageRequest get;
    get.set_name(std::string(imageRef));
    if (auto r = CallDaemon(*client, ctx, &DaemonServices::images, &ImagesStub::Get, get); !r.ok()) {
      return Wrapf(r.error(), "failed to get image {}", imageRef);
    }
    return Ok();
  };
  RETURN_IF_ERROR(getImage());
  leases_v1::CreateRequest create;
  create.set_id(leaseID);
  (*create.mutable_labels())[kPinLabel] = std::string(imageRef);
  if (auto r = CallDaemon(*client, ctx, &DaemonServices::leases, &LeasesStub::Create, create);
      !r.ok()) {
    return Wrapf(r.error(), "failed to create lease");
  }
  // A prune that read the pins before this lease existed may be removing
  // the image right now; once none is, whether the image is there decides.
  Result<void> kept = AwaitPrunesOf(*client, ctx, imageRef);
  if (kept.ok()) kept = getImage();
  // From here a failure must not leave the lease behind, or the image would count as pinned
  // although Pin failed. The caller gets the first error, not the outcome of this cleanup.
  if (!kept.ok()) DeleteTemporaryLease(*client, ctx, leaseID);
  return kept;
}

Result<void> Containerd::Unpin(std::string_view imageRef) {
  auto leases = CallDaemon(*client, ctx, &DaemonServices::leases, &LeasesStub::List,
                      leases_v1::ListRequest());
  if (!leases.ok()) return Wrapf(leases.error(), "failed to list leases");
  bool deleted = false;
  for (const auto& l : leases->leases()) {
    auto it = l.labels().find(kPinLabel);
    // The label must equal imageRef exactly; another spelling of the same reference does not
    // match.
    if (it == l.labels().end() || it->second != imageRef) continue;
    leases_v1::DeleteRequest del;
    del.set_id(l.id());
    // Does not wait for the daemon's garbage collection, unlike Remove, which sets sync to have
    // the content collected before the answer.
    del.set_sync(false);
    if (auto r = CallDaemon(*client, ctx, &DaemonServices::leases, &LeasesStub::Delete, del);
        !r.ok()) {
      // Leases deleted so far stay deleted, so a repeated call has only the remaining ones to
      // handle.
      return Wrapf(r.error(), "failed to delete lease {}", l.id());
    }
    deleted = true;
  }
  if (!deleted) return Errorf("no lease found for image {}", imageRef);
  return Ok();
}

Result<void> Containerd::Remove(std::string_view imageRef) {
  // The lookup's error goes back unwrapped. An image that vanishes after it is reported by the
  // delete below instead.
  if (auto r = GetImageRecord(*client, ctx, imageRef); !r.ok()) return r.error();
  images_v1::DeleteImageRequest del;
  del.set_name(std::string(imageRef));
  del.set_sync(true);
  if (auto r = CallDaemon(*client, ctx, &DaemonServices::images, &ImagesStub::Delete, del); !r.ok()) {
    return Wrapf(r.error(), "failed to delete image {}", imageRef);
  }
  return Ok();
}

Result<void> Containerd::Close() { return client->Close(); }

// A stop source cannot be reset, so ctx stays stopped for later operations too; a second call
// changes nothing.
void Containerd::Stop() { stop_.request_stop(); }

std::string Containerd::generateID() {
  unsigned char b[16];
  SecureRandomBytes(b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char c : b) {
    // High half first: byte 0x3f gives "3", then "f". The bytes must be unsigned, or values from
    // 0x80 could shift to a negative index.
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

}  // namespace ctrimg
