// Shared pieces of the image manager's tests: a temporary directory, a
// stand-in daemon on a socket inside it, and the result matchers.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/errors.h"
#include "imagemanager/containerd.h"
#include "testenv/daemon/standin_daemon.h"
#include "testenv/temp_dir.h"
#include "tests/support/matchers.h"
#include "tests/support/wait.h"

namespace ctrimg::testing {

using testenv::TempDir;

inline containerd::services::images::v1::Image MakeImage(const std::string& name) {
  containerd::services::images::v1::Image img;
  img.set_name(name);
  img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
  img.mutable_target()->set_digest("sha256:" + std::string(64, 'a'));
  img.mutable_target()->set_size(100);
  return img;
}

inline containerd::services::leases::v1::Lease MakeLease(
    const std::string& id, std::map<std::string, std::string> labels) {
  containerd::services::leases::v1::Lease l;
  l.set_id(id);
  for (auto& [k, v] : labels) (*l.mutable_labels())[k] = v;
  return l;
}

inline std::unique_ptr<testenv::StandinDaemon> StartDaemon(const std::string& socketPath) {
  testenv::DaemonOptions opts;
  opts.socket_path = socketPath;
  return testenv::StandinDaemon::Start(std::move(opts));
}

// A stand-in daemon on a socket in a temporary directory and an image manager
// connected to it in namespace "moby".
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_ / "containerd.sock";
    daemon_ = StartDaemon(sock_);
    auto im = NewImageManager(sock_, "moby");
    ASSERT_THAT(im, IsOk());
    im_ = std::move(im).value();
  }

  TempDir dir_;
  std::string sock_;
  std::unique_ptr<testenv::StandinDaemon> daemon_;
  std::unique_ptr<Containerd> im_;
};

}  // namespace ctrimg::testing
