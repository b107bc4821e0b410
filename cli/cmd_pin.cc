// ctrimg pin and ctrimg unpin: the lease that keeps an image from the
// daemon's garbage collection.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"

namespace ctrimg::cli {
namespace {

struct PinFlags {
  std::vector<std::string> ref;  // one: see AddRef
};

void AddPin(CLI::App& app, PinFlags& f) { AddRef(app, f.ref, "the image"); }

Result<void> RunPin(Context& ctx, PinFlags& f) {
  ASSIGN_OR_RETURN(const std::string ref, FullReference(ctx, f.ref.front()));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  return im->Pin(ref);
}

Result<void> RunUnpin(Context& ctx, PinFlags& f) {
  ASSIGN_OR_RETURN(const std::string ref, FullReference(ctx, f.ref.front()));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  return im->Unpin(ref);
}

}  // namespace

Command PinCommand() {
  return MakeCommand<PinFlags>("pin", "pin an image with a lease", AddPin, RunPin);
}

Command UnpinCommand() {
  return MakeCommand<PinFlags>("unpin", "delete the pin leases of an image", AddPin, RunUnpin);
}

}  // namespace ctrimg::cli
