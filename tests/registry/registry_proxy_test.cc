// Registry access through an HTTPS proxy, as a pull from a remote registry
// goes: the proxy and the test CA are set in the environment before the
// process's HTTP client is made (it reads them once).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testenv/registry/fixture.h"
#include "tests/support/test_support.h"
#include "http/client.h"
#include "registry/remote.h"
#include "registry/resolver.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::Pattern;
using ::ctrimg::testing::ReadStream;
using testenv::TestProxy;
using testenv::TestRegistry;

TestProxy* g_proxy = nullptr;

class ProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    testenv::TestCA::Get().TrustInThisProcess();
    proxy_ = TestProxy::Start(1);
    g_proxy = proxy_.get();
    setenv("HTTPS_PROXY", proxy_->url().c_str(), 1);
    setenv("HTTP_PROXY", proxy_->url().c_str(), 1);
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
  }
  void TearDown() override {
    g_proxy = nullptr;
    proxy_.reset();
  }

 private:
  std::unique_ptr<TestProxy> proxy_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";

// Reads every blob on a thread of its own, all at once, as a pull starts
// them; returns how many arrived intact.
int FetchAllAtOnce(BlobSource& remote, const std::vector<std::string>& blobs, const std::vector<std::string>& digests) {
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (size_t i = 0; i < blobs.size(); ++i) {
    readers.emplace_back([&, i] {
      auto body = ReadStream(*remote.Open({"", digests[i], static_cast<int64_t>(blobs[i].size())}, {}));
      if (!body.ok()) {
        ADD_FAILURE() << body.error().text();
      } else if (*body == blobs[i]) {
        ++good;
      }
    });
  }
  for (auto& t : readers) t.join();
  return good.load();
}

TEST(ProxyTest, RemoteRegistryOverTlsWithTokens) {
  auto reg = TestRegistry::Start({.tls = true, .token_auth = true, .token_realm = "https://auth.docker.io/token"});
  g_proxy->MapHost("registry-1.docker.io:443", reg->port());
  g_proxy->MapHost("auth.docker.io:443", reg->port());
  const std::string manifest = R"({"schemaVersion":2})";
  const std::string digest = reg->PutManifest("library/alpine", "3.20.3", std::string(kOciManifest), manifest);
  const std::string blob = Pattern(100000, 1);
  const std::string blob_digest = reg->PutBlob("library/alpine", blob);

  auto remote = NewRegistryRemote();
  auto r = remote->Resolve("docker.io/library/alpine:3.20.3", {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, "docker.io/library/alpine:3.20.3");
  EXPECT_EQ(r->descriptor.digest, digest);
  auto body = ReadStream(*remote->Open({"", blob_digest, static_cast<int64_t>(blob.size())}, {}));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, blob);

  EXPECT_EQ(reg->token_requests(), 1);
  const auto targets = g_proxy->targets();
  EXPECT_EQ(std::set<std::string>(targets.begin(), targets.end()),
            (std::set<std::string>{"registry-1.docker.io:443", "auth.docker.io:443"}));
  // One tunnel per host: the registry's connection is kept for every request.
  EXPECT_EQ(g_proxy->connects(), 2);
  for (const auto& req : reg->Requests()) {
    if (req.path.find("/blobs/") != std::string::npos) {
      EXPECT_EQ(req.headers.count("Authorization"), 1u);
    }
  }
}

TEST(ProxyTest, LoopbackRegistriesAreNeverProxied) {
  auto reg = TestRegistry::Start();
  reg->PutManifest("a", "1", std::string(kOciManifest), "{}");
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    SCOPED_TRACE(host);
    auto r = NewRegistryRemote()->Resolve(host + ":" + std::to_string(reg->port()) + "/a:1", {});
    EXPECT_THAT(r, IsOk());
  }
  EXPECT_EQ(g_proxy->connects(), 0);
  EXPECT_TRUE(g_proxy->forwarded().empty());
  EXPECT_EQ(reg->Requests().size(), 2u);
}

TEST(ProxyTest, Http2MultiplexesParallelBlobReads) {
  auto reg = TestRegistry::Start();
  reg->PutManifest("library/app", "1", std::string(kOciManifest), "{}");
  std::vector<std::string> blobs, digests;
  for (int i = 0; i < 6; ++i) {
    blobs.push_back(Pattern(1u << 20, i + 10));
    digests.push_back(reg->PutBlob("library/app", blobs.back()));
  }
  auto front = testenv::Http2Front::Start(reg->port());
  g_proxy->MapHost("registry-1.docker.io:443", front->port());

  auto remote = NewRegistryRemote();
  ASSERT_THAT(remote->Resolve("docker.io/library/app:1", {}), IsOk());
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (size_t i = 0; i < blobs.size(); ++i) {
    readers.emplace_back([&, i] {
      auto body = ReadStream(*remote->Open({"", digests[i], static_cast<int64_t>(blobs[i].size())}, {}));
      if (body.ok() && *body == blobs[i]) ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(front->client_connections(), 1);
  EXPECT_EQ(g_proxy->connects(), 1);
}

TEST(ProxyTest, BlobReadsSpreadOverTheConnectionsAsked) {
  auto reg = TestRegistry::Start();
  reg->PutManifest("library/app", "1", std::string(kOciManifest), "{}");
  std::vector<std::string> blobs, digests;
  for (int i = 0; i < 8; ++i) {
    blobs.push_back(Pattern(1u << 20, i + 30));
    digests.push_back(reg->PutBlob("library/app", blobs.back()));
  }
  auto front = testenv::Http2Front::Start(reg->port());
  g_proxy->MapHost("registry-1.docker.io:443", front->port());
  HttpClient client;
  auto remote = NewRegistryRemote(client, RegistryOptions{.max_connections = 4});
  ASSERT_THAT(remote->Resolve("docker.io/library/app:1", {}), IsOk());
  EXPECT_EQ(FetchAllAtOnce(*remote, blobs, digests), 8);
  // The resolution's connection carries blobs too.
  EXPECT_EQ(front->client_connections(), 4);
}

TEST(ProxyTest, ManyLayersOverHttp11AndTlsWaitForAFewConnections) {
  // A registry that speaks HTTP/1.1 only, and 300 layers fetched at once, as
  // a pull of a large image starts them: transfers queue for a handful of
  // connections (each a tunnel through the proxy) instead of opening one
  // each, and time spent queued inside the client fails no handshake.
  constexpr int kLayers = 300;
  auto reg = TestRegistry::Start({.tls = true});
  g_proxy->MapHost("registry-1.docker.io:443", reg->port());
  reg->PutManifest("library/many", "1", std::string(kOciManifest), "{}");
  std::vector<std::string> blobs, digests;
  for (int i = 0; i < kLayers; ++i) {
    blobs.push_back(Pattern(64u << 10, i + 100));
    digests.push_back(reg->PutBlob("library/many", blobs.back()));
  }
  const int connects_before = g_proxy->connects();
  auto remote = NewRegistryRemote();
  auto r = remote->Resolve("docker.io/library/many:1", {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(FetchAllAtOnce(*remote, blobs, digests), kLayers);
  const int connects = g_proxy->connects() - connects_before;
  EXPECT_GE(connects, 1);
  EXPECT_LE(connects, HttpClientOptions{}.max_connections_per_host);
  // Later connections resume a TLS session of an earlier one (which of
  // those opened at once find a session stored depends on timing).
  const auto [tls, resumed] = reg->tls_connections();
  EXPECT_EQ(tls, connects);
  EXPECT_GT(resumed, 0);
}

// Many small layers fetched at once through the proxy, as a pull of a large
// image starts them, over HTTP/2 (nghttpx) and HTTP/1.1 (the registry's own
// TLS). libcurl 7.88 may hand a transfer to a multiplexed connection whose
// tunnel is not yet through ("send: no filter connected"); every blob must
// arrive intact however the connections come and go.
class ManyLayersTest : public ::testing::TestWithParam<bool> {};

TEST_P(ManyLayersTest, AllArriveThroughTheProxy) {
  const bool http2 = GetParam();
  constexpr int kLayers = 300;
  auto reg = TestRegistry::Start({.tls = !http2});
  reg->PutManifest("library/many", "1", std::string(kOciManifest), "{}");
  std::vector<std::string> blobs, digests;
  for (int i = 0; i < kLayers; ++i) {
    blobs.push_back(Pattern(64u << 10, i + 1000));
    digests.push_back(reg->PutBlob("library/many", blobs.back()));
  }
  std::unique_ptr<testenv::Http2Front> front;
  if (http2) front = testenv::Http2Front::Start(reg->port());
  g_proxy->MapHost("registry-1.docker.io:443", http2 ? front->port() : reg->port());
  // Its own client, so that no connection of an earlier test is reused;
  // 300 streams are more than one HTTP/2 connection of nghttpx takes (100).
  HttpClient client;
  auto remote = NewRegistryRemote(client);
  auto r = remote->Resolve("docker.io/library/many:1", {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(FetchAllAtOnce(*remote, blobs, digests), kLayers);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ManyLayersTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Http2" : "Http11"; });

}  // namespace
}  // namespace ctrimg::transfer
