// ctrimg push: a stored image to a registry, with its progress drawn.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"
#include "transfer/registry/reference.h"

namespace ctrimg::cli {
namespace {

struct PushFlags {
  PlatformFlags platforms;
  ProgressFlags progress;
  RegistryFlags registry;
  std::string ref, dest;
};

void AddPush(CLI::App& app, PushFlags& f) {
  f.platforms.AddMany(app);
  f.progress.Add(app);
  f.registry.Add(app);
  app.add_option("REF", f.ref, "the stored image; short names are on docker.io")->required();
  app.add_option("DEST", f.dest, "where to push it (default: REF's own name); short names are on docker.io");
}

Result<void> RunPush(Context& ctx, PushFlags& f) {
  PushOptions opts;
  ASSIGN_OR_RETURN(PlatformChoice choice, f.platforms.Many(ctx));
  opts.platforms = std::move(choice.platforms);
  opts.all_platforms = choice.all;
  ASSIGN_OR_RETURN(opts.registry, f.registry.Build(ctx));
  const std::string ref = transfer::CompleteReference(f.ref);
  const std::string dest = f.dest.empty() ? ref : transfer::CompleteReference(f.dest);
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  const ProgressMode mode = f.progress.Mode(ctx);
  std::unique_ptr<ProgressView> view = ProgressFlags::View(ctx, mode, dest, "pushed", "sent");
  opts.observer = view.get();
  ASSIGN_OR_RETURN(std::string digest, im->Push(ref, dest, opts));
  if (ctx.interrupted()) return Ok();
  if (mode != ProgressMode::kJson) ctx.Out(dest + " " + digest + "\n");
  return Ok();
}

}  // namespace

Command PushCommand() {
  return MakeCommand<PushFlags>("push", "push a stored image to a registry", AddPush, RunPush);
}

}  // namespace ctrimg::cli
