// ctrimg import: the images of an archive or an OCI layout into the daemon,
// offline, unpacked as a pull unpacks them.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/flags.h"

namespace ctrimg::cli {
namespace {

struct ImportFlags {
  PlatformFlags platforms;
  std::string name, snapshotter;
  // Kept as the negative so that the default, false, means unpack; RunImport turns it round for
  // the options.
  bool no_unpack = false;
  ProgressFlags progress;
  std::vector<std::string> source;  // one
};

void AddImport(CLI::App& app, ImportFlags& f) {
  f.platforms.AddMany(app);
  app.add_option("--name", f.name,
                 "the repository for images the archive names by a tag alone, or with a tag or "
                 "digest the name of its only image");
  app.add_flag("--no-unpack", f.no_unpack, "store the blobs only");
  app.add_option("--snapshotter", f.snapshotter, "the snapshotter to unpack into");
  f.progress.Add(app);
  app.add_option("FILE", f.source,
                 "an OCI layout directory, a tar archive (OCI or docker save, plain, gzip or zstd), "
                 "or - for standard input")
      ->required()
      ->expected(1);
}

Result<void> RunImport(Context& ctx, ImportFlags& f) {
  ImportOptions opts;
  ASSIGN_OR_RETURN(opts.platforms, f.platforms.Many(ctx));
  // The names import records pass the grammar of every other command; the
  // flag's are told before the archive is read.
  if (!f.name.empty()) {
    if (auto n = FullReference(ctx, f.name); !n.ok()) return ctx.Usage("--name: " + n.error().text());
  }
  opts.name = f.name;
  opts.snapshotter = {.unpack = !f.no_unpack, .name = f.snapshotter, .name_resolved = true};
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  const std::string& source = f.source.front();
  const ProgressMode mode = f.progress.Mode(ctx);
  std::unique_ptr<ProgressView> view =
      ProgressFlags::View(ctx, mode, source == "-" ? "standard input" : source, "imported");
  opts.observer = view.get();
  auto imported = source == "-" ? im->Import(fileno(ctx.in()), "standard input", opts)
                                : im->Import(source, opts);
  if (!imported.ok()) return imported.error();
  if (ctx.interrupted()) return Ok();
  if (mode == ProgressMode::kJson) return Ok();
  std::string out;
  for (const ImportedImage& i : *imported) out += i.Name + " " + i.Digest + "\n";
  ctx.Out(out);
  return Ok();
}

}  // namespace

Command ImportCommand() {
  return MakeCommand<ImportFlags>("import", "store and record the images of an archive", AddImport,
                                  RunImport);
}

}  // namespace ctrimg::cli
