// What several commands take: the image argument, and groups of options
// that each turn into the library's options (which platforms, how output is
// written, how registries are reached, how progress is shown). A command
// keeps the groups it takes in its Flags, adds them in its `add` and builds
// from them in its `run`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "cli/command.h"
#include "cli/progress.h"
#include "oci/descriptor.h"
#include "oci/platform.h"
#include "registry/options.h"

namespace ctrimg::cli {

// The one image a command takes, as the argument REF: one word, required.
// A second one is told as "REF: At Most 1 required but received 2".
void AddRef(CLI::App& app, std::vector<std::string>& ref, const std::string& help);

// The full reference for `name` as people type it (CompleteReference),
// checked in the grammar of image names so that a malformed one is told
// before anything connects: a usage error "invalid image reference \"FULL\":
// REASON" otherwise.
Result<std::string> FullReference(const Context& ctx, std::string_view name);
// The same for each of `names`, in order; the first malformed one fails.
Result<std::vector<std::string>> FullReferences(const Context& ctx, const std::vector<std::string>& names);

// --platform: once (AddOne), or repeated beside --all-platforms (AddMany);
// a command adds one form or the other.
class PlatformFlags {
 public:
  // --platform OS/ARCH[/VARIANT], given at most once.
  void AddOne(CLI::App& app, const std::string& help);
  // --platform OS/ARCH[/VARIANT], repeatable and comma-separated, and
  // --all-platforms, which excludes it.
  void AddMany(CLI::App& app);

  // AddOne's platform; none when not given. A usage error
  // "--platform: \"X\" is not OS/ARCH[/VARIANT]" for anything else.
  Result<std::optional<transfer::Platform>> One(const Context& ctx) const;
  // AddMany's platforms in the order given, each checked as One checks
  // its, or all of them with --all-platforms.
  Result<transfer::PlatformSelection> Many(const Context& ctx) const;

 private:
  std::string one_;
  std::vector<std::string> many_;
  bool all_ = false;
};

enum class OutputFormat {
  kTable,  // columns for people
  kJson,   // for scripts
  kNames,  // -q: one name a line
};

// --format table|json and -q,--quiet; -q wins over --format.
class OutputFlags {
 public:
  void Add(CLI::App& app, const std::string& quiet_help = "print the names alone");
  // --format alone, for a command whose output has no names-only form.
  void AddFormat(CLI::App& app);
  OutputFormat format() const;

 private:
  std::string format_ = "table";
  bool quiet_ = false;
};

// A duration as people write one: whole numbers each with a unit s, m, h
// or d, run together ("90s", "24h", "1h30m", "7d"). None for anything else
// (no unit, a sign, a fraction, an empty text, or an absurd length).
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// -u/--user, --password-stdin, --authfile, --hosts-dir, --plain-http, and
// --max-connections where it is added.
class RegistryFlags {
 public:
  void Add(CLI::App& app);
  // --max-connections, for the commands that download blobs.
  void AddMaxConnections(CLI::App& app);

  // The options they give: the login (its password read from standard
  // input with --password-stdin, else asked for on the terminal), the
  // credentials file (DefaultAuthFile() unless named) and the hosts
  // directory (DefaultHostsDir() unless named), and the back-off on 429
  // and 503 turned on. Usage errors:
  // "--password-stdin needs --user", "--hosts-dir: \"DIR\" is not a
  // directory"; failures: those of ReadLogin.
  Result<transfer::RegistryOptions> Build(const Context& ctx) const;

 private:
  std::string user_, authfile_, hosts_dir_;
  bool password_stdin_ = false, plain_http_ = false;
  // As peers use: enough for a link that caps each connection's rate.
  unsigned max_connections_ = 6;
};

// --progress auto|tty|plain|json|none and -q,--quiet (as --progress none).
class ProgressFlags {
 public:
  void Add(CLI::App& app);

  // The mode asked for; "auto" is tty when standard error is a terminal,
  // else plain.
  ProgressMode Mode(const Context& ctx) const;
  // A view in `mode` of the work on `name` (the full reference) on the
  // context's streams, its JSON lines on `json` when given (else standard
  // output); `verb` and `moved` as in ProgressView::Options.
  static std::unique_ptr<ProgressView> View(const Context& ctx, ProgressMode mode,
                                            std::string name, std::string verb = "pulled",
                                            std::string moved = "fetched", std::FILE* json = nullptr);

 private:
  std::string progress_ = "auto";
  bool quiet_ = false;
};

}  // namespace ctrimg::cli
