#include "cli/run_cli.h"

#include <exception>
#include <filesystem>
#include <sstream>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/log.h"
#include "base/version.h"
#include "base/quote.h"

namespace ctrimg::cli {
namespace {

constexpr char kDefaultAddress[] = "/run/containerd/containerd.sock";
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void Write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

int PrintUsage(const CliIo& io, const std::string& what, const std::string& command) {
  Write(io.err, "ctrimg: " + what + "\nRun '" + command + " --help' for usage.\n");
  return kUsage;
}

// The logger's threshold lowered for one run and put back after it, so that
// runs in one process do not inherit each other's --debug.
class DebugLines {
 public:
  explicit DebugLines(bool on) : before_(Log().level()), on_(on) {
    if (on_) Log().set_level(spdlog::level::debug);
  }
  ~DebugLines() {
    if (on_) Log().set_level(before_);
  }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

 private:
  const spdlog::level::level_enum before_;
  const bool on_;
};

int Status(const Result<void>& r, Context& ctx, const CliIo& io) {
  ctx.Detach();
  // After a stop, whatever the command reports is the stop's doing.
  if (ctx.interrupted()) return io.interrupts->Leave();
  if (r.ok()) return 0;
  if (const UsageError* u = AsUsage(r.error())) return PrintUsage(io, u->text, u->command);
  if (!is(r.error(), ErrReported())) ctx.Report(r.error());
  return kFailed;
}

int Run(const std::vector<std::string>& args, const CliIo& io) {
  GlobalFlags global{.address = kDefaultAddress, .ns = "default"};
  CLI::App app{"Pull, push, import, export, list, tag, inspect, pin, unpin and remove the container "
               "images of a namespace of the local containerd daemon, show the space they take and "
               "prune those that nothing needs.",
               "ctrimg"};
  app.set_version_flag("--version", std::string("ctrimg ") + kVersion);
  app.require_subcommand(1);
  // The global options may also follow the command: ctrimg pull -n build alpine.
  app.fallthrough();
  app.add_option("-a,--address", global.address, "the daemon's socket")
      ->envname("CONTAINERD_ADDRESS")
      ->capture_default_str();
  app.add_option("-n,--namespace", global.ns, "the containerd namespace")
      ->envname("CONTAINERD_NAMESPACE")
      ->capture_default_str();
  app.add_flag("--debug", global.debug, "write debug log lines");

  std::vector<Command> commands = Commands();
  std::vector<CLI::App*> subs;
  for (Command& c : commands) {
    CLI::App* sub = app.add_subcommand(c.name, c.summary);
    for (const std::string& alias : c.aliases) sub->alias(alias);
    c.add(*sub);
    subs.push_back(sub);
  }
  auto chosen = [&]() -> size_t {
    for (size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->parsed()) return i;
    }
    return subs.size();
  };

  try {
    // CLI11 takes the words last first.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::Success& e) {
    std::ostringstream out, err;
    const int status = app.exit(e, out, err);
    Write(io.out, out.str());
    Write(io.err, err.str());
    return status;
  } catch (const CLI::ParseError& e) {
    const size_t i = chosen();
    const std::string command = i < subs.size() ? "ctrimg " + subs[i]->get_name() : "ctrimg";
    // A word that names no command is left over: say so rather than that a
    // command is missing.
    if (i == subs.size() && !app.remaining().empty()) {
      return PrintUsage(io, "unknown command \"" + app.remaining().front() + "\"", command);
    }
    return PrintUsage(io, e.what(), command);
  }

  const size_t i = chosen();
  // The library dials absolute paths only; people name a socket from where
  // they stand.
  if (!global.address.empty() && global.address.front() != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      Write(io.err, "ctrimg: -a " + Quote(global.address) + ": the working directory: " + ec.message() + "\n");
      return kFailed;
    }
    global.address = (cwd / global.address).string();
  }
  DebugLines debug(global.debug);
  Context ctx(io, global, "ctrimg " + subs[i]->get_name());
  const Result<void> r = commands[i].run(ctx);
  return Status(r, ctx, io);
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const CliIo& io) {
  try {
    return Run(args, io);
  } catch (const std::exception& e) {
    Write(io.err, std::string("ctrimg: ") + e.what() + "\n");
    return kFailed;
  }
}

}  // namespace ctrimg::cli
