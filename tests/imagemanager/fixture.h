// Shared pieces of the image manager's tests: a temporary directory, a
// stand-in daemon on a socket inside it, and the error matcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/errors.h"
#include "imagemanager/containerd.h"
#include "testenv/daemon/standin_daemon.h"

namespace ctrimg::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "imagemanager-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The one class of the error's chain (kNone when it has none).
inline ErrorClass ClassOf(const Error& e) {
  for (ErrorClass c : {ErrorClass::kCancelled, ErrorClass::kInvalidArgument,
                       ErrorClass::kDeadlineExceeded, ErrorClass::kNotFound,
                       ErrorClass::kAlreadyExists, ErrorClass::kFailedPrecondition,
                       ErrorClass::kNotImplemented, ErrorClass::kUnavailable,
                       ErrorClass::kUnknown}) {
    if (is(e, c)) return c;
  }
  return ErrorClass::kNone;
}

// Checks that `r` failed with exactly this text and class.
template <class R>
void ExpectError(const R& r, const std::string& text, ErrorClass cls) {
  ASSERT_FALSE(r.ok()) << "expected: " << text;
  EXPECT_EQ(r.error().text(), text);
  EXPECT_EQ(ClassOf(r.error()), cls) << r.error().text();
}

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
    ASSERT_TRUE(im.ok()) << im.error().text();
    im_ = std::move(im).value();
  }

  TempDir dir_;
  std::string sock_;
  std::unique_ptr<testenv::StandinDaemon> daemon_;
  std::unique_ptr<Containerd> im_;
};

}  // namespace ctrimg::testing
