// ctrimg push: a stored image to a registry, with its progress drawn.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"

namespace ctrimg::cli {
namespace {

struct PushFlags {
  PlatformFlags platforms;
  ProgressFlags progress;
  RegistryFlags registry;
  // An empty `dest` stands for REF's own name.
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
  // Before a password is asked for: a name that cannot be pushed needs none.
  ASSIGN_OR_RETURN(const std::string ref, FullReference(ctx, f.ref));
  // With no DEST, `ref` is used as it stands, already completed by the line above; a given DEST
  // goes through the same FullReference.
  ASSIGN_OR_RETURN(const std::string dest, f.dest.empty() ? Result<std::string>(ref) : FullReference(ctx, f.dest));
  PushOptions opts;
  ASSIGN_OR_RETURN(opts.platforms, f.platforms.Many(ctx));
  ASSIGN_OR_RETURN(opts.registry, f.registry.Build(ctx));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  const ProgressMode mode = f.progress.Mode(ctx);
  // The view is named after the destination, which may differ from the stored name. It has to
  // outlive the Push call, as `opts.observer` only points at it.
  std::unique_ptr<ProgressView> view = ProgressFlags::View(ctx, mode, dest, "pushed", "sent");
  opts.observer = view.get();
  ASSIGN_OR_RETURN(std::string digest, im->Push(ref, dest, opts));
  // An interrupted run prints no digest line, even when Push itself returned one.
  if (ctx.interrupted()) return Ok();
  // In JSON mode this plain line is held back, so it does not mix with the progress lines.
  if (mode != ProgressMode::kJson) ctx.Out(dest + " " + digest + "\n");
  return Ok();
}

}  // namespace

Command PushCommand() {
  return MakeCommand<PushFlags>("push", "push a stored image to a registry", AddPush, RunPush);
}

}  // namespace ctrimg::cli
