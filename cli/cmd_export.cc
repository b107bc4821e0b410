// ctrimg export: stored images out as an archive that other hosts and tools
// load.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "base/quote.h"
#include "cli/command.h"
#include "cli/flags.h"

namespace ctrimg::cli {
namespace {

// Whether the archive written to `output` lands on standard output (open as
// `out_fd`): "-", or a name of the same file (/dev/stdout, /dev/fd/1).
bool IsStandardOutput(const std::string& output, int out_fd) {
  // "-" is settled before any stat, so it never means a file of that name; ./- reaches one.
  if (output == "-") return true;
  struct stat named {}, out {};
  // Device and inode together identify a file whatever it is called. With `-o a.tar > a.tar` the
  // shell has opened a.tar already, both stats agree and the result is true. A path that does not
  // exist yet fails stat, and an out_fd of -1 fails fstat; both give false.
  return ::stat(output.c_str(), &named) == 0 && ::fstat(out_fd, &out) == 0 && named.st_dev == out.st_dev &&
         named.st_ino == out.st_ino;
}

struct ExportFlags {
  // Empty means that -o was not given, which RunExport treats differently from an explicit "-".
  std::string output;
  std::string format = "oci";
  PlatformFlags platforms;
  ProgressFlags progress;
  std::vector<std::string> refs;
};

void AddExport(CLI::App& app, ExportFlags& f) {
  app.add_option("-o,--output", f.output, "the archive to write; - for standard output (the default when it is no terminal)");
  app.add_option("--format", f.format, "oci (an OCI layout) or docker (what docker save writes)")
      ->check(CLI::IsMember({"oci", "docker"}))
      ->capture_default_str();
  f.platforms.AddMany(app);
  f.progress.Add(app);
  app.add_option("REF", f.refs, "the images; short names are on docker.io")->required()->expected(1, 1 << 20);
}

Result<void> RunExport(Context& ctx, ExportFlags& f) {
  ExportOptions opts;
  ASSIGN_OR_RETURN(opts.platforms, f.platforms.Many(ctx));
  // The IsMember check in AddExport lets only two names through, so whatever is not "docker" here
  // is "oci".
  opts.format = f.format == "docker" ? ArchiveFormat::kDocker : ArchiveFormat::kOci;
  if (opts.platforms.all && opts.format == ArchiveFormat::kDocker) {
    return ctx.Usage("--all-platforms needs --format oci: a docker archive holds one platform of each image");
  }
  std::string output = f.output;
  const int out_fd = fileno(ctx.out());
  if (output.empty()) {
    // Only the unset output is refused on a terminal; an explicit "-" skips this block and is
    // written there.
    if (out_fd >= 0 && isatty(out_fd) == 1) {
      return ctx.Usage("refusing to write an archive to a terminal: give -o FILE, or -o - to mean it");
    }
    output = "-";
  }
  // fileno gives -1 for a stream without a descriptor, such as a memory stream. A named file can
  // still be written then, so only "-" fails.
  if (output == "-" && out_fd < 0) return Errorf("standard output has no file descriptor to write an archive to");
  // Checked before the connect, so a directory is a usage error even with no daemon running. A
  // path that does not exist passes, since its stat fails.
  if (struct stat st {}; output != "-" && ::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return ctx.Usage("-o: " + Quote(output) + " is a directory");
  }
  ASSIGN_OR_RETURN(const std::vector<std::string> refs, FullReferences(ctx, f.refs));
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  // The archive keeps standard output to itself: JSON lines go to standard
  // error then.
  std::FILE* events = IsStandardOutput(output, out_fd) ? ctx.err() : ctx.out();
  std::unique_ptr<ProgressView> view = ProgressFlags::View(
      ctx, f.progress.Mode(ctx), output == "-" ? "standard output" : output, "exported", "written", events);
  // The observer is a bare pointer into `view`, which therefore has to stay alive until Export
  // returns.
  opts.observer = view.get();
  if (output == "-") {
    // The archive goes to the descriptor, past the stream's buffer; text still held there would
    // otherwise land after or inside the archive.
    std::fflush(ctx.out());
    return im->Export(refs, out_fd, "standard output", opts);
  }
  return im->Export(refs, output, opts);
}

}  // namespace

Command ExportCommand() {
  return MakeCommand<ExportFlags>("export", "write stored images to an archive", AddExport, RunExport);
}

}  // namespace ctrimg::cli
