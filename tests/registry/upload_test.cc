// The HTTP client's uploads against the local test registry: streamed
// request bodies, PUT, PATCH and DELETE, redirects that keep or refuse a
// body, and the stall limit counting sent bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testenv/registry/fixture.h"
#include "tests/support/test_support.h"
#include "http/client.h"
#include "oci/digest.h"
#include "http/redirect.h"
#include "base/url.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::Pattern;
using ::testing::HasSubstr;
using testenv::Fault;
using testenv::TestRegistry;
using namespace std::chrono_literals;

// A stream over bytes that waits before each of its first reads: a slow
// source on the client's side (the daemon, say), not a slow peer.
class SlowStream final : public ReadSeeker {
 public:
  SlowStream(std::string data, int slow_reads, std::chrono::milliseconds wait)
      : inner_(std::move(data)), slow_(slow_reads), wait_(wait) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (slow_ > 0) {
      --slow_;
      std::this_thread::sleep_for(wait_);
    }
    return inner_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 4096)));
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return inner_.Seek(offset, whence); }
  Result<void> Close() override { return Ok(); }

 private:
  BytesStream inner_;
  int slow_;
  std::chrono::milliseconds wait_;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override { reg_ = TestRegistry::Start(); }

  // A new session's absolute Location.
  std::string Session(HttpClient& client) {
    HttpRequest post;
    post.method = "POST";
    post.url = reg_->base_url() + "/v2/team/app/blobs/uploads/";
    auto resp = client.Do(post, {});
    EXPECT_THAT(resp, IsOk());
    if (!resp.ok()) return "";
    EXPECT_EQ((*resp)->status_code(), 202);
    auto loc = ResolveLocation(post.url, (*resp)->headers().Get("Location").value_or(""));
    EXPECT_THAT(loc, IsOk());
    return loc.ok() ? *loc : "";
  }

  static HttpRequest Streamed(std::string method, std::string url, std::shared_ptr<ReadSeeker> body,
                              int64_t offset, int64_t size) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.body_stream = std::move(body);
    req.body_offset = offset;
    req.body_size = size;
    return req;
  }

  std::unique_ptr<TestRegistry> reg_;
};

TEST_F(UploadTest, StreamedBodiesGoInPatchAndPutAndDeleteEndsASession) {
  HttpClient client;
  const std::string data = Pattern(3 << 20);
  const std::string digest = Sha256Digest(data);
  auto body = std::make_shared<BytesStream>(data);

  // The first 2 MiB in a PATCH, the rest in the PUT that finishes.
  std::string loc = Session(client);
  HttpRequest patch = Streamed("PATCH", loc, body, 0, 2 << 20);
  patch.headers.Set("Content-Range", "0-2097151");
  auto patched = client.Do(patch, {});
  ASSERT_THAT(patched, IsOk());
  ASSERT_EQ((*patched)->status_code(), 202) << (*patched)->ReadAll(4096).value();
  EXPECT_EQ((*patched)->headers().Get("Range"), "0-2097151");
  loc = *ResolveLocation(loc, *(*patched)->headers().Get("Location"));
  HttpRequest put = Streamed("PUT", loc + "&digest=" + digest, body, 2 << 20, (3 << 20) - (2 << 20));
  auto finished = client.Do(put, {});
  ASSERT_THAT(finished, IsOk());
  EXPECT_EQ((*finished)->status_code(), 201);
  EXPECT_EQ(reg_->upload_stats().bytes, 3 << 20);

  HttpRequest get;
  get.url = reg_->base_url() + "/v2/team/app/blobs/" + digest;
  auto got = client.Do(get, {});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ((*got)->ReadAll(4 << 20).value(), data);

  // An in-memory PUT body, then a session cancelled.
  const std::string small = "small blob";
  loc = Session(client);
  HttpRequest one;
  one.method = "PUT";
  one.url = loc + "&digest=" + Sha256Digest(small);
  one.body = small;
  auto r = client.Do(one, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->status_code(), 201);
  loc = Session(client);
  HttpRequest del;
  del.method = "DELETE";
  del.url = loc;
  r = client.Do(del, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->status_code(), 204);
  EXPECT_EQ(reg_->upload_stats().open, 0);

  // A stream that ends before its size fails the request, naming it.
  loc = Session(client);
  auto short_body = std::make_shared<BytesStream>(std::string(100, 'x'));
  EXPECT_THAT(client.Do(Streamed("PATCH", loc, short_body, 0, 200), {}),
              FailsWith(HasSubstr("request body ended 100 bytes short")));
}

TEST_F(UploadTest, RedirectsKeepTheBodyOr307AndRefuseOthers) {
  HttpClient client;
  const std::string data = Pattern(1 << 20);
  auto body = std::make_shared<BytesStream>(data);
  // 307 twice in a row: the PUT and its whole body arrive at the end.
  const std::string loc = Session(client);
  auto u = ParseUrl(loc);
  ASSERT_THAT(u, IsOk());
  const std::string via = reg_->base_url() + "/_redirect/2" + u->path + "?" + u->raw_query + "&digest=" +
                          Sha256Digest(data);
  auto r = client.Do(Streamed("PUT", via, body, 0, static_cast<int64_t>(data.size())), {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->status_code(), 201) << (*r)->ReadAll(4096).value();
  EXPECT_EQ(reg_->upload_stats().bytes, static_cast<int64_t>(data.size()));

  for (int code : {301, 302, 303}) {
    SCOPED_TRACE(code);
    reg_->AddFault({.method = "PUT", .path_regex = "/uploads/", .status = code,
                    .headers = {{"Location", "/elsewhere"}}});
    HttpRequest put;
    put.method = "PUT";
    put.url = Session(client);
    put.body = "x";
    EXPECT_THAT(client.Do(put, {}), FailsWith(HasSubstr("redirect of a PUT request: it would not carry the body")));
  }
  EXPECT_TRUE(reg_->Requests().back().path == "/v2/team/app/blobs/uploads/" ||
              reg_->Requests().back().method == "PUT");
  for (const auto& req : reg_->Requests()) EXPECT_NE(req.path, "/elsewhere");
}

TEST_F(UploadTest, StallLimitCountsSentBytesAndNotTheClientsOwnWaits) {
  HttpClientOptions opts;
  opts.stall_timeout = 500ms;
  HttpClient client(opts);
  // A registry that stops reading the body: the socket's buffers fill, and
  // the upload is stalled.
  const std::string big = Pattern(64 << 20);
  reg_->AddFault({.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 1 << 20, .stall_seconds = 20});
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Do(Streamed("PATCH", Session(client), std::make_shared<BytesStream>(big), 0,
                              static_cast<int64_t>(big.size())),
                     {});
  EXPECT_THAT(r, FailsWith(HasSubstr("received for 500ms")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A body that the client itself is slow to read moves nothing for longer
  // than the limit, and is not stalled for it.
  reg_->ClearFaults();
  const std::string data = Pattern(20000);
  auto slow = std::make_shared<SlowStream>(data, 3, 700ms);
  r = client.Do(Streamed("PUT", Session(client) + "&digest=" + Sha256Digest(data), slow, 0,
                         static_cast<int64_t>(data.size())),
                {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->status_code(), 201);
}

TEST_F(UploadTest, AStreamedBodyPausesAndResumesOverHttp2) {
  testenv::TestCA::Get().TrustInThisProcess();
  auto front = testenv::Http2Front::Start(reg_->port());
  HttpClient client;
  const std::string data = Pattern(3 << 20, 3);
  // Slow reads make the upload run dry and pause, again and again.
  auto body = std::make_shared<SlowStream>(data, 20, 20ms);
  HttpRequest post;
  post.method = "POST";
  post.url = front->base_url() + "/v2/team/app/blobs/uploads/";
  auto opened = client.Do(post, {});
  ASSERT_THAT(opened, IsOk());
  ASSERT_EQ((*opened)->status_code(), 202);
  const std::string loc = *ResolveLocation(post.url, *(*opened)->headers().Get("Location"));
  auto r = client.Do(Streamed("PUT", loc + "&digest=" + Sha256Digest(data), body, 0,
                              static_cast<int64_t>(data.size())),
                     {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)->status_code(), 201) << (*r)->ReadAll(4096).value();
  EXPECT_EQ(reg_->upload_stats().bytes, static_cast<int64_t>(data.size()));
}

}  // namespace
}  // namespace ctrimg::transfer
