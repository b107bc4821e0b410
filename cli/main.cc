// ctrimg: the command line for people. Pulls, lists, pins, unpins and
// removes the images of one namespace of the local containerd daemon.
//
// Exit status: 0 on success; 1 on a failure ("ctrimg: ERROR" on standard
// error); 2 for a usage error; 130 when interrupted by SIGINT or SIGTERM.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/log.h"
#include "cli/format.h"
#include "cli/interrupt.h"
#include "cli/login.h"
#include "cli/progress.h"
#include "imagemanager/containerd.h"
#include "transfer/oci/platform.h"
#include "transfer/registry/reference.h"

namespace {

using ctrimg::cli::Interrupts;

constexpr char kDefaultAddress[] = "/run/containerd/containerd.sock";
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void Print(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

int Fail(const ctrimg::Error& e) {
  Print(stderr, "ctrimg: " + e.text() + "\n");
  return kFailed;
}

int Usage(const std::string& what, const std::string& command) {
  Print(stderr, "ctrimg: " + what + "\nRun '" + command + " --help' for usage.\n");
  return kUsage;
}

struct Settings {
  std::string address = kDefaultAddress;
  std::string ns = "default";
  bool debug = false;
  // pull
  std::string platform, snapshotter, progress = "auto";
  bool quiet = false;
  std::string user, authfile, hosts_dir;
  bool password_stdin = false, plain_http = false;
  // images
  std::string format = "table";
  // every command's references
  std::vector<std::string> refs;
};

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread: the signals go to the interrupt thread.
  Interrupts interrupts(std::chrono::milliseconds(900));

  Settings s;
  CLI::App app{"Pull, list, pin, unpin and remove the container images of a namespace of the "
               "local containerd daemon.",
               "ctrimg"};
  app.set_version_flag("--version", "ctrimg " CTRIMG_VERSION);
  app.require_subcommand(1);
  // The global options may also follow the command: ctrimg pull -n build alpine.
  app.fallthrough();
  app.add_option("-a,--address", s.address, "the daemon's socket")
      ->envname("CONTAINERD_ADDRESS")
      ->capture_default_str();
  app.add_option("-n,--namespace", s.ns, "the containerd namespace")
      ->envname("CONTAINERD_NAMESPACE")
      ->capture_default_str();
  app.add_flag("--debug", s.debug, "write debug log lines");

  CLI::App* pull = app.add_subcommand("pull", "pull an image, unpacked, and record it");
  pull->add_option("--platform", s.platform, "OS/ARCH[/VARIANT] to pull instead of the host's");
  pull->add_option("--snapshotter", s.snapshotter, "the snapshotter to unpack into");
  pull->add_option("--progress", s.progress, "how to show progress")
      ->check(CLI::IsMember({"auto", "tty", "plain", "json", "none"}))
      ->capture_default_str();
  pull->add_flag("-q,--quiet", s.quiet, "show errors only");
  pull->add_option("-u,--user", s.user, "USER[:PASSWORD] for the image's registry; the password is asked for when left out");
  pull->add_flag("--password-stdin", s.password_stdin, "read the password of --user from standard input");
  pull->add_option("--authfile", s.authfile, "the credentials file (default $DOCKER_CONFIG/config.json, else ~/.docker/config.json)");
  pull->add_option("--hosts-dir", s.hosts_dir, "the registry hosts directory (default /etc/containerd/certs.d when it exists)");
  pull->add_flag("--plain-http", s.plain_http, "speak plain HTTP to the image's registry");
  pull->add_option("REF", s.refs, "the image; short names are on docker.io")->required()->expected(1);

  CLI::App* images = app.add_subcommand("images", "list the images");
  images->alias("ls");
  images->add_option("--format", s.format, "table or json")
      ->check(CLI::IsMember({"table", "json"}))
      ->capture_default_str();
  images->add_flag("-q,--quiet", s.quiet, "print the names alone");

  CLI::App* pin = app.add_subcommand("pin", "pin an image with a lease");
  pin->add_option("REF", s.refs, "the image")->required()->expected(1);
  CLI::App* unpin = app.add_subcommand("unpin", "delete the pin leases of an image");
  unpin->add_option("REF", s.refs, "the image")->required()->expected(1);
  CLI::App* rm = app.add_subcommand("rm", "remove images");
  rm->add_option("REF", s.refs, "the images")->required()->expected(1, 1 << 20);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string command = "ctrimg";
    bool any = false;
    for (CLI::App* sub : {pull, images, pin, unpin, rm}) {
      if (sub->parsed()) command += " " + sub->get_name();
      any = any || sub->parsed();
    }
    // A word that names no command is left over: say so rather than that a
    // command is missing.
    if (!any && !app.remaining().empty()) {
      return Usage("unknown command \"" + app.remaining().front() + "\"", command);
    }
    return Usage(e.what(), command);
  }

  std::optional<ctrimg::transfer::Platform> platform;
  if (!s.platform.empty()) {
    platform = ctrimg::transfer::ParsePlatform(s.platform);
    if (!platform) {
      return Usage("--platform: \"" + s.platform + "\" is not OS/ARCH[/VARIANT]", "ctrimg pull");
    }
  }
  if (s.debug) ctrimg::Log().set_level(spdlog::level::debug);
  if (s.password_stdin && s.user.empty()) return Usage("--password-stdin needs --user", "ctrimg pull");
  ctrimg::transfer::RegistryOptions registry;
  if (pull->parsed()) {
    if (!s.user.empty()) {
      auto login = ctrimg::cli::ReadLogin(s.user, s.password_stdin, stdin, stderr);
      if (!login.ok()) return Fail(login.error());
      registry.user = std::move(*login);
    }
    registry.authfile = s.authfile.empty() ? ctrimg::transfer::DefaultAuthFile() : s.authfile;
    registry.hosts_dir = s.hosts_dir.empty() ? ctrimg::transfer::DefaultHostsDir() : s.hosts_dir;
    // A directory asked for by name that is not there is a mistake, not
    // "no configuration".
    if (struct stat st {}; !s.hosts_dir.empty() && (::stat(s.hosts_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return Usage("--hosts-dir: \"" + s.hosts_dir + "\" is not a directory", "ctrimg pull");
    }
    registry.plain_http = s.plain_http;
  }

  auto made = ctrimg::NewImageManager(s.address, s.ns);
  if (interrupts.interrupted()) return interrupts.Leave();
  if (!made.ok()) return Fail(made.error());
  std::shared_ptr<ctrimg::Containerd> im = std::move(*made);
  interrupts.OnStop([im] { im->Stop(); });
  // After a stop, whatever the command reports is the stop's doing.
  auto leave = [&](int status) {
    interrupts.OnStop({});
    return interrupts.interrupted() ? interrupts.Leave() : status;
  };

  std::vector<std::string> refs;
  for (const auto& r : s.refs) refs.push_back(ctrimg::transfer::CompleteReference(r));

  if (pull->parsed()) {
    auto mode = s.quiet ? ctrimg::cli::ProgressMode::kNone
                        : *ctrimg::cli::ParseProgressMode(s.progress, isatty(STDERR_FILENO) == 1);
    ctrimg::cli::ProgressView view(mode, refs[0], stdout, stderr);
    ctrimg::PullOptions opts;
    opts.platform = platform;
    opts.snapshotter = s.snapshotter;
    opts.observer = &view;
    opts.registry = std::move(registry);
    auto r = im->Pull(refs[0], opts);
    if (interrupts.interrupted()) return leave(0);
    if (!r.ok()) return leave(Fail(r.error()));
    if (mode != ctrimg::cli::ProgressMode::kJson) Print(stdout, refs[0] + " " + view.digest() + "\n");
    return leave(0);
  }
  if (images->parsed()) {
    auto list = im->ListDetails();
    if (interrupts.interrupted()) return leave(0);
    if (!list.ok()) return leave(Fail(list.error()));
    std::string out;
    if (s.quiet) {
      for (const auto& i : *list) out += i.Name + "\n";
    } else if (s.format == "json") {
      out = ctrimg::cli::ImagesJson(*list);
    } else {
      out = ctrimg::cli::ImagesTable(*list);
    }
    Print(stdout, out);
    return leave(0);
  }
  if (pin->parsed() || unpin->parsed()) {
    auto r = pin->parsed() ? im->Pin(refs[0]) : im->Unpin(refs[0]);
    if (!r.ok()) return leave(Fail(r.error()));
    return leave(0);
  }
  // rm: every name is tried; the status tells whether any failed.
  int status = 0;
  for (const auto& ref : refs) {
    if (interrupts.interrupted()) break;
    if (auto r = im->Remove(ref); !r.ok()) {
      status = Fail(r.error());
    } else {
      Print(stdout, ref + "\n");
    }
  }
  return leave(status);
}
