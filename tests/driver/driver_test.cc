// The demonstration program against the stand-in daemon on the fixed socket
// path and the local registry reached as the default registry through the
// test proxy. The binary enters a private mount namespace before anything
// else, with a tmpfs over /run, so the machine's /run/containerd is never
// seen or changed.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testenv/daemon/standin_daemon.h"
#include "tests/support/child_process.h"
#include "testenv/registry/fixture.h"

namespace ctrimg {
namespace {

// Fixed path, so the tests share it and must run one at a time within a mount namespace.
constexpr char kSocket[] = "/run/containerd/containerd.sock";
constexpr char kImage[] = "docker.io/library/alpine:3.20.3";
// A lease with this label pins the image that the label's value names; PinLeases looks for both
// key and value.
constexpr char kPinLabel[] = "containerd.io/gc.ref.content.image";

// Set by main before the tests run and read by SetUp, which skips each test when it is not empty.
std::string g_namespace_error;  // why the private namespace could not be made

using testsupport::RunResult;

// Runs the program with `env`, capturing both streams; kills it after the
// time limit so that a hang fails the test instead of the suite.
RunResult RunDriver(const std::vector<std::string>& env,
                    std::chrono::seconds limit = std::chrono::seconds(120)) {
  RunResult r = testsupport::RunProgram(CTRIMG_DRIVER_PATH, {.args = {}, .env = env}, limit);
  // A fatal assertion cannot be used in a function that returns a value, so the caller still gets
  // the result of a killed run.
  EXPECT_FALSE(r.killed) << "the program did not end within the limit; stderr:\n" << r.err;
  return r;
}

class DriverTest : public ::testing::Test {
 protected:
  // The skip returns before mkdir and unlink, so without the private namespace the machine's own
  // socket is not removed. The directory may exist from an earlier test, which is fine, but a
  // leftover socket file would make the next bind fail.
  void SetUp() override {
    if (!g_namespace_error.empty()) GTEST_SKIP() << g_namespace_error;
    mkdir("/run/containerd", 0711);
    unlink(kSocket);
  }

  // The daemon on the fixed path, the registry as the default registry's API
  // and token host through the proxy, the demonstration image seeded.
  void StartPeers() {
    testenv::DaemonOptions d;
    d.socket_path = kSocket;
    daemon_ = testenv::StandinDaemon::Start(d);
    testenv::RegistryOptions r;
    r.tls = true;
    r.token_auth = true;
    r.token_realm = "https://auth.docker.io/token";
    // The registry starts before the proxy, which needs its port, and before the seeding. The
    // token realm names the public host, so the token request too has to pass through the proxy.
    registry_ = testenv::TestRegistry::Start(r);
    proxy_ = testenv::TestProxy::Start(registry_->port());
    seeded_ = testenv::SeedImage(*registry_, "library/alpine", "3.20.3");
  }

  // Without StartPeers there is no proxy and HTTPS_PROXY is empty. The CA file together with an
  // empty certificate directory leaves the test CA as the one the program can verify against.
  std::vector<std::string> Env() const {
    const auto& ca = testenv::TestCA::Get();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HTTPS_PROXY=" + (proxy_ ? proxy_->url() : ""),
                                    "SSL_CERT_FILE=" + ca.ca_file, "SSL_CERT_DIR=" + ca.empty_dir};
    return env;
  }

  // An image record whose target has no content behind it, enough for tests that look at names and
  // order.
  static containerd::services::images::v1::Image Named(const std::string& name) {
    containerd::services::images::v1::Image img;
    img.set_name(name);
    img.mutable_target()->set_media_type("application/vnd.oci.image.index.v1+json");
    img.mutable_target()->set_digest(
        "sha256:0000000000000000000000000000000000000000000000000000000000000000");
    img.mutable_target()->set_size(1);
    return img;
  }

  // Matching the label's value as well as its key leaves out pull leases and pins of other images.
  std::vector<std::string> PinLeases() const {
    std::vector<std::string> ids;
    for (const auto& l : daemon_->Leases("moby")) {
      auto it = l.labels().find(kPinLabel);
      if (it != l.labels().end() && it->second == kImage) ids.push_back(l.id());
    }
    return ids;
  }

  std::unique_ptr<testenv::StandinDaemon> daemon_;
  std::unique_ptr<testenv::TestRegistry> registry_;
  std::unique_ptr<testenv::TestProxy> proxy_;
  testenv::SeededImage seeded_;
};

TEST_F(DriverTest, PullPinUnpinPrintsThreeReports) {
  StartPeers();
  RunResult r = RunDriver(Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Images: [{docker.io/library/alpine:3.20.3 false}]\n"
            "Images: [{docker.io/library/alpine:3.20.3 true}]\n"
            "Images: [{docker.io/library/alpine:3.20.3 false}]\n");
  // The daemon's state is checked besides the output: unpinning keeps the image, and its target is
  // the index and not the manifest of one platform.
  auto images = daemon_->Images("moby");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].name(), kImage);
  EXPECT_EQ(images[0].target().digest(), seeded_.index_digest);
  EXPECT_TRUE(daemon_->Leases("moby").empty()) << "pull lease or pin lease left behind";
}

TEST_F(DriverTest, EarlierPinShowsInFirstReportAndOtherImagesKeepTheirOrder) {
  StartPeers();
  // Zeta goes in before alpha, so a report sorted by name would fail; the pulled image comes last.
  daemon_->PutImage("moby", Named("example.test/zeta:1"));
  daemon_->PutImage("moby", Named("example.test/alpha:1"));
  containerd::services::leases::v1::Lease pin;
  // The program did not create this lease, yet unpinning has to remove it, as the third report and
  // the empty PinLeases show.
  pin.set_id("pin-earlier-run");
  (*pin.mutable_labels())[kPinLabel] = kImage;
  daemon_->PutLease("moby", pin);

  RunResult r = RunDriver(Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Images: [{example.test/zeta:1 false} {example.test/alpha:1 false} "
            "{docker.io/library/alpine:3.20.3 true}]\n"
            "Images: [{example.test/zeta:1 false} {example.test/alpha:1 false} "
            "{docker.io/library/alpine:3.20.3 true}]\n"
            "Images: [{example.test/zeta:1 false} {example.test/alpha:1 false} "
            "{docker.io/library/alpine:3.20.3 false}]\n");
  EXPECT_THAT(PinLeases(), ::testing::IsEmpty());
}

TEST_F(DriverTest, FailedPullPanicsWithStatusTwoAndNoReport) {
  StartPeers();
  testenv::Fault missing;
  // The pattern ends at the tag, so the request by tag fails and requests by digest do not match.
  // The pull thus stops while resolving the reference.
  missing.path_regex = "/manifests/3.20.3$";
  missing.count = -1;
  missing.status = 404;
  registry_->AddFault(missing);
  RunResult r = RunDriver(Env());
  // Status 2 and the "panic: " prefix are how a Go program ends on a panic; a failed connection
  // exits with 1 instead.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::HasSubstr(
                         "panic: failed to pull image docker.io/library/alpine:3.20.3: "
                         "failed to resolve reference \"docker.io/library/alpine:3.20.3\": "
                         "docker.io/library/alpine:3.20.3: not found\n"));
  EXPECT_TRUE(daemon_->Images("moby").empty());
  EXPECT_TRUE(daemon_->Leases("moby").empty());
}

TEST_F(DriverTest, FailedPinPanicsAfterTheFirstReportAndUndoesNothing) {
  StartPeers();
  // The pull and the first report succeed despite this fault, so it first shows when pinning looks
  // up the image. The "not found" at the end of the message comes from the status code, "image
  // gone" from the daemon.
  daemon_->InjectStatus("/containerd.services.images.v1.Images/Get", grpc::StatusCode::NOT_FOUND,
                        "image gone");
  RunResult r = RunDriver(Env());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "Images: [{docker.io/library/alpine:3.20.3 false}]\n");
  EXPECT_THAT(r.err, ::testing::HasSubstr("panic: failed to get image "
                                          "docker.io/library/alpine:3.20.3: image gone: not found\n"));
  // The pulled image stays although pinning failed, and no pin lease is left.
  EXPECT_EQ(daemon_->Images("moby").size(), 1u);
  EXPECT_THAT(PinLeases(), ::testing::IsEmpty());
}

TEST_F(DriverTest, NobodyListeningExitsOneWithTheLogLine) {
  // A socket file that nobody listens on.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // Bound without listen, the socket refuses connections; with no file at all the error would be
  // "no such file or directory" instead.
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  RunResult r = RunDriver(Env());
  close(fd);
  // Closing a Unix socket leaves its file behind, so it is removed separately.
  unlink(kSocket);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // regex_match has to cover all of stderr, so an extra line fails the test; the date and time are
  // the part that may vary.
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to create image manager: )"
                 R"(failed to connect to containerd at /run/containerd/containerd\.sock: )"
                 R"(failed to dial "/run/containerd/containerd\.sock": connection error: )"
                 R"(desc = "transport: error while dialing: dial unix )"
                 R"(/run/containerd/containerd\.sock: connect: connection refused"\n)")))
      << r.err;
}

}  // namespace
}  // namespace ctrimg

// unshare moves just the calling thread, while threads and child processes made later inherit the
// namespace, so the daemon and the program see the same /run. Mounts are made private before the
// tmpfs goes on, or it could spread to the machine's own namespace. A failure does not end the
// run: the reason is kept and the tests are skipped.
int main(int argc, char** argv) {
  // Before any thread exists: a mount namespace of our own, private, with a
  // tmpfs over /run.
  if (unshare(CLONE_NEWNS) != 0) {
    ctrimg::g_namespace_error =
        std::string("cannot create a private mount namespace (needs root): ") + strerror(errno);
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    ctrimg::g_namespace_error = std::string("cannot mount a private /run: ") + strerror(errno);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
