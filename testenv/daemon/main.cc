// ctrimg-standin-daemon: the stand-in daemon as a program of its own, for the
// offline demonstration.
//
//   ctrimg-standin-daemon --socket PATH [--state DIR]
//                         [--namespace-label NS:KEY=VALUE]...
//   ctrimg-standin-daemon --state DIR --inspect
//
// Serves until SIGTERM or SIGINT, then stops cleanly (the socket file is
// removed). Without --state its state lasts as long as the process.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "testenv/daemon/standin_daemon.h"

namespace {

constexpr char kUsage[] =
    "usage: ctrimg-standin-daemon --socket PATH [--state DIR] "
    "[--namespace-label NS:KEY=VALUE]...\n"
    "       ctrimg-standin-daemon --state DIR --inspect\n";

int Usage(const char* why) {
  std::fprintf(stderr, "ctrimg-standin-daemon: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ctrimg::testenv::DaemonOptions opts;
  bool inspect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--socket") {
      if (!value(&opts.socket_path)) return Usage("--socket needs a path");
    } else if (arg == "--state") {
      if (!value(&opts.state_dir)) return Usage("--state needs a directory");
    } else if (arg == "--namespace-label") {
      if (!value(&v)) return Usage("--namespace-label needs NS:KEY=VALUE");
      const auto colon = v.find(':');
      const auto eq = v.find('=', colon == std::string::npos ? 0 : colon);
      if (colon == std::string::npos || colon == 0 || eq == std::string::npos ||
          eq == colon + 1) {
        return Usage(("bad --namespace-label " + v).c_str());
      }
      opts.namespace_labels[v.substr(0, colon)][v.substr(colon + 1, eq - colon - 1)] =
          v.substr(eq + 1);
    } else if (arg == "--inspect") {
      inspect = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }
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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto daemon = ctrimg::testenv::StandinDaemon::TryStart(opts);
  if (!daemon.ok()) {
    std::fprintf(stderr, "ctrimg-standin-daemon: %s\n", daemon.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "ctrimg-standin-daemon: serving on %s (state %s)\n",
               opts.socket_path.c_str(), (*daemon)->state_dir().c_str());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "ctrimg-standin-daemon: %s, stopping\n", strsignal(sig));
  (*daemon)->Stop();
  return 0;
}
