// The stand-in daemon on a socket in a temporary directory of the test's own,
// removed after the test. The stand-in's own tests build their raw stubs on
// it, the content tests an in-process channel, and `DaemonTest`
// (daemon_fixture.h) the image manager and the registry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "testenv/daemon/standin_daemon.h"
#include "testenv/temp_dir.h"

namespace ctrimg::testing {

using testenv::TempDir;

// A stand-in daemon on `socketPath`, with `opts` otherwise as given.
inline std::unique_ptr<testenv::StandinDaemon> StartDaemon(const std::string& socketPath,
                                                           testenv::DaemonOptions opts = {}) {
  opts.socket_path = socketPath;
  return testenv::StandinDaemon::Start(std::move(opts));
}

// Starts no daemon by itself: each level starts it in its SetUp, since some
// tests start it again with options of their own.
class StandinTest : public ::testing::Test {
 protected:
  explicit StandinTest(std::string_view socketName = "containerd.sock",
                       std::string_view prefix = "daemontest-")
      : tmp_(prefix), dir_(tmp_.str()), sock_(dir_ + "/" + std::string(socketName)) {}

  void TearDown() override { daemon_.reset(); }

  // (Re)starts the daemon on `sock_`; the old one stops first, so that the
  // new one owns the socket file.
  void StartStandin(testenv::DaemonOptions opts = {}) {
    daemon_.reset();
    daemon_ = StartDaemon(sock_, std::move(opts));
  }

  TempDir tmp_;
  const std::string dir_;
  const std::string sock_;
  std::unique_ptr<testenv::StandinDaemon> daemon_;
};

}  // namespace ctrimg::testing
