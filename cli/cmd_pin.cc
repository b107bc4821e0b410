// ctrimg pin and ctrimg unpin: the lease that keeps an image from the
// daemon's garbage collection.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"
#include "transfer/registry/reference.h"

namespace ctrimg::cli {
namespace {

struct PinFlags {
  std::vector<std::string> ref;  // one: see AddRef
};

void AddPin(CLI::App& app, PinFlags& f) { AddRef(app, f.ref, "the image"); }

Result<void> RunPin(Context& ctx, PinFlags& f) {
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  return im->Pin(transfer::CompleteReference(f.ref.front()));
}

Result<void> RunUnpin(Context& ctx, PinFlags& f) {
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  return im->Unpin(transfer::CompleteReference(f.ref.front()));
}

}  // namespace

Command PinCommand() {
  return MakeCommand<PinFlags>("pin", "pin an image with a lease", AddPin, RunPin);
}

Command UnpinCommand() {
  return MakeCommand<PinFlags>("unpin", "delete the pin leases of an image", AddPin, RunUnpin);
}

}  // namespace ctrimg::cli
