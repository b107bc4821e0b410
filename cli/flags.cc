/*
 * Binds command-line options to members of small flag groups and later turns the parsed values
 * into the library's option types. The Add methods hand CLI11 references to those members, so a
 * group has to stay at its address until the parse is done, and the const getters make sense only
 * after it. Simple limits, such as the names of a format, are checked during the parse; what needs
 * the library's grammar, the file system or a password waits for the getter, whose Result can
 * fail.
 */
#include "cli/flags.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include "cli/login.h"
#include "oci/platform.h"
#include "oci/image_name.h"
#include "oci/reference.h"
#include "http/client.h"

namespace ctrimg::cli {
namespace {

// One and Many share this check, so a bad platform reads the same from either form. The text
// quoted is one entry, after any split at commas.
Result<transfer::Platform> CheckedPlatform(const Context& ctx, const std::string& s) {
  std::optional<transfer::Platform> p = transfer::ParsePlatform(s);
  if (!p) return ctx.Usage("--platform: \"" + s + "\" is not OS/ARCH[/VARIANT]");
  return std::move(*p);
}

}  // namespace

void AddRef(CLI::App& app, std::vector<std::string>& ref, const std::string& help) {
  app.add_option("REF", ref, help)->required()->expected(1);
}

Result<std::string> FullReference(const Context& ctx, std::string_view name) {
  std::string full = transfer::CompleteReference(name);
  // The completed name is what gets checked and returned, so the parts that completion adds pass
  // the grammar too. The parsed form is dropped.
  if (auto checked = transfer::ParseImageReference(full); !checked.ok()) return ctx.Usage(checked.error().text());
  return full;
}

Result<std::vector<std::string>> FullReferences(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // The first bad name returns from here and the names completed so far are dropped: a caller
    // gets the whole list or an error.
    ASSIGN_OR_RETURN(std::string full, FullReference(ctx, n));
    out.push_back(std::move(full));
  }
  return out;
}

void PlatformFlags::AddOne(CLI::App& app, const std::string& help) {
  app.add_option("--platform", one_, help);
}

void PlatformFlags::AddMany(CLI::App& app) {
  // Kept so that the flag below can exclude it: CLI11 then refuses a command line with both. The
  // delimiter makes "a/b,c/d" two entries of many_.
  CLI::Option* platform =
      app.add_option("--platform", many_, "OS/ARCH[/VARIANT], repeatable or comma-separated")
          ->delimiter(',');
  app.add_flag("--all-platforms", all_, "every platform of the image")->excludes(platform);
}

Result<std::optional<transfer::Platform>> PlatformFlags::One(const Context& ctx) const {
  if (one_.empty()) return std::optional<transfer::Platform>();
  ASSIGN_OR_RETURN(transfer::Platform p, CheckedPlatform(ctx, one_));
  return std::optional<transfer::Platform>(std::move(p));
}

Result<transfer::PlatformSelection> PlatformFlags::Many(const Context& ctx) const {
  transfer::PlatformSelection choice;
  choice.all = all_;
  for (const std::string& s : many_) {
    ASSIGN_OR_RETURN(transfer::Platform p, CheckedPlatform(ctx, s));
    choice.preferred.push_back(std::move(p));
  }
  return choice;
}

// ProgressFlags::Add claims -q as well, and CLI11 throws when one app gets a name twice, so a
// command can take only one of the two; AddFormat has no such clash.
void OutputFlags::Add(CLI::App& app, const std::string& quiet_help) {
  AddFormat(app);
  app.add_flag("-q,--quiet", quiet_, quiet_help);
}

void OutputFlags::AddFormat(CLI::App& app) {
  app.add_option("--format", format_, "table or json")
      ->check(CLI::IsMember({"table", "json"}))
      ->capture_default_str();
}

// Reads a number and its unit per round and cuts them off the front: "1h30m" adds 1 * 3600, then
// 30 * 60, giving 5400 s. Units may come in any order and repeat, so "1m1m" is 120 s.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  while (!text.empty()) {
    std::int64_t n = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Tested before the multiplication, so n ends at 10'000'000'009 at most; times 86400 that
      // stays below 10^15, far inside 64 bits.
      if (n > 1'000'000'000) return std::nullopt;  // longer than any age of an image
      n = n * 10 + (text[digits] - '0');
      ++digits;
    }
    // No digits means a sign or a bare unit ("-5m", "h"), digits up to the end a missing unit
    // ("90"). Past this test text[digits] is in range.
    if (digits == 0 || digits == text.size()) return std::nullopt;
    std::int64_t unit = 0;
    switch (text[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return std::nullopt;
    }
    total += n * unit;
    // Tested in each round, so the sum can't overflow however many parts the text has.
    if (total > std::int64_t{1'000'000'000} * 86400) return std::nullopt;
    text.remove_prefix(digits + 1);
  }
  return std::chrono::seconds(total);
}

OutputFormat OutputFlags::format() const {
  if (quiet_) return OutputFormat::kNames;
  return format_ == "json" ? OutputFormat::kJson : OutputFormat::kTable;
}

void RegistryFlags::Add(CLI::App& app) {
  app.add_option("-u,--user", user_,
                 "USER[:PASSWORD] for the image's registry; the password is asked for when left out");
  app.add_flag("--password-stdin", password_stdin_, "read the password of --user from standard input");
  app.add_option("--authfile", authfile_,
                 "the credentials file (default $DOCKER_CONFIG/config.json, else ~/.docker/config.json)");
  app.add_option("--hosts-dir", hosts_dir_,
                 "the registry hosts directory (default /etc/containerd/certs.d when it exists)");
  app.add_flag("--plain-http", plain_http_, "speak plain HTTP to the image's registry");
}

void RegistryFlags::AddMaxConnections(CLI::App& app) {
  // The parse refuses 0 and anything above kMaxConnections. Without this option Build still passes
  // on the member's default.
  app.add_option("--max-connections", max_connections_,
                 "connections to a registry host over which blobs download (default 6)")
      ->check(CLI::Range(1u, transfer::kMaxConnections));
}

Result<transfer::RegistryOptions> RegistryFlags::Build(const Context& ctx) const {
  // ReadLogin is skipped without a user, so the flag would otherwise be ignored silently.
  if (password_stdin_ && user_.empty()) return ctx.Usage("--password-stdin needs --user");
  // A directory asked for by name that is not there is a mistake, not "no
  // configuration"; it is told before any password is asked for.
  if (struct stat st {}; !hosts_dir_.empty() && (::stat(hosts_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return ctx.Usage("--hosts-dir: \"" + hosts_dir_ + "\" is not a directory");
  }
  transfer::RegistryOptions registry;
  if (!user_.empty()) {
    ASSIGN_OR_RETURN(registry.user, ReadLogin(user_, password_stdin_, ctx.in(), ctx.err()));
  }
  registry.authfile = authfile_.empty() ? transfer::DefaultAuthFile() : authfile_;
  registry.hosts_dir = hosts_dir_.empty() ? transfer::DefaultHostsDir() : hosts_dir_;
  registry.plain_http = plain_http_;
  // People wait for a registry that asks them to rather than fail on it.
  registry.backoff.enabled = true;
  registry.max_connections = max_connections_;
  return registry;
}

void ProgressFlags::Add(CLI::App& app) {
  app.add_option("--progress", progress_, "how to show progress")
      ->check(CLI::IsMember({"auto", "tty", "plain", "json", "none"}))
      ->capture_default_str();
  app.add_flag("-q,--quiet", quiet_, "show errors only");
}

ProgressMode ProgressFlags::Mode(const Context& ctx) const {
  if (quiet_) return ProgressMode::kNone;
  // The parse admits only the names ParseProgressMode knows.
  return ParseProgressMode(progress_, ctx.err_is_tty()).value_or(ProgressMode::kPlain);
}

std::unique_ptr<ProgressView> ProgressFlags::View(const Context& ctx, ProgressMode mode,
                                                  std::string name, std::string verb, std::string moved,
                                                  std::FILE* json) {
  ProgressView::Options opts;
  opts.verb = std::move(verb);
  opts.moved = std::move(moved);
  // The lambda holds ctx by reference and ProgressView::End calls it, so the Context has to
  // outlive the view.
  opts.interrupted = [&ctx] { return ctx.interrupted(); };
  return std::make_unique<ProgressView>(mode, std::move(name), json != nullptr ? json : ctx.out(), ctx.err(),
                                        opts);
}

}  // namespace ctrimg::cli
