// ctrimg df: what the namespace's images take, shared and unique, and the
// store's totals.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"
#include "cli/format.h"

namespace ctrimg::cli {
namespace {

struct DfFlags {
  OutputFlags output;
};

void AddDf(CLI::App& app, DfFlags& f) { f.output.AddFormat(app); }

Result<void> RunDf(Context& ctx, DfFlags& f) {
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  ASSIGN_OR_RETURN(DiskUsageReport du, im->DiskUsage());
  if (ctx.interrupted()) return Ok();
  ctx.Out(f.output.format() == OutputFormat::kJson ? DiskUsageJson(du) : DiskUsageTable(du));
  return Ok();
}

}  // namespace

Command DfCommand() {
  return MakeCommand<DfFlags>("df", "show the space that images take", AddDf, RunDf);
}

}  // namespace ctrimg::cli
