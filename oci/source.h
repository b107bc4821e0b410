// What reads an image, as two roles: resolving a name to its root
// descriptor, and opening streams over the blobs it names. A registry plays
// both; a local layout or an archive only opens blobs, its roots being
// known from its own index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/stream.h"
#include "oci/descriptor.h"

namespace ctrimg::transfer {

struct Resolved {
  std::string name;         // the reference exactly as passed in
  Descriptor descriptor;    // media type, digest and size of the root
};

// What names an image: resolves a reference to its root descriptor.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Resolves `ref` to its root descriptor. A stop request on `stop` ends
  // requests in flight.
  virtual Result<Resolved> Resolve(std::string_view ref, std::stop_token stop) = 0;
};

// What holds an image's blobs: opens streams for the descriptors of one
// image. Made empty for each transfer; safe for concurrent use by the
// transfer's tasks.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  // A stream over the content of `desc`; nothing is sent before the first
  // read. The stream's requests end when `stop` is requested.
  virtual std::unique_ptr<ReadSeeker> Open(const Descriptor& desc, std::stop_token stop) = 0;
  // The same for the copy of `rank` in a group that goes lowest first (the
  // layers of an image, the lowest being 0): a source that shares its
  // bandwidth among streams may favour the lower ones. By default, Open.
  virtual std::unique_ptr<ReadSeeker> OpenInTurn(const Descriptor& desc, std::stop_token stop, size_t rank) {
    (void)rank;
    return Open(desc, std::move(stop));
  }
  // Refuses a descriptor that does not fit what the source holds under its
  // digest (a size that is not the blob's), before anything is stored for
  // it: the store may hold the blob already, and would then check nothing.
  // By default every descriptor passes (a registry's bytes are checked as
  // they are committed).
  virtual Result<void> Check(const Descriptor& desc) {
    (void)desc;
    return Ok();
  }
};

// A source that plays both roles on one endpoint, as a registry does: its
// blobs can be opened only after a successful Resolve, from the host that
// resolved.
class Remote : public Resolver, public BlobSource {};

}  // namespace ctrimg::transfer
