// ctrimg prune: removes the images that nothing needs: not pinned, named by
// no container, and (without --all) recorded under a bare digest.
#include <unistd.h>

#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/command.h"
#include "cli/flags.h"
#include "cli/format.h"

namespace ctrimg::cli {
namespace {

struct PruneFlags {
  // `dry_run` and `force` each do away with the question, and with it the need for a terminal on
  // standard input.
  bool all = false, dry_run = false, force = false;
  std::string until;
};

void AddPrune(CLI::App& app, PruneFlags& f) {
  app.add_flag("--all", f.all, "every unpinned image that no container uses, not only bare digests");
  app.add_option("--until", f.until, "only images not updated for this long (24h, 90m, 7d)");
  app.add_flag("--dry-run", f.dry_run, "list what would be removed, and remove nothing");
  app.add_flag("-f,--force", f.force, "do not ask for confirmation");
}

bool IsTerminal(std::FILE* f) {
  // A null stream, or one without a descriptor, counts as no terminal.
  const int fd = f != nullptr ? ::fileno(f) : -1;
  return fd >= 0 && ::isatty(fd) == 1;
}

// One question on the terminal; only "y" or "yes" agrees.
bool Confirm(Context& ctx, const std::vector<std::string>& names) {
  std::string q = fmt::format("This removes {} image{}:\n", names.size(), names.size() == 1 ? "" : "s");
  for (const auto& n : names) q += "  " + n + "\n";
  // The question goes to standard error, so that standard output holds only the result.
  ctx.Err(q + "Continue? [y/N] ");
  char line[64] = {};
  // End of input or a failed read counts as a no.
  if (std::fgets(line, sizeof(line), ctx.in()) == nullptr) return false;
  std::string answer(line);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  // The match is exact once the line ending is gone: "y\r\n" becomes "y" and agrees, while " y",
  // "YES" and an empty line do not.
  return answer == "y" || answer == "Y" || answer == "yes";
}

Result<void> RunPrune(Context& ctx, PruneFlags& f) {
  PruneOptions opts;
  opts.all = f.all;
  opts.dry_run = f.dry_run;
  if (!f.until.empty()) {
    opts.until = ParseDuration(f.until);
    // An empty result here can only mean text that did not parse, since a missing --until skips
    // the block.
    if (!opts.until) {
      return ctx.Usage(fmt::format("--until: {} is not a duration such as 24h, 90m or 7d",
                                   JsonText(f.until)));
    }
  }
  // Without a terminal nobody could answer, so the run stops here, before it connects, instead of
  // reading a reply from a pipe.
  if (!f.dry_run && !f.force) {
    if (!IsTerminal(ctx.in())) {
      return ctx.Usage("standard input is not a terminal to confirm on: use -f to remove without asking");
    }
    // The callback holds `ctx` by reference, so it must not outlive this run; Prune calls it
    // through `opts`.
    opts.confirm = [&ctx](const std::vector<std::string>& names) { return Confirm(ctx, names); };
  }
  ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
  ASSIGN_OR_RETURN(PruneResult r, im->Prune(opts));
  if (ctx.global().debug) {
    for (const auto& [name, why] : r.Kept) ctx.Err(fmt::format("debug: kept {}: {}\n", name, why));
    for (const auto& ref : r.AbortedIngests) ctx.Err(fmt::format("debug: aborted ingest {}\n", JsonText(ref)));
  }
  // Declining is no failure: the run gives Ok, with a note on standard error.
  if (!r.Confirmed) {
    ctx.Err("nothing removed\n");
    return Ok();
  }
  std::string out;
  for (const auto& name : r.Removed) out += name + "\n";
  // A dry run prints the names alone, without the "freed" line.
  if (f.dry_run) {
    ctx.Out(out);
    return Ok();
  }
  out += fmt::format("freed {}\n", HumanBytes(r.Freed));
  ctx.Out(out);
  // Failures come after the names that were removed, so a partial success is still shown. Each is
  // printed here, and ErrReported then sets exit status 1 without printing again.
  for (const auto& [name, err] : r.Failed) ctx.Report(err);
  if (!r.Failed.empty()) return ErrReported();
  return Ok();
}

}  // namespace

Command PruneCommand() {
  return MakeCommand<PruneFlags>("prune", "remove images that nothing needs", AddPrune, RunPrune);
}

}  // namespace ctrimg::cli
