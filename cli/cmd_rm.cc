// ctrimg rm: removes images, each name tried whatever befell the others.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"

namespace ctrimg::cli {
namespace {

struct RmFlags {
  std::vector<std::string> refs;
};

void AddRm(CLI::App& app, RmFlags& f) {
  app.add_option("REF", f.refs, "the images")->required()->expected(1, 1 << 20);
}

Result<void> RunRm(Context& ctx, RmFlags& f) {
  // All names are completed before the first removal, so an error here ends the run with nothing
  // removed.
  ASSIGN_OR_RETURN(const std::vector<std::string> refs, FullReferences(ctx, f.refs));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  bool failed = false;
  for (const std::string& ref : refs) {
    // Names not yet tried are left alone, but a failure met earlier still counts below.
    if (ctx.interrupted()) break;
    if (Result<void> r = im->Remove(ref); !r.ok()) {
      ctx.Report(r.error());
      failed = true;
    } else {
      ctx.Out(ref + "\n");
    }
  }
  // Each failure was printed in the loop, so this sets exit status 1 and adds no text.
  if (failed) return ErrReported();
  return Ok();
}

}  // namespace

Command RmCommand() {
  return MakeCommand<RmFlags>("rm", "remove images", AddRm, RunRm);
}

}  // namespace ctrimg::cli
