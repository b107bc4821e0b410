// ctrimg tag: more names for a stored image.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"

namespace ctrimg::cli {
namespace {

struct TagFlags {
  std::vector<std::string> names;  // SRC, then one or more DST
};

void AddTag(CLI::App& app, TagFlags& f) {
  app.add_option("SRC DST", f.names, "the image, then each new name; short names are on docker.io")
      ->required()
      ->expected(2, 1 << 20);
}

Result<void> RunTag(Context& ctx, TagFlags& f) {
  ASSIGN_OR_RETURN(const std::vector<std::string> names, FullReferences(ctx, f.names));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  const std::string& src = names.front();
  bool failed = false;
  for (size_t i = 1; i < names.size() && !ctx.interrupted(); ++i) {
    const std::string& dst = names[i];
    auto replaced = im->Tag(src, dst);
    if (!replaced.ok()) {
      ctx.Report(replaced.error());
      failed = true;
      continue;
    }
    // Standard output names what was recorded; what it cost goes beside.
    if (*replaced) ctx.Err("replaced the earlier record of " + dst + "\n");
    ctx.Out(dst + "\n");
  }
  if (failed) return ErrReported();
  return Ok();
}

}  // namespace

Command TagCommand() {
  return MakeCommand<TagFlags>("tag", "give a stored image more names", AddTag, RunTag);
}

}  // namespace ctrimg::cli
