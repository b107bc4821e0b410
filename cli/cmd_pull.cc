// ctrimg pull: an image from its registry into the daemon, unpacked, with
// its progress drawn.
#include <filesystem>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"
#include "policy/policy.h"

namespace ctrimg::cli {
namespace {

// Where skopeo and podman read the host's signature policy.
constexpr char kDefaultPolicyPath[] = "/etc/containers/policy.json";

struct PullFlags {
  PlatformFlags platform;
  std::string snapshotter;
  bool all_platforms = false, no_unpack = false;
  std::string policy;
  bool insecure_policy = false;
  ProgressFlags progress;
  RegistryFlags registry;
  std::vector<std::string> ref;  // one: see AddRef
};

void AddPull(CLI::App& app, PullFlags& f) {
  f.platform.AddOne(app, "OS/ARCH[/VARIANT] to pull instead of the host's");
  app.add_flag("--all-platforms", f.all_platforms,
               "store every platform of an index (the host's, or --platform's, is unpacked)");
  app.add_flag("--no-unpack", f.no_unpack, "store the blobs only");
  app.add_option("--snapshotter", f.snapshotter, "the snapshotter to unpack into");
  CLI::Option* policy = app.add_option(
      "--policy", f.policy,
      std::string("the signature policy (default ") + kDefaultPolicyPath + " when it exists)");
  app.add_flag("--insecure-policy", f.insecure_policy, "pull without checking the signature policy")
      ->excludes(policy);
  f.progress.Add(app);
  f.registry.Add(app);
  f.registry.AddMaxConnections(app);
  AddRef(app, f.ref, "the image; short names are on docker.io");
}

Result<void> RunPull(Context& ctx, PullFlags& f) {
  ASSIGN_OR_RETURN(const std::string ref, FullReference(ctx, f.ref.front()));
  PullOptions opts;
  ASSIGN_OR_RETURN(const std::optional<transfer::Platform> platform, f.platform.One(ctx));
  if (platform) opts.platforms.preferred = {*platform};
  opts.platforms.all = f.all_platforms;
  ASSIGN_OR_RETURN(opts.registry, f.registry.Build(ctx));
  opts.snapshotter = {.unpack = !f.no_unpack, .name = f.snapshotter, .name_resolved = true};
  if (f.insecure_policy) {
    ctx.Err("ctrimg: warning: --insecure-policy: the image's signatures are not checked\n");
  } else {
    const std::string path = !f.policy.empty() ? f.policy : kDefaultPolicyPath;
    // With no policy named, a host without the file has no policy.
    if (!f.policy.empty() || std::filesystem::exists(path)) {
      ASSIGN_OR_RETURN(transfer::policy::Policy policy, transfer::policy::LoadPolicy(path));
      opts.policy = std::make_shared<const transfer::policy::Policy>(std::move(policy));
    }
  }
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  const ProgressMode mode = f.progress.Mode(ctx);
  std::unique_ptr<ProgressView> view = ProgressFlags::View(ctx, mode, ref);
  opts.observer = view.get();
  RETURN_IF_ERROR(im->Pull(ref, opts));
  // A pull that ended as the stop came claims nothing.
  if (ctx.interrupted()) return Ok();
  // The JSON lines are all that standard output holds in that mode; their
  // "done" line names the digest.
  if (mode != ProgressMode::kJson) ctx.Out(ref + " " + view->digest() + "\n");
  return Ok();
}

}  // namespace

Command PullCommand() {
  return MakeCommand<PullFlags>("pull", "pull an image, unpacked, and record it", AddPull, RunPull);
}

}  // namespace ctrimg::cli
