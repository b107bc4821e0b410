// Registry access against the local test registry: resolution, token
// authorization, retries, redirects, fetch streams and their resumption,
// stalls, gzip, cancellation, back-off and HTTP/2 multiplexing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstring>
#include <sstream>
#include <chrono>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "testenv/registry/fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/wait.h"
#include "registry/auth.h"
#include "http/backoff.h"
#include "http/client.h"
#include "registry/errors.h"
#include "registry/remote.h"
#include "oci/digest.h"
#include "registry/ranged_fetch.h"
#include "registry/remote_fetch.h"
#include "base/log.h"
#include "registry/resolver.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::IsOkAndHolds;
using ::ctrimg::testing::Pattern;
using ::ctrimg::testing::ReadStream;
using ::ctrimg::testing::ReadStreamFull;
using ::testing::AllOf;
using ::testing::Gt;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testenv::Fault;
using testenv::LoggedRequest;
using testenv::RegistryOptions;
using testenv::TestRegistry;
using namespace std::chrono_literals;

constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// Filters the registry's request log, which keeps the order of arrival, so callers can index the
// result as first request, second request and so on. An empty method matches every method;
// path_part is a plain substring of the path, not a pattern.
std::vector<LoggedRequest> Matching(const TestRegistry& reg, std::string_view method, std::string_view path_part) {
  std::vector<LoggedRequest> out;
  for (auto& r : reg.Requests()) {
    if ((method.empty() || r.method == method) && r.path.find(path_part) != std::string::npos) out.push_back(r);
  }
  return out;
}

std::string Header(const LoggedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// Gives each test a registry of its own, holding one manifest tagged 1.0 and one layer blob of
// 300000 bytes in library/app. Tests inject faults into the registry, act through a remote or an
// HTTP client, and then compare both the result and the logged requests.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRegistry({}); }

  // Replaces the registry of SetUp when a test calls it again with other options. The host changes
  // with it, so strings from Ref() or BlobUrl() and remotes made earlier still point at the old
  // registry; call it first in a test.
  void StartRegistry(RegistryOptions opts) {
    reg_ = TestRegistry::Start(std::move(opts));
    host_ = reg_->host();
    manifest_ = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})";
    manifest_digest_ = reg_->PutManifest("library/app", "1.0", std::string(kOciManifest), manifest_);
    blob_ = Pattern(300000);
    blob_digest_ = reg_->PutBlob("library/app", blob_);
    // Request counts are exact in many tests, so the log has to start empty after the content is
    // stored.
    reg_->ClearRequests();
  }

  // Puts a colon before the object, so this fits tags; references by digest are put together from
  // host_ in the tests themselves.
  std::string Ref(std::string_view object = "1.0") const { return host_ + "/library/app:" + std::string(object); }
  Descriptor Blob() const { return Descriptor{std::string(kLayer), blob_digest_, static_cast<int64_t>(blob_.size())}; }
  std::string BlobUrl() const { return reg_->base_url() + "/v2/library/app/blobs/" + blob_digest_; }

  // A remote that has resolved the test image.
  std::unique_ptr<Remote> Resolved(HttpClient& client = HttpClient::Shared()) {
    // A descriptor names no repository, so Open relies on the one that the remote resolved last.
    // Without this step a blob would have no repository to be fetched from.
    auto remote = NewRegistryRemote(client);
    auto r = remote->Resolve(Ref(), {});
    // A non-fatal check, because the fatal ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_THAT(r, IsOk());
    return remote;
  }

  std::unique_ptr<TestRegistry> reg_;
  std::string host_;
  std::string manifest_, manifest_digest_;
  std::string blob_, blob_digest_;
};

TEST_F(RegistryTest, ResolvesTagWithOneHead) {
  auto remote = NewRegistryRemote();
  auto r = remote->Resolve(Ref(), {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, Ref());
  EXPECT_EQ(r->descriptor.media_type, kOciManifest);
  EXPECT_EQ(r->descriptor.digest, manifest_digest_);
  EXPECT_EQ(r->descriptor.size, static_cast<int64_t>(manifest_.size()));
  auto reqs = reg_->Requests();
  // One request settles the resolution: the HEAD answer carries type, digest and size, so there is
  // no probe before it and no GET after it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].path, "/v2/library/app/manifests/1.0");
  EXPECT_EQ(Header(reqs[0], "Accept"), kResolveAccept);
  EXPECT_EQ(Header(reqs[0], "User-Agent"), UserAgent());
  EXPECT_EQ(Header(reqs[0], "Authorization"), "<none>");
  // A manifest's size and digest are taken from the headers here, and no encoding is asked for
  // that could make them describe other bytes.
  EXPECT_EQ(Header(reqs[0], "Accept-Encoding"), "<none>");
}

// The tag "ignored" does not exist in the registry, so the resolution can succeed only if the
// digest alone goes into the path. The name is still returned as the caller wrote it, tag
// included.
TEST_F(RegistryTest, TagAndDigestResolveByDigestOnly) {
  const std::string ref = host_ + "/library/app:ignored@" + manifest_digest_;
  auto r = NewRegistryRemote()->Resolve(ref, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->name, ref);
  EXPECT_EQ(r->descriptor.digest, manifest_digest_);
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v2/library/app/manifests/" + manifest_digest_);
}

TEST_F(RegistryTest, ResolutionFailures) {
  const std::string bad_digest_header = "sha256:nothex";
  // A fault without a count applies to one matching request. The three here are told apart by the
  // tag at the end of the path, so their order does not matter.
  reg_->AddFault({.method = "HEAD", .path_regex = "manifests/bad$", .status = 200,
                  .headers = {{"Docker-Content-Digest", bad_digest_header}, {"Content-Length", "10"}}});
  reg_->AddFault({.method = "HEAD", .path_regex = "manifests/teapot$", .status = 418});
  reg_->AddFault({.method = "HEAD", .path_regex = "manifests/moved$", .status = 302});
  struct Case {
    std::string ref;
    std::string error;
  };
  const std::string base = reg_->base_url();
  // The texts are compared in full. A reference is split at its first slash, with the part before
  // it taken as the host: "alpine:3.20" has no slash, so 3.20 is read as a port and the parse
  // fails.
  const Case cases[] = {
      {host_ + "/library/app", "object required"},
      {host_ + "/library/app@sha256:abc", "invalid checksum digest length"},
      // An "@" with nothing after it is an empty digest, not the tag alone.
      {host_ + "/library/app:1.0@", "invalid checksum digest format"},
      {host_ + "/library/app@", "invalid checksum digest format"},
      {host_ + "/library/app:missing", host_ + "/library/app:missing: not found"},
      {host_ + "/library/app:bad",
       "\"sha256:nothex\" in header not a valid digest: invalid checksum digest length"},
      {host_ + "/library/app:teapot",
       "unexpected status from HEAD request to " + base + "/v2/library/app/manifests/teapot: 418 I'm a Teapot"},
      {host_ + "/library/app:moved",
       "unexpected status from HEAD request to " + base + "/v2/library/app/manifests/moved: 302 Found"},
      {"alpine:3.20", "parse \"dummy://alpine:3.20\": invalid port \":3.20\" after host"},
      {"localhost:/a:b", "invalid host name format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    // A new remote for each case keeps one failed resolution from affecting the next.
    EXPECT_THAT(NewRegistryRemote()->Resolve(c.ref, {}), FailsWith(c.error));
  }
  // Nothing is sent for a reference that fails before resolution.
  EXPECT_TRUE(Matching(*reg_, "", "/library/app/manifests/1.0").empty());
}

TEST_F(RegistryTest, NameLookupFailureIsATransportError) {
  // No default registry is filled in: the first component, "library", becomes the host and
  // "alpine" the repository, and a host that is not loopback is addressed over https. The test
  // needs a machine where the name "library" leads to no registry.
  auto r = NewRegistryRemote()->Resolve("library/alpine:3.20.3", {});
  const std::string prefix = "failed to do request: Head \"https://library/v2/alpine/manifests/3.20.3\": ";
  // The reason after the prefix comes from the system's resolver and differs between machines, so
  // the check asks just that there is one.
  EXPECT_THAT(r, FailsWith(AllOf(StartsWith(prefix), SizeIs(Gt(prefix.size())))));
}

// A digest may name a blob instead of a manifest. The manifests path is tried first and its 404
// leads to the blobs path, which is why the log shows two requests for one resolution.
TEST_F(RegistryTest, DigestReferenceFallsBackToBlobPath) {
  auto r = NewRegistryRemote()->Resolve(host_ + "/library/app@" + blob_digest_, {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->descriptor.digest, blob_digest_);
  EXPECT_EQ(r->descriptor.size, static_cast<int64_t>(blob_.size()));
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v2/library/app/manifests/" + blob_digest_);
  EXPECT_EQ(reqs[0].status, 404);
  EXPECT_EQ(reqs[1].path, "/v2/library/app/blobs/" + blob_digest_);
}

TEST_F(RegistryTest, HeadAnswered405IsSentAsGet) {
  // The fault is tied to HEAD, so the GET that follows reaches the real manifest.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .status = 405});
  auto r = NewRegistryRemote()->Resolve(Ref(), {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->descriptor.digest, manifest_digest_);
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
}

TEST_F(RegistryTest, TooManyRequestsSixTimes) {
  // A count of -1 keeps the fault in force for every matching request, so the remote has to stop
  // by its own limit.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = -1, .status = 429});
  auto r = NewRegistryRemote()->Resolve(Ref(), {});
  ASSERT_THAT(r, FailsWith("unexpected status from HEAD request to " + reg_->base_url() +
                           "/v2/library/app/manifests/1.0: 429 Too Many Requests"));
  // The status is also available as a typed error, so callers can act on the code without reading
  // the text.
  const UnexpectedStatus* s = r.error().As<UnexpectedStatus>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 429);
  // The first request and five retries make six; the sixth 429 is passed on to the caller.
  EXPECT_EQ(reg_->Requests().size(), 6u);

  // Five are retried away; the sixth answer is the normal one.
  reg_->Reset();
  // Reset drops the faults and the log but keeps the stored manifests and blobs. A 408 is retried
  // under the same limit as a 429: five of them use up the five retries, and the sixth request
  // gets the manifest.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = 5, .status = 408});
  EXPECT_THAT(NewRegistryRemote()->Resolve(Ref(), {}), IsOk());
  EXPECT_EQ(reg_->Requests().size(), 6u);
}

// A remote that waits out 429 and 503, as the command line's is, and
// records the waits it was told of.
struct PatientRemote {
  // Takes any policy but forces the back-off on and installs its own callback. The callback holds
  // a pointer to this object, which therefore has to stay at one address for as long as the remote
  // lives.
  explicit PatientRemote(BackoffPolicy policy = {}) {
    policy.enabled = true;
    policy.on_wait = [this](const BackoffWait& w) {
      // Requests may run on other threads than the test's, as in the test of two requests to one
      // host, so the record is guarded on both sides.
      std::lock_guard lock(mu);
      waits.push_back(w);
    };
    // Qualified, because the bare name RegistryOptions means the test registry's options in this
    // file.
    transfer::RegistryOptions opts;
    opts.backoff = std::move(policy);
    remote = NewRegistryRemote(std::move(opts));
  }
  // Returns a copy made under the lock, so the caller can walk it while further waits are being
  // recorded.
  std::vector<BackoffWait> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }
  std::mutex mu;
  std::vector<BackoffWait> waits;
  // Declared last and so destroyed first: the callback inside it uses the mutex and the list
  // above, which must outlive it.
  std::unique_ptr<Remote> remote;
};

TEST_F(RegistryTest, RetryAfterIsWaitedOut) {
  // Three refusals asking for 2 seconds each give the lower bound of 6 seconds below, and three
  // refusals plus the final answer give at most four requests.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = 3, .status = 429,
                  .headers = {{"Retry-After", "2"}}});
  PatientRemote patient;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_THAT(patient.remote->Resolve(Ref(), {}), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_LE(Matching(*reg_, "", "/manifests/1.0").size(), 4u);
  const auto waits = patient.Waits();
  ASSERT_EQ(waits.size(), 3u);
  for (const auto& w : waits) {
    EXPECT_EQ(w.host, host_);
    EXPECT_EQ(w.status, 429);
    EXPECT_EQ(w.status_text, "429 Too Many Requests");
    EXPECT_EQ(w.wait, 2s);
    // Tells a wait that the registry named in its header from one that the policy computed.
    EXPECT_TRUE(w.retry_after);
  }
}

TEST_F(RegistryTest, ServiceUnavailableBacksOffWithoutTheHeader) {
  // Without the back-off a 503 is the request's answer at once.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = 1, .status = 503});
  // The default remote has the back-off off, and a 503 is not among the statuses that it retries
  // at once, so a single request is made.
  EXPECT_THAT(NewRegistryRemote()->Resolve(Ref(), {}), FailsWith(::testing::HasSubstr("503 Service Unavailable")));
  EXPECT_EQ(reg_->Requests().size(), 1u);

  // With it: jittered exponential steps, then a date in the header.
  reg_->Reset();
  // Faults on the same path are used up in the order in which they were added: three 503 answers
  // without the header, then one with a date, then the real blob. That makes five GET requests and
  // four waits.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = 3, .status = 503});
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = 1, .status = 503,
                  .headers = {{"Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT"}}});
  PatientRemote patient({.first = 100ms});
  ASSERT_THAT(patient.remote->Resolve(Ref(), {}), IsOk());
  auto body = ReadStream(*patient.remote->Open(Blob(), {}));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, blob_);
  EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), 5u);
  const auto waits = patient.Waits();
  ASSERT_EQ(waits.size(), 4u);
  // The step doubles from 100ms and the jitter may take off up to half of it: 50 to 100ms for the
  // first wait, 100 to 200ms for the second, 200 to 400ms for the third.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(waits[i].retry_after);
    EXPECT_GE(waits[i].wait, 50ms * (1 << i));
    EXPECT_LE(waits[i].wait, 100ms * (1 << i));
  }
  EXPECT_TRUE(waits[3].retry_after);
  // A date that has passed asks for no wait at all. The negative difference becomes zero, and the
  // wait is still reported to the callback.
  EXPECT_EQ(waits[3].wait, 0ms);
}

TEST_F(RegistryTest, BackoffIsBoundedPerWaitAndPerRequest) {
  // A registry that never stops asking: one capped wait fits the budget,
  // the next would not, and the answer after it is the request's.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = -1, .status = 429,
                  .headers = {{"Retry-After", "3600"}}});
  // The hour asked for is cut to 700ms. A second wait of that length would bring the total to
  // 1400ms, over the 1 second allowed, so the second 429 is returned: two requests and one wait.
  PatientRemote patient({.max_wait = 700ms, .max_total = 1s});
  const auto start = std::chrono::steady_clock::now();
  auto r = patient.remote->Resolve(Ref(), {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_THAT(r, FailsWith("unexpected status from HEAD request to " + reg_->base_url() +
                           "/v2/library/app/manifests/1.0: 429 Too Many Requests"));
  EXPECT_GE(took, 700ms);
  // Leaves room for a slow machine but is far below the hour in the header, so it shows that the
  // cap was applied.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(reg_->Requests().size(), 2u);
  ASSERT_EQ(patient.Waits().size(), 1u);
  EXPECT_EQ(patient.Waits()[0].wait, 700ms);
}

TEST_F(RegistryTest, OneHostsBackoffHoldsItsOtherRequests) {
  PatientRemote patient;
  ASSERT_THAT(patient.remote->Resolve(Ref(), {}), IsOk());
  reg_->ClearRequests();
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = 1, .status = 429,
                  .headers = {{"Retry-After", "2"}}});
  std::atomic<bool> blob_ok = false;
  // Meets the 429 on its own thread, so that the test's thread can send another request while this
  // one is waiting.
  std::jthread blob([&] {
    auto body = ReadStream(*patient.remote->Open(Blob(), {}));
    blob_ok = body.ok() && *body == blob_;
  });
  // The second request must start after the host's wait has begun; otherwise it would go out at
  // once and prove nothing.
  ASSERT_TRUE(::ctrimg::testing::WaitUntil([&] { return !patient.Waits().empty(); }));
  // Another request of the pull, to another path of that host, waits too.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_THAT(patient.remote->Resolve(Ref(), {}), IsOk());
  // Less than the full 2 seconds, because part of the wait has passed before the clock is read.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1500ms);
  // Joined by hand, since the result and the request log below are complete only once the thread
  // has ended.
  blob.join();
  EXPECT_TRUE(blob_ok);
  EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), 2u);
}

TEST_F(RegistryTest, AWaitedOutAnswerIsNoEarlierAnswerToAChallenge) {
  // A token that the registry stopped taking, met right after a back-off
  // answer, still starts the request over once with a fresh token.
  StartRegistry({.token_auth = true});
  PatientRemote patient;
  ASSERT_THAT(patient.remote->Resolve(Ref(), {}), IsOk());
  ASSERT_EQ(reg_->token_requests(), 1);
  // The second resolution goes: HEAD with the old token answered 429, the same HEAD again answered
  // 401, a new token, then HEAD accepted. If the 429 counted as an earlier answer to the
  // challenge, the 401 would look like a repeated refusal and end the request.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = 1, .status = 429,
                  .headers = {{"Retry-After", "0"}}});
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = 1, .status = 401,
                  .headers = {{"WWW-Authenticate", "Bearer realm=\"" + reg_->token_realm() +
                                                       "\",service=\"registry.test\",error=\"invalid_token\""}}});
  EXPECT_THAT(patient.remote->Resolve(Ref(), {}), IsOk());
  EXPECT_EQ(reg_->token_requests(), 2);
}

TEST_F(RegistryTest, StopEndsABackoffWait) {
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .count = -1, .status = 429,
                  .headers = {{"Retry-After", "60"}}});
  PatientRemote patient;
  std::stop_source stop;
  // Stops only once a wait has been recorded, so the stop lands inside the back-off and not before
  // the request is sent.
  std::jthread canceller([&] {
    EXPECT_TRUE(::ctrimg::testing::WaitUntil([&] { return !patient.Waits().empty(); }));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = patient.remote->Resolve(Ref(), stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(is(r.error(), ErrorClass::kCancelled)) << r.error().text();
  // The stop ends the request itself, not just the wait: nothing more is sent after it.
  EXPECT_EQ(reg_->Requests().size(), 1u);
}

TEST_F(RegistryTest, MissingDigestHeaderDigestsTheBody) {
  // The empty method makes the fault match both the HEAD and the GET, so the digest can come from
  // nowhere but the body.
  reg_->AddFault({.method = "", .path_regex = "/manifests/", .count = -1, .drop_headers = {"Docker-Content-Digest"}});
  auto r = NewRegistryRemote()->Resolve(Ref(), {});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->descriptor.digest, Sha256Digest(manifest_));
  EXPECT_EQ(r->descriptor.size, static_cast<int64_t>(manifest_.size()));
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // HEAD has no body to digest, so a GET with the same Accept value follows it.
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(Header(reqs[1], "Accept"), kResolveAccept);
}

TEST_F(RegistryTest, Schema1DigestIsOverTheSignedPayload) {
  // The helper returns the signed document and the payload that its signature covers. They differ,
  // so a digest over the wrong one would not match.
  const auto doc = ::ctrimg::testing::MakeSchema1("library/app");
  const std::string& body = doc.body;
  // The second type is one under which such a manifest may be served as plain text; the descriptor
  // must still carry the schema 1 type.
  for (const std::string& type : {std::string(kMediaTypeDockerSchema1), std::string("text/plain; charset=utf-8")}) {
    SCOPED_TRACE(type);
    reg_->Reset();
    reg_->PutManifest("library/app", "v1", type, body);
    reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/v1", .drop_headers = {"Docker-Content-Digest"}});
    auto r = NewRegistryRemote()->Resolve(Ref("v1"), {});
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->descriptor.media_type, kMediaTypeDockerSchema1);
    EXPECT_EQ(r->descriptor.digest, Sha256Digest(doc.payload));
    // The size counts the whole document as sent, signatures included, although the digest covers
    // the payload alone.
    EXPECT_EQ(r->descriptor.size, static_cast<int64_t>(body.size()));
  }
}

TEST_F(RegistryTest, ManifestSizeLimit) {
  // The limit itself is accepted, at 4393216 bytes, and one byte more is refused, so the pair pins
  // the exact boundary.
  const std::string small(static_cast<size_t>(kMaxManifestSize), 'x');
  const std::string big(static_cast<size_t>(kMaxManifestSize) + 1, 'x');
  reg_->PutManifest("library/app", "small", std::string(kOciManifest), small);
  reg_->PutManifest("library/app", "big", std::string(kOciManifest), big);
  auto ok = NewRegistryRemote()->Resolve(Ref("small"), {});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->descriptor.size, 4393216);
  auto r = NewRegistryRemote()->Resolve(Ref("big"), {});
  ASSERT_THAT(r, FailsWith("rejecting 4393217 byte manifest for " + Ref("big") + ": not found"));
  // An oversized manifest is classed as not found, so callers that test for the class treat it
  // like a missing one.
  EXPECT_TRUE(is(r.error(), ErrorClass::kNotFound));

  // Without a length the body is read, but never past the limit.
  reg_->AddFault({.path_regex = "/manifests/big", .count = -1, .drop_headers = {"Content-Length", "Docker-Content-Digest"}});
  EXPECT_THAT(NewRegistryRemote()->Resolve(Ref("big"), {}),
              FailsWith("rejecting 4393217 byte manifest for " + Ref("big") + ": not found"));
}

TEST_F(RegistryTest, ContentErrors) {
  auto remote = Resolved();
  // No fault matches this digest, so its requests get the registry's own 404. The faults below
  // pick their digests by the first hex digit, 1 or 2.
  const std::string missing = "sha256:" + std::string(64, '0');
  const std::string base = reg_->base_url() + "/v2/library/app";
  reg_->AddFault({.method = "GET", .path_regex = "blobs/sha256:1", .count = -1, .status = 403,
                  .body = R"({"errors":[{"code":"DENIED","message":"go away"}]})"});
  reg_->AddFault({.method = "GET", .path_regex = "blobs/sha256:2", .count = -1, .status = 500, .body = "<html>"});
  const std::string d1 = "sha256:1" + std::string(63, '0');
  const std::string d2 = "sha256:2" + std::string(63, '0');
  struct Case {
    Descriptor desc;
    std::string error;
    bool not_found;
  };
  // The media type chooses the path: a manifest type is asked for under /manifests/, while an
  // empty type goes to /blobs/. A server's message is added to the error when the body is a
  // registry error document, as for the 403; the "<html>" body of the 500 is left out.
  const Case cases[] = {
      {{std::string(kLayer), missing, 10},
       "failed to open stream for " + missing + ": could not fetch content descriptor " + missing + " (" +
           std::string(kLayer) + ") from remote: not found",
       true},
      {{std::string(kOciManifest), missing, 10},
       "failed to open stream for " + missing + ": content at " + base + "/manifests/" + missing +
           " not found: not found",
       true},
      {{"", d1, 10},
       "failed to open stream for " + d1 + ": unexpected status code " + base + "/blobs/" + d1 +
           ": 403 Forbidden - Server message: denied: go away",
       false},
      {{"", d2, 10},
       "failed to open stream for " + d2 + ": unexpected status code " + base + "/blobs/" + d2 +
           ": 500 Internal Server Error",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc.digest);
    // Open itself reports no failure. The request is made by the first read, and that is where its
    // error appears.
    auto s = remote->Open(c.desc, {});
    auto r = ReadStream(*s);
    EXPECT_THAT(r, FailsWith(c.error));
    if (!r.ok()) {
      // Only the missing content has the not-found class; a refusal or a server error must not be
      // taken for absence.
      EXPECT_EQ(is(r.error(), ErrorClass::kNotFound), c.not_found);
    }
  }
  auto reqs = Matching(*reg_, "GET", "blobs/sha256:1");
  ASSERT_FALSE(reqs.empty());
  // With no media type in the descriptor there is nothing specific to ask for, so the wildcard
  // stands alone.
  EXPECT_EQ(Header(reqs[0], "Accept"), "*/*");
}

TEST_F(RegistryTest, StreamsAndResumesAtAnOffset) {
  auto remote = Resolved();
  // Whole stream in small reads, then a resumed one.
  auto s = remote->Open(Blob(), {});
  // Reads of 1000 bytes are much smaller than the 300000-byte blob, so the stream has to carry its
  // position over some 300 calls within one answer.
  auto all = ReadStream(*s, 1000);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(*all, blob_);
  EXPECT_EQ(Header(Matching(*reg_, "GET", "/blobs/")[0], "Accept"), std::string(kLayer) + ", */*");
  EXPECT_THAT(ReadStream(*s), IsOkAndHolds(""));  // at the end: no new request
  EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), 1u);

  struct Case {
    Fault fault;
    std::string error;  // "" = the tail of the blob is read
  };
  const int64_t offset = 123456;
  // An ignored range is made up for by reading and dropping the first 123456 bytes. A
  // Content-Range that starts elsewhere is refused, since its bytes would land at the wrong
  // offset. The last two cases differ in how the discarding ends: by a connection cut after 1000
  // bytes, or by a complete body of just 5.
  const Case cases[] = {
      {Fault{.count = 0}, ""},
      {Fault{.method = "GET", .ignore_range = true}, ""},
      {Fault{.method = "GET", .content_range = "bytes 5-9/300000"},
       "failed to open stream for " + blob_digest_ + ": unhandled content range in response: bytes 5-9/300000"},
      {Fault{.method = "GET", .cut_after_bytes = 1000, .ignore_range = true},
       "failed to open stream for " + blob_digest_ + ": failed to discard to offset: unexpected EOF"},
      {Fault{.method = "GET", .status = 200, .body = "short"},
       "failed to open stream for " + blob_digest_ + ": unable to discard to offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    reg_->Reset();
    // A count of zero marks the case without a fault.
    if (c.fault.count != 0) reg_->AddFault(c.fault);
    auto st = remote->Open(Blob(), {});
    // The seek just moves the position; the single GET counted below already carries the new
    // offset.
    ASSERT_THAT(st->Seek(offset, Whence::kSet), IsOkAndHolds(offset));
    auto tail = ReadStream(*st);
    if (!c.error.empty()) {
      EXPECT_THAT(tail, FailsWith(c.error));
      continue;
    }
    ASSERT_THAT(tail, IsOk());
    EXPECT_EQ(*tail, blob_.substr(offset));
    auto reqs = Matching(*reg_, "GET", "/blobs/");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Header(reqs[0], "Range"), "bytes=123456-");
    // The offset counts decoded bytes, so a range must be taken from the plain content. Gzip is
    // left out of requests that carry a range.
    EXPECT_EQ(Header(reqs[0], "Accept-Encoding"), "<none>");
  }
}

TEST_F(RegistryTest, SeekRules) {
  auto remote = Resolved();
  auto s = remote->Open(Blob(), {});
  const int64_t size = static_cast<int64_t>(blob_.size());
  // From the end of 300000 bytes, -10 gives 299990, and 5 further on gives 299995. The size comes
  // from the descriptor, so no request is needed to seek from the end.
  EXPECT_THAT(s->Seek(-10, Whence::kEnd), IsOkAndHolds(size - 10));
  EXPECT_THAT(s->Seek(5, Whence::kCurrent), IsOkAndHolds(size - 5));
  // The refused seek leaves the position alone: the read that follows still returns the last 5
  // bytes.
  EXPECT_THAT(s->Seek(-1, Whence::kSet), FailsWith("negative seek offset: invalid argument"));
  EXPECT_THAT(ReadStream(*s), IsOkAndHolds(blob_.substr(blob_.size() - 5)));
  EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), 1u);
  // A size of -1 stands for unknown. Such content can be read through to its end, but it has no
  // end to seek from.
  Descriptor unknown = Blob();
  unknown.size = -1;
  auto u = remote->Open(unknown, {});
  EXPECT_THAT(u->Seek(0, Whence::kEnd),
              FailsWith("cannot seek from the end of content of unknown size: unavailable"));
  EXPECT_THAT(ReadStream(*u), IsOkAndHolds(blob_));
  EXPECT_THAT(s->Close(), IsOk());
  EXPECT_THAT(s->Seek(0, Whence::kSet), FailsWith("seek on a closed stream: unavailable"));
  // A read into an empty buffer succeeds with 0 even on a closed stream, unlike a seek.
  EXPECT_THAT(s->Read(std::span<char>()), IsOkAndHolds(0u));
}

TEST_F(RegistryTest, PrematureEndsReopenWithRange) {
  auto remote = Resolved();
  struct Case {
    int drops;
    int64_t cut;
    bool fails;
  };
  const Case cases[] = {
      {1, 100000, false},  // a drop after some bytes reopens at once
      {5, 20000, false},   // each reopening makes progress
      {3, 0, false},       // three drops in a row without a byte are retried
      {4, 0, true},        // the fourth is not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.drops << " drops after " << c.cut);
    reg_->Reset();
    // Each cut counts from the start of its own answer. With 5 drops after 20000 bytes the
    // requests start at 0, 20000, 40000 and so on up to 100000, and the sixth brings the rest.
    reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = c.drops, .cut_after_bytes = c.cut});
    auto s = remote->Open(Blob(), {});
    auto r = ReadStream(*s);
    auto reqs = Matching(*reg_, "GET", "/blobs/");
    if (c.fails) {
      ASSERT_THAT(r, FailsWith("unexpected EOF"));
      EXPECT_TRUE(is(r.error(), ErrUnexpectedEOF()));
      // The first request and three reopenings without a byte; the limit counts attempts in a row
      // that made no progress, not all reopenings.
      EXPECT_EQ(reqs.size(), 4u);
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(*r, blob_);
    ASSERT_EQ(reqs.size(), static_cast<size_t>(c.drops) + 1);
    for (int i = 1; i <= c.drops; ++i) {
      // When nothing has arrived the offset is still 0, and the reopening is a plain request
      // without a range, like the first one.
      EXPECT_EQ(Header(reqs[static_cast<size_t>(i)], "Range"),
                c.cut == 0 ? "<none>" : "bytes=" + std::to_string(c.cut * i) + "-");
    }
  }

  // Every byte came, but the chunked body's end did not: the content is
  // whole, and there is nothing past its size to ask for.
  reg_->Reset();
  // Without Content-Length the client cannot see from the answer that the body is complete; it is
  // the descriptor's size that shows nothing is left to ask for.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .drop_headers = {"Content-Length"},
                  .cut_after_bytes = static_cast<int64_t>(blob_.size())});
  auto whole = ReadStream(*remote->Open(Blob(), {}));
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(*whole, blob_);
  EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), 1u);
}

// ReadFull gives whole buffers until the end, however the body comes: in
// drips, or cut and reopened mid-buffer.
TEST_F(RegistryTest, ReadFullGivesWholeBuffersThroughDripsAndCuts) {
  auto remote = Resolved();
  struct Case {
    const char* name;
    Fault fault;
    // Each request's Range: a cut mid-buffer keeps the bytes before it.
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"in drips", {.method = "GET", .path_regex = "/blobs/", .drip_bytes = 3000, .drip_seconds = 0.001}, {"<none>"}},
      {"cut twice",
       {.method = "GET", .path_regex = "/blobs/", .count = 2, .cut_after_bytes = 70000},
       {"<none>", "bytes=70000-", "bytes=140000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->Reset();
    reg_->AddFault(c.fault);
    auto s = remote->Open(Blob(), {});
    // With buffers of 50000 the first cut, at 70000, falls 20000 bytes into the second buffer, and
    // the next, at 140000, falls 40000 bytes into the third. The reopening has to go on filling
    // the same buffer instead of returning it short.
    auto r = ReadStreamFull(*s, 50000);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(*r == blob_);
    std::vector<std::string> ranges;
    for (const auto& q : Matching(*reg_, "GET", "/blobs/")) ranges.push_back(Header(q, "Range"));
    EXPECT_EQ(ranges, c.ranges);
  }
}

// After cuts, a registry that ignores "Range" sends the whole body again:
// the stream discards up to its offset with small reads, then fills whole
// buffers, as the content writer does. A wake-up meant for the small reads
// must not be spent on the full ones, which would then wait while the
// answer, paused with its buffer full, waits for them. A race, so many
// rounds; a round that hangs is stopped and fails.
TEST_F(RegistryTest, AWholeBodyAfterCutsIsReadToItsEndEveryRound) {
  // Several times the 1 MiB read buffer used below, so that full reads remain after the discarding
  // is over.
  const std::string big = Pattern(4 << 20, 11);
  const std::string digest = reg_->PutBlob("library/app", big);
  const Descriptor desc{std::string(kLayer), digest, static_cast<int64_t>(big.size())};
  auto remote = Resolved();
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    // Cuts that move from round to round move where the discarding ends
    // against the pieces that the I/O thread hands over.
    const int64_t cut = 100000 + (round * 7919) % 200000;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    reg_->Reset();
    // Three cuts leave the stream at three times the cut, at most 899997, well inside the 4 MiB.
    // The fourth request asks for the range from there and gets the whole body, so that many bytes
    // have to be dropped.
    reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = 3, .cut_after_bytes = cut});
    reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .ignore_range = true});
    std::stop_source stop;
    // A hung read does not end by itself. The watchdog stops it through the token passed to Open,
    // and Disarm then tells whether that happened.
    ctrimg::testing::Watchdog watchdog(30s, [&] { stop.request_stop(); });
    auto s = remote->Open(desc, stop.get_token());
    auto r = ReadStreamFull(*s, 1 << 20);
    const bool hung = watchdog.Disarm();
    // Checked before the result, so that a hang is reported as one and not as a cancelled read.
    ASSERT_FALSE(hung) << "the read hung after the whole body was asked for again";
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(*r == big);
    std::vector<std::string> ranges;
    for (const auto& q : Matching(*reg_, "GET", "/blobs/" + digest)) ranges.push_back(Header(q, "Range"));
    std::vector<std::string> expected = {"<none>"};
    for (int i = 1; i <= 3; ++i) expected.push_back("bytes=" + std::to_string(cut * i) + "-");
    ASSERT_EQ(ranges, expected) << "one request per cut and one for the whole body";
  }
}

// The process logger's lines while it lives (the logger's other sinks still
// write them).
class CapturedLog {
 public:
  // Adds to the logger's list of sinks, which spdlog does not lock: the list may be changed only
  // while no other thread is logging.
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { Log().sinks().push_back(sink_); }
  // The sink writes into this object's stream, so it has to leave the logger before the stream is
  // destroyed. It is found by pointer, and the other sinks stay.
  ~CapturedLog() { std::erase(Log().sinks(), sink_); }
  std::string Text() {
    sink_->flush();
    return out_.str();
  }

 private:
  // Declared before the sink, which keeps a reference to it and is destroyed first.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Registries that drip a little on every connection, stall on every
// attempt, or refuse the reopening: the stream gives up within its bounds,
// and the information line says why.
TEST_F(RegistryTest, GivingUpNamesTheReasonOfTheLastAttempt) {
  HttpClientOptions opts;
  // Far below the 5-second stalls of the faults, so each stalled attempt ends quickly by the
  // client's own limit.
  opts.stall_timeout = 200ms;
  HttpClient client(opts);
  auto remote = Resolved(client);
  const std::string prefix = "giving up on " + blob_digest_ + " at offset ";
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    size_t gets;
    std::string line;  // the information line after the prefix
  };
  // The first request is not a reopening. With 8 reopenings there are 9 attempts, and at 20000
  // bytes each they reach offset 180000, still short of the 300000 bytes.
  const size_t attempts = kMaxReopensPerStream + 1;
  const std::string drip_offset = std::to_string(20000 * attempts);
  // Three bounds are covered: the total of reopenings, the attempts in a row without a byte, and a
  // reopening that is itself refused. The last kind ends the stream at once, after two requests,
  // without using up the remaining reopenings.
  const Case cases[] = {
      {"20000 bytes on each connection, then it closes",
       {{.method = "GET", .path_regex = "/blobs/", .count = -1, .cut_after_bytes = 20000}},
       attempts,
       drip_offset + " of 300000: 8 reopenings used up; the last attempt received 20000 bytes in "},
      {"20000 bytes on each connection, then silence",
       {{.method = "GET", .path_regex = "/blobs/", .count = -1, .cut_after_bytes = 20000, .stall_seconds = 5}},
       attempts,
       drip_offset + " of 300000: 8 reopenings used up; the last attempt received 20000 bytes in "},
      {"a stall on every attempt",
       {{.method = "GET", .path_regex = "/blobs/", .count = -1, .cut_after_bytes = 0, .stall_seconds = 5}},
       kMaxReopensWithoutProgress + 1,
       "0 of 300000: 4 attempts in a row received no byte; the last attempt received 0 bytes in "},
      {"a reopening answered 403",
       {{.method = "GET", .path_regex = "/blobs/", .cut_after_bytes = 1000},
        {.method = "GET", .path_regex = "/blobs/", .status = 403}},
       2,
       "1000 of 300000: reopening failed: failed to open stream for " + blob_digest_ +
           ": unexpected status code " + BlobUrl() + ": 403 Forbidden; the last attempt received 1000 bytes in "},
      {"a reopening answered with another range",
       {{.method = "GET", .path_regex = "/blobs/", .cut_after_bytes = 1000},
        {.method = "GET", .path_regex = "/blobs/", .content_range = "bytes 5-9/300000"}},
       2,
       "1000 of 300000: reopening failed: failed to open stream for " + blob_digest_ +
           ": unhandled content range in response: bytes 5-9/300000; the last attempt received 1000 bytes in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->Reset();
    for (const Fault& f : c.faults) reg_->AddFault(f);
    // Made anew for each case, so the text holds that case's lines alone.
    CapturedLog log;
    auto r = ReadStream(*remote->Open(Blob(), {}));
    // Whatever the reason, the reader gets the same short error; the difference is in the log line
    // alone.
    EXPECT_THAT(r, FailsWith("unexpected EOF"));
    EXPECT_TRUE(!r.ok() && is(r.error(), ErrUnexpectedEOF()));
    EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), c.gets);
    // A substring check, because the line goes on with the time that the last attempt took, which
    // varies.
    EXPECT_THAT(log.Text(), ::testing::HasSubstr(prefix + c.line));
  }
}

// A peer that takes connections and never answers: the kernel completes
// the handshake from the listen backlog.
class SilentPeer {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. There
  // is no accept: clients connect and send, and no answer comes.
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "silent peer: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(RegistryTest, StallsEndWithTheStallLimit) {
  HttpClientOptions opts;
  opts.stall_timeout = 400ms;
  HttpClient client(opts);
  // No answer at all: the request fails.
  SilentPeer peer;
  const std::string silent = "127.0.0.1:" + std::to_string(peer.port());
  const auto start = std::chrono::steady_clock::now();
  auto r = NewRegistryRemote(client)->Resolve(silent + "/a:b", {});
  // The error names the limit that ended the request, so the text contains the 400ms set above.
  EXPECT_THAT(r, FailsWith("failed to do request: Head \"http://" + silent +
                           "/v2/a/manifests/b\": no data received for 400ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A TLS server that never answers the handshake: its own, shorter limit.
  HttpClientOptions tls_opts;
  // The stall limit keeps its default in this client, so the message shows that the handshake
  // limit is a separate one and is met first.
  tls_opts.tls_handshake_timeout = 300ms;
  HttpClient tls_client(tls_opts);
  HttpRequest req;
  req.url = "https://" + silent + "/v2/";
  EXPECT_THAT(tls_client.Do(req, {}),
              FailsWith("Get \"https://" + silent + "/v2/\": TLS handshake timeout"));

  // In the body: a premature end, resumed with a range request.
  reg_->Reset();
  auto remote = Resolved(client);
  // The same limit means something else once bytes have come: the silence after 50000 bytes counts
  // as a premature end, and the stream reopens from there instead of failing.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .cut_after_bytes = 50000, .stall_seconds = 5});
  auto s = remote->Open(Blob(), {});
  auto body = ReadStream(*s);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, blob_);
  auto reqs = Matching(*reg_, "GET", "/blobs/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Header(reqs[1], "Range"), "bytes=50000-");
}

TEST_F(RegistryTest, ADripBelowTheProgressFloorCountsAsStalled) {
  // Bytes that never pause for a whole stall period still end the transfer
  // when they add up to less than the floor; a drip above it completes.
  HttpClientOptions opts;
  opts.stall_timeout = 1s;
  opts.min_progress_bytes = 1024;
  HttpClient client(opts);
  const std::string body = Pattern(20000, 7);
  const std::string digest = reg_->PutBlob("library/app", body);
  struct Case {
    int64_t drip_bytes;
    double drip_seconds;
    bool completes;
  };
  // 10 bytes every 0.05 seconds add up to about 200 in the 1-second period, below the floor of
  // 1024. At 4000 bytes a time the 20000 bytes need five pieces and are through in about a quarter
  // of a second.
  for (const Case& c : {Case{10, 0.05, false}, Case{4000, 0.05, true}}) {
    SCOPED_TRACE(c.drip_bytes);
    reg_->Reset();
    reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .drip_bytes = c.drip_bytes, .drip_seconds = c.drip_seconds});
    HttpRequest req;
    req.url = reg_->base_url() + "/v2/library/app/blobs/" + digest;
    req.headers.Set("Range", "bytes=0-");  // no gzip: the length stays known
    auto resp = client.Do(req, {});
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    auto got = (*resp)->ReadAll(1 << 20);
    if (c.completes) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, body);
    } else {
      EXPECT_THAT(got, FailsWith("unexpected EOF"));
      // The read error is the general one; EndReason keeps the cause, with the floor of 1024 bytes
      // written as 1 KiB.
      EXPECT_EQ((*resp)->EndReason(), "less than 1 KiB received in 1s");
    }
  }
}

TEST_F(RegistryTest, GzipIsAskedForAndDecoded) {
  const std::string text(200000, 'z');
  const std::string digest = reg_->PutBlob("library/app", text);
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .count = -1, .gzip = true});
  auto remote = Resolved();
  // The descriptor gives the decoded size, 200000, while far fewer bytes travel. Comparing the
  // transferred length with it would end the stream wrongly.
  auto s = remote->Open({"", digest, static_cast<int64_t>(text.size())}, {});
  auto body = ReadStream(*s);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, text);
  auto reqs = Matching(*reg_, "GET", "/blobs/");
  ASSERT_EQ(reqs.size(), 1u);
  // Gzip is asked for when the content is read from its start, where no offset has to be matched.
  EXPECT_EQ(Header(reqs[0], "Accept-Encoding"), "gzip");
}

TEST_F(RegistryTest, RedirectChainsHoldTenRequests) {
  auto remote = Resolved();
  reg_->ClearRequests();
  const std::string path = "/v2/library/app/blobs/" + blob_digest_;
  Descriptor ten = Blob();
  // Nine redirects and the blob itself make ten requests, the most that one chain may hold.
  ten.urls = {reg_->base_url() + "/_redirect/9" + path};
  auto ok = ReadStream(*remote->Open(ten, {}));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, blob_);
  auto reqs = reg_->Requests();
  ASSERT_EQ(reqs.size(), 10u);
  // Each step names the URL that it came from, so the second request refers to the first.
  EXPECT_EQ(Header(reqs[1], "Referer"), reg_->base_url() + "/_redirect/9" + path);

  Descriptor eleven = Blob();
  // One redirect more would need an eleventh request. The error names the URL that was not
  // followed, here the blob's own. The registry holds that blob, yet the read fails: a chain that
  // is too long does not lead on to a direct fetch.
  eleven.urls = {reg_->base_url() + "/_redirect/10" + path};
  EXPECT_THAT(
      ReadStream(*remote->Open(eleven, {})),
      FailsWith("failed to open stream for " + blob_digest_ + ": failed to do request: Get \"" +
                BlobUrl() + "\": stopped after 10 redirects"));
}

// The list is tried in order. The first entry does not parse and the second has a scheme other
// than HTTP, so both are passed over; the third is answered 404, and the fourth serves the blob.
TEST_F(RegistryTest, AlternativeUrlsComeFirstAndAreNeverAuthorized) {
  StartRegistry({.token_auth = true});
  auto other = TestRegistry::Start();
  other->PutBlob("mirror", blob_);
  auto remote = Resolved();
  Descriptor d = Blob();
  // Credentials written into the URL are not sent either.
  d.urls = {"::not a url", "ftp://example.com/blob", other->base_url() + "/v2/mirror/blobs/sha256:" + std::string(64, '0'),
            "http://user:secret@" + other->host() + "/v2/mirror/blobs/" + blob_digest_};
  auto body = ReadStream(*remote->Open(d, {}));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, blob_);
  auto reqs = other->Requests();
  // The 404 and the blob: the other server holds the content under one of the two digests asked
  // for.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].status, 404);
  EXPECT_EQ(Header(reqs[1], "Authorization"), "<none>");
  EXPECT_EQ(Header(reqs[1], "User-Agent"), UserAgent());
  // The remote holds a token for its registry, but a blob found at an alternative URL needs no
  // request to the registry.
  EXPECT_TRUE(Matching(*reg_, "GET", "/blobs/").empty());
}

TEST_F(RegistryTest, TokenFlow) {
  StartRegistry({.token_auth = true});
  auto remote = NewRegistryRemote();
  auto r = remote->Resolve(Ref(), {});
  ASSERT_THAT(r, IsOk());
  auto reqs = reg_->Requests();
  // HEAD without a token, the token request, HEAD with it.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 401);
  EXPECT_EQ(Header(reqs[0], "Authorization"), "<none>");
  EXPECT_EQ(reqs[1].path, "/token");
  EXPECT_EQ(Header(reqs[1], "Authorization"), "<none>");
  EXPECT_EQ(Header(reqs[1], "User-Agent"), UserAgent());
  // The scope is built from the repository of the reference and limited to pull, the service comes
  // from the challenge, and both are percent-encoded.
  EXPECT_EQ(reg_->token_queries(), std::vector<std::string>{"scope=repository%3Alibrary%2Fapp%3Apull&service=registry.test"});
  const std::string bearer = Header(reqs[2], "Authorization");
  EXPECT_EQ(bearer.substr(0, 7), "Bearer ");
  EXPECT_EQ(reqs[2].status, 200);

  // Parallel blob reads: the token from the start, no new token request.
  reg_->ClearRequests();
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto body = ReadStream(*remote->Open(Blob(), {}));
      if (body.ok() && *body == blob_) ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(reg_->token_requests(), 1);
  for (const auto& req : reg_->Requests()) {
    // No 401 among the answers: the token is sent with the first attempt, which spares each reader
    // a refused request.
    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(Header(req, "Authorization"), bearer);
  }
}

// One remote that resolves a second repository asks for that repository's
// token, and coming back to the first asks for the first's again: a
// repository's tokens serve no other.
TEST_F(RegistryTest, EachRepositoryResolvedGetsATokenOfItsOwnScope) {
  StartRegistry({.token_auth = true});
  const std::string other = Pattern(64, 3);
  const std::string other_digest = reg_->PutBlob("library/other", other);
  reg_->PutManifest("library/other", "2", std::string(kOciManifest), manifest_);
  auto remote = NewRegistryRemote();
  ASSERT_THAT(remote->Resolve(Ref(), {}), IsOk());
  ASSERT_THAT(remote->Resolve(host_ + "/library/other:2", {}), IsOk());
  // Reads from the repository resolved last, with the token obtained for it, so this step adds no
  // token request to the list below.
  EXPECT_THAT(ReadStream(*remote->Open(Descriptor{std::string(kLayer), other_digest, 64}, {})),
              IsOkAndHolds(other));
  ASSERT_THAT(remote->Resolve(Ref(), {}), IsOk());
  // Three resolutions give three token requests. The third asks again for the first repository,
  // which shows that the tokens are dropped when the repository changes.
  EXPECT_EQ(reg_->token_queries(),
            (std::vector<std::string>{"scope=repository%3Alibrary%2Fapp%3Apull&service=registry.test",
                                      "scope=repository%3Alibrary%2Fother%3Apull&service=registry.test",
                                      "scope=repository%3Alibrary%2Fapp%3Apull&service=registry.test"}));
}

TEST_F(RegistryTest, TokenIsAskedForWithoutTheRealmsCredentials) {
  StartRegistry({.token_auth = true});
  // Sent once in place of the registry's own challenge. The realm has its own query, x=1, which
  // must be kept and joined with scope and service, in sorted order, while the user part is left
  // out of the request.
  reg_->AddFault({.method = "HEAD", .path_regex = "/manifests/", .status = 401,
                  .headers = {{"WWW-Authenticate", "Bearer realm=\"http://user:secret@" + host_ +
                                                       "/token?x=1\",service=\"registry.test\""}}});
  ASSERT_THAT(NewRegistryRemote()->Resolve(Ref(), {}), IsOk());
  auto token = Matching(*reg_, "GET", "/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(Header(token[0], "Authorization"), "<none>");
  EXPECT_EQ(token[0].query, "scope=repository%3Alibrary%2Fapp%3Apull&service=registry.test&x=1");
}

TEST_F(RegistryTest, OneTokenRequestPerScopeKeyWhateverWaits) {
  StartRegistry({.token_auth = true});
  // The token server is slow, so that every request waits for the one fetch.
  reg_->AddFault({.path_regex = "^/token$", .stall_seconds = 0.3});
  // Used without a remote, so that the threads reach the token cache directly and the test
  // controls the scope that serves as the key.
  Authorizer auth(HttpClient::Shared());
  const std::string challenge = "Bearer realm=\"" + reg_->token_realm() + "\",service=\"registry.test\"";
  // Stands in for a 401 answer: the authorizer learns the realm from this challenge, and without
  // it has nothing to ask for a token with. True means that the request may be tried again.
  ASSERT_THAT(auth.AddResponses({{"HEAD", "u", host_, {challenge}}}), IsOkAndHolds(true));
  std::vector<std::thread> threads;
  // One element per thread, sized beforehand, so the threads write without a lock.
  std::vector<std::string> values(8);
  for (size_t i = 0; i < values.size(); ++i) {
    threads.emplace_back([&, i] {
      auto a = auth.Authorize(host_, "repository:library/app:pull", {});
      // Three outcomes become text: the error, the header value, or a marker when the call
      // succeeds without a token. A thread that got anything different then shows up in the
      // comparison.
      values[i] = !a.ok() ? a.error().text() : a->has_value() ? **a : "<no token>";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg_->token_requests(), 1);
  for (const auto& v : values) EXPECT_EQ(v, values[0]);
  EXPECT_EQ(values[0].substr(0, 7), "Bearer ");

  // A failed fetch is kept for its key as well.
  reg_->AddFault({.path_regex = "^/token$", .count = -1, .status = 503});
  const std::string failure = "failed to fetch anonymous token: unexpected status from GET request to " +
                              reg_->base_url() + "/token?scope=repository%3Aother%3Apull&service=registry.test: "
                              "503 Service Unavailable";
  // Three calls but one request more, from 1 to 2 in total: the calls after the first get the
  // stored failure, without waiting on the token server again.
  for (int i = 0; i < 3; ++i)
    EXPECT_THAT(auth.Authorize(host_, "repository:other:pull", {}), FailsWith(failure));
  EXPECT_EQ(reg_->token_requests(), 2);
}

TEST_F(RegistryTest, TokenFailures) {
  StartRegistry({.token_auth = true});
  const std::string prefix = "failed to authorize: failed to fetch anonymous token: ";
  struct Case {
    Fault fault;
    std::string error;
  };
  // Failures of the token request carry the prefix; a challenge that cannot be used fails before
  // such a request and has none. The body of 2 MiB of blanks is stopped by the size limit, so the
  // error speaks of its size and not of its syntax.
  const Case cases[] = {
      {{.path_regex = "^/token$", .status = 200, .body = "<html>"},
       prefix + "unable to decode token response: parse error at line 1, column 1: syntax error while parsing "
                "value - invalid literal; last read: '<'"},
      {{.path_regex = "^/token$", .status = 200, .body = R"({"expires_in":3})"},
       prefix + "authorization server did not include a token in the response"},
      {{.path_regex = "^/token$", .status = 200, .body = std::string(2 << 20, ' ')},
       prefix + "unable to decode token response: token response is larger than 1048576 bytes"},
      {{.path_regex = "/manifests/", .status = 401, .headers = {{"WWW-Authenticate", "Bearer service=x"}}},
       "no realm specified for token auth challenge"},
      {{.path_regex = "/manifests/", .status = 401, .headers = {{"WWW-Authenticate", "Bearer realm=\"http://a b/\""}}},
       "invalid token auth challenge realm: parse \"http://a b/\": invalid character \" \" in host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    reg_->Reset();
    reg_->AddFault(c.fault);
    // A fresh remote for each case, since a failed token fetch is kept by the authorizer that made
    // it.
    EXPECT_THAT(NewRegistryRemote()->Resolve(Ref(), {}), FailsWith(c.error));
  }
  // A Basic challenge alone is not answered: the 401 goes on to the caller.
  reg_->Reset();
  reg_->AddFault({.path_regex = "/manifests/", .count = -1, .status = 401, .headers = {{"WWW-Authenticate", "Basic realm=x"}}});
  EXPECT_THAT(NewRegistryRemote()->Resolve(Ref(), {}),
              FailsWith("unexpected status from HEAD request to " + reg_->base_url() +
                        "/v2/library/app/manifests/1.0: 401 Unauthorized"));
  EXPECT_EQ(reg_->token_requests(), 0);
}

TEST_F(RegistryTest, PullAccessDenied) {
  StartRegistry({.token_auth = true});
  auto r = NewRegistryRemote()->Resolve(host_ + "/library/nothere:1", {});
  ASSERT_THAT(r, FailsWith("pull access denied, repository does not exist or may require "
                           "authorization: server message: "
                           "insufficient_scope: authorization failed"));
  EXPECT_TRUE(is(r.error(), ErrAuthorizationFailed()));
  // The check goes by the error's identity and not by its text: another error with the same words
  // does not count as an authorization failure.
  EXPECT_FALSE(is(Error::New("authorization failed"), ErrAuthorizationFailed()));

  // A token the registry no longer takes, met first: fresh state, new token.
  reg_->Reset();
  auto remote = NewRegistryRemote();
  ASSERT_THAT(remote->Resolve(Ref(), {}), IsOk());
  // The blob request meets one 401 saying that the token is invalid. The stored token is dropped
  // and a second one fetched, and the reader notices nothing.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .status = 401,
                  .headers = {{"WWW-Authenticate", "Bearer realm=\"" + reg_->token_realm() +
                                                       "\",service=\"registry.test\",error=\"invalid_token\""}}});
  auto body = ReadStream(*remote->Open(Blob(), {}));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(reg_->token_requests(), 2);
}

TEST_F(RegistryTest, TokenStaysOffOtherDomainsOnRedirect) {
  StartRegistry({.token_auth = true});
  auto storage = TestRegistry::Start();
  // The repository name does not matter here, as the /_storage/ path finds the blob by its digest.
  storage->PutBlob("x", blob_);
  auto remote = Resolved();
  // To another host name: no token; to the same host: the token stays.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .status = 307,
                  .headers = {{"Location", "http://localhost:" + std::to_string(storage->port()) + "/_storage/" + blob_digest_}}});
  auto body = ReadStream(*remote->Open(Blob(), {}));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(*body, blob_);
  auto away = storage->Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(Header(away[0], "Authorization"), "<none>");
  EXPECT_EQ(Header(away[0], "Referer"), BlobUrl());

  // Cleared so that the log holds just the second, same-host redirect.
  reg_->ClearRequests();
  // A relative location is resolved against the URL of the request, so it stays on the registry's
  // host, where the token belongs.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .status = 307, .headers = {{"Location", "/_storage/" + blob_digest_}}});
  ASSERT_THAT(ReadStream(*remote->Open(Blob(), {})), IsOk());
  auto home = Matching(*reg_, "GET", "/_storage/");
  ASSERT_EQ(home.size(), 1u);
  EXPECT_EQ(Header(home[0], "Authorization").substr(0, 7), "Bearer ");
}

TEST_F(RegistryTest, StopEndsARequestPromptly) {
  auto remote = Resolved();
  // Sends 1000 bytes and then nothing for 10 seconds, so the second read has to block and can end
  // early only through the stop.
  reg_->AddFault({.method = "GET", .path_regex = "/blobs/", .cut_after_bytes = 1000, .stall_seconds = 10});
  std::stop_source stop;
  auto s = remote->Open(Blob(), stop.get_token());
  std::vector<char> buf(4096);
  // A read returns what has come instead of waiting for a full buffer: 1000 bytes into a buffer of
  // 4096.
  ASSERT_THAT(s->Read(std::span<char>(buf)), IsOkAndHolds(1000u));
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = s->Read(std::span<char>(buf));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A stop is reported as a cancellation and not as a premature end, which would make the stream
  // reopen.
  EXPECT_THAT(r, FailsWith(ErrorClass::kCancelled, "context canceled"));

  // A stop before the request: it is not sent.
  reg_->Reset();
  // The token was stopped above and stays so, which makes this a request that is cancelled before
  // it begins.
  auto early = NewRegistryRemote()->Resolve(Ref(), stop.get_token());
  EXPECT_TRUE(is(early.error(), ErrorClass::kCancelled));
  EXPECT_TRUE(reg_->Requests().empty());
}

TEST_F(RegistryTest, SlowReaderPausesInsteadOfBuffering) {
  // A blob far larger than the transfer's buffer, its reader idle after the
  // first read: the client stops taking bytes once the buffer is full, so
  // what it has received stays near the limit instead of growing to the
  // blob; then the reader resumes it and every byte arrives in order, over
  // the one request.
  HttpClientOptions opts;
  opts.buffer_limit = 256u << 10;
  HttpClient client(opts);
  const std::string big = Pattern(24u << 20, 3);
  const std::string digest = reg_->PutBlob("library/app", big);
  auto remote = Resolved(client);
  reg_->ClearRequests();
  // The counter belongs to the client and already includes earlier answers, so what follows is
  // measured from here.
  const uint64_t before = client.body_stats().received;
  auto s = remote->Open({"", digest, static_cast<int64_t>(big.size())}, {});
  std::vector<char> buf(1 << 16);
  auto first = s->Read(std::span<char>(buf));
  ASSERT_THAT(first, IsOkAndHolds(Gt(0u)));

  // Idle until nothing more comes in for a while: the transfer has paused
  // (or, were it buffering, the whole blob has come).
  uint64_t received = 0;
  auto changed = std::chrono::steady_clock::now();
  // The condition keeps its own record of the last change and holds once the count has stood still
  // for 300ms. A fixed sleep could end while bytes were still coming in.
  ASSERT_TRUE(::ctrimg::testing::WaitUntil([&] {
    const uint64_t now_received = client.body_stats().received - before;
    const auto now = std::chrono::steady_clock::now();
    if (now_received != received) {
      received = now_received;
      changed = now;
      return false;
    }
    return now - changed >= 300ms;
  }));
  // The bytes read, the buffer, and one receive buffer curl was handing
  // over when the limit was reached.
  EXPECT_LE(received, *first + opts.buffer_limit + (1u << 20));

  auto rest = ReadStream(*s);
  ASSERT_THAT(rest, IsOk());
  // The first read may have filled just part of the buffer, so the bytes up to its count are
  // joined with the rest.
  EXPECT_EQ(std::string(buf.data(), *first) + *rest, big);
  EXPECT_EQ(Matching(*reg_, "GET", "/blobs/").size(), 1u);
}

TEST(Http2Test, ParallelReadsShareOneConnection) {
  // Rounds of six streams at once over one connection. libcurl could leave a
  // stream's last bytes unread in its buffers (about one round in 75): the
  // stream then waited out the whole stall limit and ended short.
  constexpr int kRounds = 100;
  // Has to come before the client is made, as the client takes its trusted certificates at that
  // point.
  testenv::TestCA::Get().TrustInThisProcess();
  auto reg = TestRegistry::Start();
  std::vector<std::string> digests;
  // A different seed for each blob gives different digests, so an answer delivered to the wrong
  // stream fails the digest check.
  for (int i = 0; i < 6; ++i) digests.push_back(reg->PutBlob("library/app", Pattern(2u << 20, i)));
  auto front = testenv::Http2Front::Start(reg->port());
  HttpClient client;  // made after the test CA is trusted
  // At one bad round in 75, a hundred rounds meet the fault in about three runs of four.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (const std::string& d : digests) {
      // The digest is copied into the thread, while the counter and the client are shared by all
      // six.
      threads.emplace_back([&, d] {
        HttpRequest req;
        req.url = front->base_url() + "/v2/library/app/blobs/" + d;
        auto resp = client.Do(req, {});
        if (!resp.ok()) {
          ADD_FAILURE() << resp.error().text();
          return;
        }
        auto body = (*resp)->ReadAll(4u << 20);
        if (!body.ok()) {
          ADD_FAILURE() << body.error().text() << ": " << (*resp)->EndReason();
          return;
        }
        if (Sha256Digest(*body) == d && (*resp)->headers().Get("content-length")) ++good;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(good.load(), 6);
  }
  // The connection is kept between rounds as well: 600 requests in all, and still one connection.
  EXPECT_EQ(front->client_connections(), 1);
}

TEST(Http2Test, StatusTextOfAnHttp2Answer) {
  // HTTP/2 carries no reason phrase: the status text is the standard one.
  testenv::TestCA::Get().TrustInThisProcess();
  auto reg = TestRegistry::Start();
  // In force for every request, so the answer stays the same even if the client asks again.
  reg->AddFault({.path_regex = "/manifests/", .count = -1, .status = 507});
  auto front = testenv::Http2Front::Start(reg->port());
  HttpClient client;
  HttpRequest req;
  req.method = "HEAD";
  req.url = front->base_url() + "/v2/a/manifests/t";
  auto resp = client.Do(req, {});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ((*resp)->status(), "507 Insufficient Storage");
}

// A blob over the ranged threshold, fetched with several connections: in
// pieces when the registry answers ranges, as one stream when it does not,
// a cut piece asked for again from where it stopped; the bytes are the
// blob's in every case.
TEST_F(RegistryTest, BigBlobsComeInRangesOrAsOneStream) {
  // The 12345 bytes past 80 MiB give the last piece an uneven end, so its range has to stop at the
  // blob's size: the last byte asked for is 83898424.
  constexpr int64_t kSize = (80ll << 20) + 12345;
  // Taken from the defaults that the remote uses, so the expected ranges follow a change of the
  // piece size.
  constexpr int64_t kPiece = RangedFetchOptions{}.piece_size;
  const std::string digest = reg_->PutPatternBlob("library/app", kSize, 7);
  const Descriptor desc{std::string(kLayer), digest, kSize};
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    // The Range headers of the blob requests, in order of arrival when
    // `ordered`, else as a set.
    std::vector<std::string> ranges;
    bool ordered;
  };
  std::vector<std::string> pieces;
  // Both ends of a range are inclusive, hence the -1; the smaller of the two bounds shortens the
  // last piece.
  for (int64_t a = 0; a < kSize; a += kPiece) {
    pieces.push_back("bytes=" + std::to_string(a) + "-" + std::to_string(std::min(a + kPiece, kSize) - 1));
  }
  std::vector<std::string> cut = pieces;
  // The cut hits the first blob request, which is the one for the first piece. What is left of
  // that piece, from byte 1000000 to its end, is asked for again, and the other pieces are not
  // affected.
  cut.push_back("bytes=1000000-" + std::to_string(kPiece - 1));
  // The first piece also tests whether the registry answers ranges. If it sends a 200, or a 206
  // that does not say which bytes it holds, the blob is fetched again as one plain stream, and no
  // other piece is asked for.
  const std::vector<Case> cases = {
      {"ranges", {}, pieces, false},
      {"200 to a range", {{.method = "GET", .path_regex = "/blobs/", .count = -1, .ignore_range = true}},
       {pieces[0], "<none>"}, true},
      {"206 without Content-Range",
       {{.method = "GET", .path_regex = "/blobs/", .count = -1, .drop_headers = {"Content-Range"}}},
       {pieces[0], "<none>"}, true},
      {"a cut piece", {{.method = "GET", .path_regex = "/blobs/", .cut_after_bytes = 1000000}}, cut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_->Reset();
    for (const Fault& f : c.faults) reg_->AddFault(f);
    auto remote = NewRegistryRemote(transfer::RegistryOptions{.max_connections = 3});
    ASSERT_THAT(remote->Resolve(Ref(), {}), IsOk());
    auto stream = remote->Open(desc, {});
    // As the content writer reads it.
    auto body = ReadStreamFull(*stream, 1 << 20);
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(body->size(), static_cast<size_t>(kSize));
    EXPECT_EQ(Sha256Digest(*body), digest);
    std::vector<std::string> ranges;
    for (const auto& r : Matching(*reg_, "GET", "/blobs/")) ranges.push_back(Header(r, "Range"));
    if (c.ordered) {
      EXPECT_EQ(ranges, c.ranges);
    } else {
      // Pieces travel on several connections at once, so their order of arrival is not fixed.
      EXPECT_THAT(ranges, ::testing::UnorderedElementsAreArray(c.ranges));
    }
  }
}

// An ingest resumed at the daemon's offset: the pieces start there, and
// what was fetched ahead before the seek is dropped.
TEST_F(RegistryTest, RangedStreamResumesAtASeekOffset) {
  constexpr int64_t kSize = 70ll << 20;
  const std::string digest = reg_->PutPatternBlob("library/app", kSize, 9);
  auto remote = NewRegistryRemote(transfer::RegistryOptions{.max_connections = 2});
  ASSERT_THAT(remote->Resolve(Ref(), {}), IsOk());
  auto whole = ReadStream(*remote->Open({std::string(kLayer), digest, kSize}, {}), 1 << 20);
  ASSERT_THAT(whole, IsOk());
  // The whole blob is the reference for both resumed reads below, so it is verified first.
  ASSERT_EQ(Sha256Digest(*whole), digest);

  // Seven bytes past 50 MiB, so the resumed pieces start at an offset that is no round number.
  constexpr int64_t kResume = (50ll << 20) + 7;
  // Mid-way, after pieces were started ahead.
  auto moved = remote->Open({std::string(kLayer), digest, kSize}, {});
  std::vector<char> head(3 << 20);
  ASSERT_THAT(moved->Read(head), IsOk());
  ASSERT_THAT(moved->Seek(kResume, Whence::kSet), IsOkAndHolds(kResume));
  auto rest = ReadStream(*moved, 1 << 20);
  ASSERT_THAT(rest, IsOk());
  EXPECT_TRUE(*rest == whole->substr(kResume));
  // Ends this stream before the log is cleared, so that its pieces fetched ahead do not count
  // among the requests of the next one.
  moved.reset();

  // Before the first read, as a resumed ingest does: nothing before the
  // offset is asked for.
  reg_->ClearRequests();
  auto resumed = remote->Open({std::string(kLayer), digest, kSize}, {});
  ASSERT_THAT(resumed->Seek(kResume, Whence::kSet), IsOkAndHolds(kResume));
  rest = ReadStream(*resumed, 1 << 20);
  ASSERT_THAT(rest, IsOk());
  EXPECT_TRUE(*rest == whole->substr(kResume));
  std::vector<int64_t> starts;
  for (const auto& r : Matching(*reg_, "GET", "/blobs/")) {
    const std::string range = Header(r, "Range");
    ASSERT_THAT(range, StartsWith("bytes="));
    // Skips the six characters of "bytes=", and the conversion stops at the dash: a range that
    // begins with 52428807 gives that number.
    starts.push_back(std::stoll(range.substr(6)));
  }
  ASSERT_FALSE(starts.empty());
  // The smallest start is compared and not the first, since parallel pieces may arrive in any
  // order. Equal to the offset, it shows that no earlier byte was asked for.
  EXPECT_EQ(*std::min_element(starts.begin(), starts.end()), kResume);
}

}  // namespace
}  // namespace ctrimg::transfer
