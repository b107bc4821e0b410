// ctrimg push as the built program, the way the README shows it: to a
// registry over TLS with token authorization and a login, reached through a
// CONNECT proxy.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "tests/support/child_process.h"
#include "tests/support/daemon_fixture.h"

namespace ctrimg {
namespace {

using ::testing::HasSubstr;
using testing::IsOk;
using testing::kNs;
using testsupport::RunResult;

constexpr char kPassword[] = "push-Pa55-word";
constexpr char kHost[] = "push.example";

// Pulls a seeded image into the daemon from one registry, then runs the built program to push it
// to a second one, dest_reg_, through proxy_. No login exists until a test calls Login.
class PushCliTest : public testing::PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    seeded_ = testenv::SeedImage(*registry_, "team/app", "1", {.bytes_per_file = 300 << 10});
    ref_ = Ref("team/app", "1");
    ASSERT_THAT(mgr_->Pull(ref_), IsOk());
    // The token realm is on kHost too, so fetching a token takes the same name and certificate as
    // the push itself.
    dest_reg_ = testenv::TestRegistry::Start({.tls = true,
                                              .token_auth = true,
                                              .token_realm = std::string("https://") + kHost + "/token",
                                              .tls_names = {kHost},
                                              .login = std::string("alice:") + kPassword});
    proxy_ = testenv::TestProxy::Start(dest_reg_->port());
    // The program asks the proxy for push.example:443 and the proxy connects to the test
    // registry's real port, so the name never has to resolve.
    proxy_->MapHost(std::string(kHost) + ":443", dest_reg_->port());
    std::filesystem::create_directories(dir_ + "/docker");
  }

  // Stores the login as base64 of user:password in the config file that DOCKER_CONFIG points to.
  // SetUp must have made the directory, since ofstream creates none. The temporary stream closes
  // at the end of the statement, so the file is complete before the next Push.
  void Login() {
    std::ofstream(dir_ + "/docker/config.json")
        << R"({"auths": {")" << kHost << R"(": {"auth": ")" << Base64Encode(std::string("alice:") + kPassword)
        << R"("}}})";
  }

  RunResult Push(std::vector<std::string> flags, const std::string& dest) {
    std::vector<std::string> args = {"-a", daemon_->socket_path(), "-n", kNs, "push"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(ref_);
    args.push_back(dest);
    const auto& ca = testenv::TestCA::Get();
    // SSL_CERT_FILE names the test CA and SSL_CERT_DIR an empty directory, so the registry's
    // certificate is checked against that CA alone.
    RunResult r = testsupport::RunProgram(
        CTRIMG_CLI_PATH, {.args = args,
                          .env = {"PATH=/usr/bin:/bin", "HTTPS_PROXY=" + proxy_->url(),
                                  "SSL_CERT_FILE=" + ca.ca_file, "SSL_CERT_DIR=" + ca.empty_dir,
                                  "DOCKER_CONFIG=" + dir_ + "/docker"}});
    EXPECT_FALSE(r.killed) << r.err;
    // Checked on every run, failed ones included, and over both streams.
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos) << "the password is in the output";
    return r;
  }

  testenv::SeededImage seeded_;
  std::string ref_;
  std::unique_ptr<testenv::TestRegistry> dest_reg_;
  std::unique_ptr<testenv::TestProxy> proxy_;
};

TEST_F(PushCliTest, PushesOverTlsWithALoginThroughAProxy) {
  const std::string dest = std::string(kHost) + "/team/app:1";
  // Without the login the token server grants no push.
  RunResult r = Push({"--progress", "none"}, dest);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("push access denied to " + std::string(kHost) + "/team/app"));
  // The refusal has to come before any upload session is opened.
  EXPECT_EQ(dest_reg_->upload_stats().sessions, 0);

  Login();
  r = Push({"--progress", "plain"}, dest);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output carries just the reference and digest, while progress and the summary go to
  // standard error.
  EXPECT_EQ(r.out, dest + " " + seeded_.amd64_manifest_digest + "\n");
  EXPECT_THAT(r.err, HasSubstr("uploaded"));
  EXPECT_THAT(r.err, HasSubstr("pushed " + dest + " " + seeded_.amd64_manifest_digest));
  EXPECT_THAT(r.err, HasSubstr("sent, 2 layers)"));
  EXPECT_GT(proxy_->connects(), 0);
  const int64_t sent = dest_reg_->upload_stats().bytes;
  // Shows that the byte counter does move, which gives the zero expected after the second push its
  // meaning.
  EXPECT_GT(sent, 0);

  // Again, as JSON lines: every blob exists, nothing is sent.
  dest_reg_->Reset();
  r = Push({"--progress", "json"}, dest);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dest_reg_->upload_stats().bytes, 0);
  std::istringstream lines(r.out);
  std::map<std::string, std::string> states;
  nlohmann::json done;
  for (std::string line; std::getline(lines, line);) {
    // A line that is not JSON makes parse throw, so in this mode standard output may hold nothing
    // else.
    auto j = nlohmann::json::parse(line);
    // Later events overwrite earlier ones, leaving each blob's final state. A digest that was
    // never reported reads as an empty string below and fails the comparison.
    if (j["event"] == "blob") states[j["digest"]] = j["state"];
    if (j["event"] == "done") done = j;
  }
  EXPECT_EQ(states[seeded_.config_digest], "exists");
  EXPECT_EQ(states[seeded_.layer_digests[1]], "exists");
  EXPECT_EQ(done["digest"], seeded_.amd64_manifest_digest);
  EXPECT_EQ(done["sent"], 0);
}

}  // namespace
}  // namespace ctrimg
