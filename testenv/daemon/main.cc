// ctrimg-standin-daemon: the stand-in daemon as a program of its own, for the
// offline demonstration. `--help` gives the options.
//
// Serves until SIGTERM or SIGINT, then stops cleanly (the socket file is
// removed). Without --state its state lasts as long as the process.
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "testenv/daemon/standin_daemon.h"

namespace {

constexpr char kUsage[] =
    "usage: ctrimg-standin-daemon --socket=PATH [--state=DIR] "
    "[--namespace-label=NS:KEY=VALUE]... [--gc-interval=SECONDS]\n"
    "       ctrimg-standin-daemon --state=DIR --inspect\n";

constexpr char kHelp[] =
    "\n"
    "Serves the daemon's images, leases, namespaces, content, snapshots, diff and\n"
    "containers (listing) services on a Unix socket until SIGTERM or SIGINT, and\n"
    "collects garbage as the daemon does.\n"
    "\n"
    "  --socket=PATH         the Unix socket to listen on; its folder must exist\n"
    "  --state=DIR           keep blobs, snapshots and metadata in DIR (created if\n"
    "                        missing), so that a later run finds them; without it\n"
    "                        the state lasts as long as the process\n"
    "  --namespace-label=NS:KEY=VALUE\n"
    "                        create namespace NS with the label KEY=VALUE\n"
    "                        (repeatable)\n"
    "  --gc-interval=SECONDS how often the garbage collector looks for work\n"
    "                        (default 60; 0: never on a timer). A tick collects\n"
    "                        only after a deletion or when a lease has expired;\n"
    "                        a delete with sync collects at once\n"
    "  --inspect             print what the state directory of --state holds (and\n"
    "                        what the last collection freed), and serve nothing\n"
    "  -h, --help            print this help\n"
    "\n"
    "Option values may also follow as the next argument (--socket PATH).\n";

// Returns the exit status so that main can leave with "return Usage(...)". Status 2 stands for a
// mistake on the command line, while main returns 1 when the work itself fails.
int Usage(const std::string& why) {
  std::fprintf(stderr, "ctrimg-standin-daemon: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ctrimg::testenv::DaemonOptions opts;
  bool inspect = false;
  // The help text states this default too, so the two have to change together.
  opts.gc_interval = std::chrono::seconds(60);
  // The values start above the range of a char, so no long option can be mistaken for 'h' or for
  // the ':' and '?' that getopt_long returns on errors.
  enum { kSocket = 256, kState, kNamespaceLabel, kInspect, kGcInterval };
  static const option kOptions[] = {
      {"socket", required_argument, nullptr, kSocket},
      {"state", required_argument, nullptr, kState},
      {"namespace-label", required_argument, nullptr, kNamespaceLabel},
      {"inspect", no_argument, nullptr, kInspect},
      {"gc-interval", required_argument, nullptr, kGcInterval},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below say it in this program's words
  for (;;) {
    // Taken before getopt_long moves optind onwards, so that the two error cases at the end of the
    // switch can quote the argument text found there.
    const int prev = optind;
    // The leading ':' in the option string makes a missing value come back as ':' instead of '?',
    // which gives it a message of its own.
    const int c = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (c == -1) break;
    const std::string arg = prev < argc ? argv[prev] : "";
    switch (c) {
      case kSocket:
        opts.socket_path = optarg;
        // "--socket=" does carry a value for getopt_long, an empty one, so it does not end up in
        // the ':' case and is tested here.
        if (opts.socket_path.empty()) return Usage("--socket needs a path");
        break;
      case kState:
        opts.state_dir = optarg;
        if (opts.state_dir.empty()) return Usage("--state needs a directory");
        break;
      case kNamespaceLabel: {
        const std::string v = optarg;
        const auto colon = v.find(':');
        // The search for '=' starts at the colon, so the namespace may itself contain one.
        // "team:tier=gold=1" has its colon at 4 and its '=' at 9, which gives namespace "team",
        // key "tier" and value "gold=1". An empty value is accepted; an empty namespace or key is
        // not.
        const auto eq = v.find('=', colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos || colon == 0 || eq == std::string::npos ||
            eq == colon + 1) {
          return Usage("bad --namespace-label " + v + " (want NS:KEY=VALUE)");
        }
        // Repeated options add up within a namespace. If the same key is given twice, the later
        // value replaces the earlier one.
        opts.namespace_labels[v.substr(0, colon)][v.substr(colon + 1, eq - colon - 1)] =
            v.substr(eq + 1);
        break;
      }
      case kInspect: inspect = true; break;
      case kGcInterval: {
        char* end = nullptr;
        errno = 0;
        const long long secs = std::strtoll(optarg, &end, 10);
        // Each test catches something different. An empty value leaves end at its terminator and
        // would pass as 0, "5s" leaves end at the 's', and an overflow shows only in errno, which
        // is why errno is cleared first. The upper limit is 31536000 seconds, 365 days, and 0 is
        // allowed.
        if (*optarg == '\0' || *end != '\0' || errno != 0 || secs < 0 || secs > 86400 * 365) {
          return Usage(std::string("bad --gc-interval ") + optarg + " (want whole seconds)");
        }
        opts.gc_interval = std::chrono::seconds(secs);
        break;
      }
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
      // Cuts the text at '=' if there is one; otherwise find gives npos and the whole argument
      // stays. A final "--state" is reported as "--state needs a value".
      case ':': return Usage(arg.substr(0, arg.find('=')) + " needs a value");
      default: return Usage("unknown argument " + arg);
    }
  }
  // What is left after the options, including anything after "--", is refused rather than ignored.
  if (optind < argc) return Usage(std::string("unexpected argument ") + argv[optind]);
  // Handled before the check for --socket, so inspecting needs only --state. If a socket is given
  // as well, it is not used.
  if (inspect) {
    // Prints what the state holds without serving it.
    if (opts.state_dir.empty()) return Usage("--inspect needs --state");
    auto report = ctrimg::testenv::InspectStateDir(opts.state_dir);
    if (!report.ok()) {
      std::fprintf(stderr, "ctrimg-standin-daemon: %s\n", report.error().text().c_str());
      return 1;
    }
    std::fputs(report->c_str(), stdout);
    return 0;
  }
  if (opts.socket_path.empty()) return Usage("--socket is required");

  // Block the stop signals before any server thread exists, so that only
  // sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // New threads inherit the signal mask of the thread that creates them. If one thread had these
  // signals unblocked, their default action could end the process before Stop runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto daemon = ctrimg::testenv::StandinDaemon::TryStart(opts);
  if (!daemon.ok()) {
    std::fprintf(stderr, "ctrimg-standin-daemon: %s\n", daemon.error().text().c_str());
    return 1;
  }
  // The directory is asked of the daemon because opts.state_dir is empty when --state was not
  // given.
  std::fprintf(stderr, "ctrimg-standin-daemon: serving on %s (state %s)\n",
               opts.socket_path.c_str(), (*daemon)->state_dir().c_str());
  int sig = 0;
  // A stop signal that arrives during startup stays pending while blocked, so sigwait returns at
  // once and the signal is not lost.
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "ctrimg-standin-daemon: %s, stopping\n", strsignal(sig));
  (*daemon)->Stop();
  return 0;
}
