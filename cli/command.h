// The commands of `ctrimg` and what they run with.
//
// A command is an entry of the table in cli/commands.cc, made by a function
// of its own file cli/cmd_NAME.cc. Adding one:
//
//   // cli/cmd_tag.cc
//   namespace {
//   struct TagFlags {
//     std::string source, target;
//   };
//   void AddTag(CLI::App& app, TagFlags& f) {
//     app.add_option("SOURCE", f.source, "the image")->required();
//     app.add_option("TARGET", f.target, "the new name")->required();
//   }
//   Result<void> RunTag(Context& ctx, TagFlags& f) {
//     ASSIGN_OR_RETURN(Containerd * im, ctx.ImageManager());
//     return im->Tag(transfer::CompleteReference(f.source), ...);
//   }
//   }  // namespace
//   Command TagCommand() {
//     return MakeCommand<TagFlags>("tag", "give an image another name", AddTag, RunTag);
//   }
//
// then declare `Command TagCommand();` and put `TagCommand()` in the table,
// both in cli/commands.cc, and add cmd_tag.cc to cli/CMakeLists.txt. Flags
// that other commands share come from the groups of cli/flags.h.
//
// What a run gives decides the exit status: Ok is 0; an error is 1 and is
// printed once as "ctrimg: TEXT"; Usage(...) is 2, printed with the hint
// "Run 'ctrimg NAME --help' for usage."; after an interruption the status
// is 130 whatever the run gave.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "cli/interrupt.h"
#include "imagemanager/containerd.h"

namespace CLI {
class App;
}  // namespace CLI

namespace ctrimg::cli {

// Connects to the daemon's socket for the namespace; NewImageManager is the
// real one.
using ImageManagerFactory =
    std::function<Result<std::unique_ptr<Containerd>>(std::string_view socket, std::string_view ns)>;

// Where a run of the command line reads and writes, and what connects and
// interrupts it. None of it is owned.
struct CliIo {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Null: nothing interrupts the run.
  InterruptHooks* interrupts = nullptr;
  // Empty: NewImageManager.
  ImageManagerFactory connect;
};

// The options every command takes, before or after its name.
struct GlobalFlags {
  std::string address;    // the daemon's socket
  std::string ns;         // the containerd namespace
  bool debug = false;     // debug log lines on
};

// The payload of a usage error: the complaint, and the command whose help
// the hint names ("ctrimg pull").
struct UsageError {
  std::string text;
  std::string command;
};

// The error of a usage mistake of `command` ("ctrimg pull"): exit status 2.
Error Usage(std::string text, std::string command);

// The usage error of `e`'s chain, or null.
const UsageError* AsUsage(const Error& e);

// A failure that the command has already written to standard error (each
// of several, say): exit status 1 with nothing more written.
const Error& ErrReported();

// What one run of a command has: its streams, the global options, the
// image manager and the interruption.
class Context {
 public:
  Context(const CliIo& io, GlobalFlags global, std::string command);
  // Takes the stop back from the interruption before the image manager goes.
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  std::FILE* in() const { return io_.in; }
  std::FILE* out() const { return io_.out; }
  std::FILE* err() const { return io_.err; }
  // Whether standard error is a terminal (never for a memory stream).
  bool err_is_tty() const;
  const GlobalFlags& global() const { return global_; }
  // The command as its hint names it: "ctrimg pull".
  const std::string& command() const { return command_; }

  // The image manager of the global address and namespace, connected on the
  // first call (the factory's error then, and at every later call); an
  // interruption stops its work in flight from then on.
  Result<Containerd*> ImageManager();
  // Whether an interruption came; a command that loops over several pieces
  // of work stops starting new ones.
  bool interrupted() const;

  // A usage error of this command.
  Error Usage(std::string text) const { return cli::Usage(std::move(text), command_); }
  // Writes `s` to standard output or standard error, flushed.
  void Out(std::string_view s) const;
  void Err(std::string_view s) const;
  // Writes the failure as "ctrimg: TEXT" to standard error, for a command
  // that goes on after it (and gives ErrReported() in the end). A failed
  // connect to a socket path that does not exist adds the line "ctrimg:
  // hint: there is no socket at PATH; -a SOCKET or CONTAINERD_ADDRESS names
  // another".
  void Report(const Error& e) const;

  // Takes the stop back from the interruption; what the run gives from now
  // on is its own.
  void Detach();

 private:
  const CliIo io_;
  const GlobalFlags global_;
  const std::string command_;
  std::shared_ptr<Containerd> im_;
  std::optional<Error> connect_error_;
};

// One entry of the table.
struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string summary;  // its line in `ctrimg --help`
  // Adds the command's options and arguments to its subcommand.
  std::function<void(CLI::App&)> add;
  // Runs the command once its arguments are parsed.
  std::function<Result<void>(Context&)> run;
};

// A command whose options fill a `Flags` of its own: `add` declares them on
// the subcommand, `run` reads them. The Flags lives as long as the Command.
template <class Flags>
Command MakeCommand(std::string name, std::string summary, void (*add)(CLI::App&, Flags&),
                    Result<void> (*run)(Context&, Flags&)) {
  auto flags = std::make_shared<Flags>();
  Command c;
  c.name = std::move(name);
  c.summary = std::move(summary);
  c.add = [flags, add](CLI::App& app) { add(app, *flags); };
  c.run = [flags, run](Context& ctx) { return run(ctx, *flags); };
  return c;
}

// The commands, in the order `ctrimg --help` lists them; each call makes
// them anew, with options not yet parsed.
std::vector<Command> Commands();

}  // namespace ctrimg::cli
