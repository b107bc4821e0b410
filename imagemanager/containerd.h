// The image manager: the daemon-backed object that pulls, lists, pins,
// unpins and removes the images of one namespace.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/request_context.h"
#include "imagemanager/client.h"

namespace ctrimg {

// One entry of a listing.
struct Image {
  std::string Name;
  bool Pinned = false;
  bool operator==(const Image&) const = default;
};

// The label that names the image a pin lease holds.
inline constexpr char kPinLabel[] = "containerd.io/gc.ref.content.image";

class Containerd {
 public:
  // Every image of the namespace, in the daemon's order, each with whether a
  // pin lease names it. Exactly two requests per call. Fails with
  // "failed to list images: %w" or "failed to list leases: %w".
  Result<std::vector<Image>> List();
  // Creates a pin lease ("pin-" ID "-" nanoseconds, the pin label alone) for
  // an image that exists. Fails with "failed to get image %s: %w" (nothing
  // created) or "failed to create lease: %w".
  Result<void> Pin(std::string_view imageRef);
  // Deletes every pin lease that names imageRef. Fails with
  // "failed to list leases: %w", "failed to delete lease %s: %w" (at the
  // first failed delete; earlier ones stay deleted) or, when none names it,
  // "no lease found for image %s" (no cause).
  Result<void> Unpin(std::string_view imageRef);
  // Deletes the image, synchronously. Fails with "image %s not found" (no
  // cause, not of the not-found class), "failed to get image %s: %w" or
  // "failed to delete image %s: %w".
  Result<void> Remove(std::string_view imageRef);
  // Brings the image into the namespace, unpacked, and records it under
  // imageRef. Every failure reads "failed to pull image REF: CAUSE".
  Result<void> Pull(std::string_view imageRef);
  // Closes the connection; later requests fail with the cancelled class.
  Result<void> Close();

 private:
  friend Result<std::unique_ptr<Containerd>> NewImageManager(std::string_view socketPath,
                                                             std::string_view ns);
  Containerd(std::unique_ptr<Client> c, std::string ns);

  // 32 lower-case hexadecimal digits from 16 secure random bytes.
  static std::string generateID();

  std::unique_ptr<Client> client;
  // The namespace; no deadline, and stopped only by Close.
  RequestContext ctx;
};

// Connects to the daemon at socketPath (blocking, at most 10 seconds) and
// binds the request context to namespace `ns`. Sends no request, and takes
// any namespace: one the daemon does not know, or that cannot be sent, makes
// the requests fail instead. Fails with
// "failed to connect to containerd at PATH: CAUSE" (Client::Dial's error).
Result<std::unique_ptr<Containerd>> NewImageManager(std::string_view socketPath,
                                                    std::string_view ns);

}  // namespace ctrimg
