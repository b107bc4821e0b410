// ctrimg images (ls): the images of the namespace, for people or scripts.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"
#include "cli/format.h"

namespace ctrimg::cli {
namespace {

struct ImagesFlags {
  OutputFlags output;
};

void AddImages(CLI::App& app, ImagesFlags& f) { f.output.Add(app); }

Result<void> RunImages(Context& ctx, ImagesFlags& f) {
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  ASSIGN_OR_RETURN(std::vector<ImageDetails> list, im->ListDetails());
  // A listing that ended as the stop came prints nothing, since the exit status is 130 whatever it
  // holds.
  if (ctx.interrupted()) return Ok();
  std::string out;
  // kNames comes from --quiet, which wins over --format. It builds one bare name per line for
  // scripts, so an empty list writes no bytes at all.
  switch (f.output.format()) {
    case OutputFormat::kNames:
      for (const ImageDetails& i : list) out += i.Name + "\n";
      break;
    case OutputFormat::kJson:
      out = ImagesJson(list);
      break;
    case OutputFormat::kTable:
      out = ImagesTable(list);
      break;
  }
  ctx.Out(out);
  return Ok();
}

}  // namespace

Command ImagesCommand() {
  Command c = MakeCommand<ImagesFlags>("images", "list the images", AddImages, RunImages);
  // `ctrimg ls` runs this same entry, with the same flags.
  c.aliases = {"ls"};
  return c;
}

}  // namespace ctrimg::cli
