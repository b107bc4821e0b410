// What reads an image: a source resolves a name to its root descriptor and
// opens streams over the blobs it names. A registry is one source; a local
// layout, an archive and the daemon's own store are others.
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

// One transfer's source: resolves the transfer's reference, then opens
// streams for the descriptors of that image (for a registry, on the same
// endpoint). Made empty for each transfer; safe for concurrent use by the
// transfer's tasks.
class Remote {
 public:
  virtual ~Remote() = default;
  // Resolves `ref` to its root descriptor. A stop request on `stop` ends
  // requests in flight.
  virtual Result<Resolved> Resolve(std::string_view ref, std::stop_token stop) = 0;
  // A stream over the content of `desc`; nothing is sent before the first
  // read. Valid only after a successful Resolve. The stream's requests end
  // when `stop` is requested.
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

}  // namespace ctrimg::transfer
