// A stand-in daemon on a socket in a fresh temporary directory, and stubs of
// its services over that socket.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "base/daemon_services.h"
#include "testenv/daemon/standin_daemon.h"

namespace ctrimg::testenv {

inline std::string MakeTempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "daemon-test-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) std::abort();
  return t;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    StartDaemon();
  }
  void TearDown() override {
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }
  // (Re)starts the daemon; `opts` gets the socket path filled in.
  void StartDaemon(DaemonOptions opts = {}) {
    daemon_.reset();
    opts.socket_path = dir_ + "/d.sock";
    daemon_ = StandinDaemon::Start(opts);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(16 << 20);
    args.SetMaxSendMessageSize(16 << 20);
    channel_ = grpc::CreateCustomChannel("unix://" + opts.socket_path,
                                         grpc::InsecureChannelCredentials(), args);
    svc_ = DaemonServices::On(channel_);
  }
  // A client context naming `ns` (none when empty) and `lease` (when not empty).
  static std::unique_ptr<grpc::ClientContext> Ctx(const std::string& ns = "test",
                                                  const std::string& lease = "") {
    auto c = std::make_unique<grpc::ClientContext>();
    if (!ns.empty()) c->AddMetadata("containerd-namespace", ns);
    if (!lease.empty()) c->AddMetadata("containerd-lease", lease);
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return c;
  }

  std::string dir_;
  std::unique_ptr<StandinDaemon> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<const DaemonServices> svc_;
};

// "code: message" of a status, for whole-text comparisons.
inline std::string StatusText(const grpc::Status& s) {
  return std::to_string(static_cast<int>(s.error_code())) + ": " + s.error_message();
}

}  // namespace ctrimg::testenv
