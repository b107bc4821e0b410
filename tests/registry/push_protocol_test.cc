// The push protocol of RegistryPusher against the local test registry:
// skips, mounts, one-shot and chunked uploads, resumption from the
// registry's offset, cancelled sessions, refusals and push tokens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "testenv/registry/fixture.h"
#include "tests/support/test_support.h"
#include "oci/digest.h"
#include "registry/endpoint.h"
#include "registry/push.h"
#include "registry/request.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::ctrimg::testing::Pattern;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testenv::Fault;
using testenv::TestRegistry;

// Pushes blobs to a registry running in the test and judges each push from both sides: by the
// result or error the pusher returns, and by the upload counters and request log the registry
// keeps. SetUp gives a test a registry with default options; calling Start again replaces
// registry, client and pusher, which tables do so that one row's blobs and counts do not reach the
// next. Faults belong to the running registry, so they are added after Start and before the push
// they should break. The final test stands apart: it needs no registry and checks how a session's
// range text becomes an offset.
constexpr char kLayer[] = "application/vnd.oci.image.layer.v1.tar+gzip";

// The opener keeps a reference to `data`, so the string must outlive the push. Each call makes a
// fresh stream, so an upload that starts over can read the blob from its beginning again.
BlobOpener Bytes(const std::string& data) {
  return [&data]() -> Result<std::unique_ptr<ReadSeeker>> {
    return std::unique_ptr<ReadSeeker>(std::make_unique<BytesStream>(data));
  };
}

// Digest and size both come from `data`, so the descriptor is true to those bytes. A test that
// wants a mismatch passes an opener for other bytes beside it.
Descriptor Layer(const std::string& data) { return {kLayer, Sha256Digest(data), static_cast<int64_t>(data.size())}; }

class PushProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // The order matters: the endpoint is read from the new registry's host, the client is built on
  // that endpoint and the pusher on that client. A failed ASSERT here returns from Start alone,
  // not from the test that called it.
  void Start(testenv::RegistryOptions opts) {
    reg_ = TestRegistry::Start(std::move(opts));
    auto ep = EndpointFor(reg_->host());
    ASSERT_THAT(ep, IsOk());
    client_ = std::make_unique<RegistryClient>(HttpClient::Shared(), *ep, "team/app");
    pusher_ = std::make_unique<RegistryPusher>(*client_);
  }
  // `from` lists repositories a mount may be tried from; empty means none. The last argument is a
  // stop token without a source, so pushes made through this helper cannot be cancelled.
  Result<BlobPushResult> Push(const std::string& data, std::vector<std::string> from = {}) {
    return pusher_->PushBlob(Layer(data), from, Bytes(data), {}, {});
  }
  // The blob as the registry serves it from the repository.
  std::string Served(const std::string& digest) {
    // Goes around RegistryClient, so the check does not lean on the code under test. The request
    // lands in the registry's log too, but under /blobs/, where counts of "/uploads/" do not see
    // it.
    HttpRequest get;
    get.url = reg_->base_url() + "/v2/team/app/blobs/" + digest;
    auto r = HttpClient::Shared().Do(get, {});
    if (!r.ok() || (*r)->status_code() != 200) return "<missing>";
    return (*r)->ReadAll(64 << 20).value();
  }
  int Count(std::string_view method, std::string_view path_part) {
    int n = 0;
    // Each comparison adds 0 or 1. The path is matched as a plain substring, so "/uploads/" covers
    // the request that opens a session as well as those sent to it.
    for (const auto& r : reg_->Requests()) n += r.method == method && r.path.find(path_part) != std::string::npos;
    return n;
  }

  // Members are destroyed in reverse order: the pusher goes before the client it was built on, and
  // the registry last.
  std::unique_ptr<TestRegistry> reg_;
  std::unique_ptr<RegistryClient> client_;
  std::unique_ptr<RegistryPusher> pusher_;
};

TEST_F(PushProtocolTest, SkipsMountsAndUploadsInOneShotOrChunks) {
  const std::string small = Pattern(1000, 1), big = Pattern(3 << 20, 2), shared = Pattern(5000, 3);
  auto r = Push(small);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->how, BlobPush::kUploaded);
  EXPECT_EQ(Count("PUT", "/uploads/"), 1);
  EXPECT_EQ(Count("PATCH", "/uploads/"), 0);
  r = Push(big);
  ASSERT_THAT(r, IsOk());
  // The small blob made no PATCH, so this one is the big blob's: 1000 bytes fit in the closing
  // PUT, while 3 MiB go through a PATCH.
  EXPECT_EQ(Count("PATCH", "/uploads/"), 1);
  EXPECT_EQ(Served(Sha256Digest(big)), big);
  // 1000 + 3145728 = 3146728 bytes: the sum shows that no part of either blob was sent twice.
  EXPECT_EQ(reg_->upload_stats().bytes, static_cast<int64_t>(small.size() + big.size()));

  // Reset clears the counters but keeps the stored blobs; the next push depends on that to find
  // `big` already there.
  reg_->Reset();
  r = Push(big);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->how, BlobPush::kExists);
  EXPECT_EQ(reg_->upload_stats().sessions, 0);

  // A mount from a repository that has it; one that lacks it falls back to
  // the session the registry opened instead.
  reg_->PutBlob("team/base", shared);
  r = Push(shared, {"team/base"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->how, BlobPush::kMounted);
  const std::string other = Pattern(7000, 4);
  r = Push(other, {"team/base"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->how, BlobPush::kUploaded);
  // Still the one mount of `shared`: the failed attempt for `other` does not count as a mount.
  EXPECT_EQ(reg_->upload_stats().mounts, 1);
  EXPECT_EQ(reg_->upload_stats().sessions, 1);  // the mount's fallback, no second POST
  EXPECT_EQ(Served(Sha256Digest(other)), other);
}

TEST_F(PushProtocolTest, BrokenUploadsResumeFromTheRegistrysOffset) {
  const std::string big = Pattern(4 << 20, 5);
  const struct {
    std::string name;
    std::vector<Fault> faults;
    int posts;                 // sessions opened
    int64_t bytes;             // upload bytes the registry received
  } cases[] = {
      {"cut in the PATCH", {{.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 1 << 20}}, 1,
       4 << 20},
      {"two cuts, the second in the resumed session",
       {{.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 3 << 20},
        {.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 100}},
       1, 4 << 20},
      {"a 416 asks where the session stands", {{.method = "PATCH", .path_regex = "/uploads/", .status = 416}}, 1,
       4 << 20},
      {"a 503 the same", {{.method = "PATCH", .path_regex = "/uploads/", .count = 2, .status = 503}}, 1, 4 << 20},
      {"a session gone starts over",
       {{.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 1 << 20},
        {.method = "GET", .path_regex = "/uploads/", .status = 404}},
       2, (4 << 20) + (1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new registry the second row would find `big` already stored and upload nothing.
    Start({});
    for (const auto& f : c.faults) reg_->AddFault(f);
    auto r = Push(big);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->how, BlobPush::kUploaded);
    EXPECT_EQ(Served(Sha256Digest(big)), big);
    EXPECT_EQ(reg_->upload_stats().sessions, c.posts);
    // A resumed session sends just what is missing. With two cuts that is 3145728 + 100 + 1048476
    // = 4194304 bytes, the blob once. When the session is gone, the first 1048576 bytes are lost
    // and the whole blob follows in a second session: 5242880.
    EXPECT_EQ(reg_->upload_stats().bytes, c.bytes);
    // A lower bound only: bytes the client sent before a cut may not have reached the registry's
    // count.
    EXPECT_GE(r->sent, c.bytes) << "bytes sent, each attempt's counted";
  }
}

TEST_F(PushProtocolTest, AbsoluteLocationsAreFollowedAsRelativeOnesAre) {
  Start({.absolute_locations = true});
  const std::string big = Pattern(3 << 20, 10);
  // The cut makes the push use the session's location again after a failure, so the resumed
  // requests are checked along with the first ones.
  reg_->AddFault({.method = "PATCH", .path_regex = "/uploads/", .cut_after_bytes = 1 << 20});
  auto r = Push(big);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(Served(Sha256Digest(big)), big);
  EXPECT_EQ(reg_->upload_stats().bytes, 3 << 20);
  for (const auto& req : reg_->Requests()) {
    // The POST is left out because it opens the session and has no state to carry yet. Later
    // requests must keep the query of the Location they were given.
    if (req.path.find("/uploads/") != std::string::npos && req.method != "POST") {
      EXPECT_THAT(req.query, HasSubstr("_state=")) << req.method << " " << req.path;
    }
  }
}

TEST_F(PushProtocolTest, RefusedUploadsFailClearlyAndCancelTheirSession) {
  const std::string big = Pattern(2 << 20, 6);
  const std::string wrong = Pattern(2 << 20, 7);  // the same size, other bytes
  const struct {
    std::string name;
    std::vector<Fault> faults;
    // Points at the bytes actually sent. The descriptor is built from `big` in every row, so
    // choosing `wrong` breaks the digest and leaves the size right.
    const std::string* bytes;
    std::string error;
  } cases[] = {
      {"digest rejected", {}, &wrong, "provided digest did not match uploaded content"},
      {"too large", {{.method = "PATCH", .path_regex = "/uploads/", .status = 413}}, &big, "413"},
      {"an endless 500", {{.method = "PATCH", .path_regex = "/uploads/", .count = -1, .status = 500}}, &big,
       "made no progress in 4 attempts"},
      {"a Location that does not parse",
       {{.method = "PATCH", .path_regex = "/uploads/", .status = 202, .headers = {{"Location", "http://[::1/x"}}}},
       &big, "invalid Location header"},
      {"no repository", {{.method = "HEAD", .path_regex = "/blobs/", .status = 404},
                         {.method = "POST", .path_regex = "/uploads/", .status = 404,
                          .body = R"({"errors":[{"code":"NAME_UNKNOWN","message":"repository name not known to registry"}]})"}},
       &big, "repository name not known to registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    for (const auto& f : c.faults) reg_->AddFault(f);
    auto r = pusher_->PushBlob(Layer(big), {}, Bytes(*c.bytes), {}, {});
    // Both parts must be in the text: which blob failed, and the cause in the registry's or the
    // client's words.
    EXPECT_THAT(r, FailsWith(AllOf(HasSubstr("failed to push blob " + Sha256Digest(big)), HasSubstr(c.error))));
    EXPECT_EQ(reg_->upload_stats().open, 0) << "the session stays open";
  }
}

TEST_F(PushProtocolTest, AStopMidUploadEndsPromptlyAndCancelsTheSession) {
  const std::string big = Pattern(4 << 20, 8);
  // The registry takes the PATCH's head and then reads nothing for long:
  // the body fills the socket's buffers and the client waits to send more.
  reg_->AddFault({.method = "PATCH", .path_regex = "/uploads/", .stall_seconds = 30});
  std::stop_source stop;
  // Declared after `stop`, so it is joined before the stop source it refers to is destroyed. The
  // half second lets the push open its session and get stuck in the PATCH.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = pusher_->PushBlob(Layer(big), {}, Bytes(big), {}, stop.get_token());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_THAT(r, FailsWith(ErrorClass::kCancelled, HasSubstr("failed to push blob " + Sha256Digest(big))));
  // Ten seconds lies well between the stop at 0.5 seconds and the end of the stall at 30, so a
  // slow machine passes and a push that waits for the registry does not.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the push waited out the stalled registry";
  EXPECT_EQ(Count("GET", "/uploads/"), 0) << "a stopped upload asked where it stands, to go on";
  // The cancelling DELETE has to go out although the push's own stop token has already fired.
  EXPECT_EQ(Count("DELETE", "/uploads/"), 1);
  EXPECT_EQ(reg_->upload_stats().sessions, 1);
  EXPECT_EQ(reg_->upload_stats().open, 0) << "the session stays open";
}

// The blob's bytes stop coming from where they are read, as when the store
// loses them mid-upload. That is no fault of the network: the upload is
// neither retried nor asked about, and the error leads with it.
TEST_F(PushProtocolTest, AFailureToReadTheBlobIsNotRetriedAndLeadsTheError) {
  // `good` bytes of `data`, then the store's answer for content it no
  // longer holds.
  class LosingStream final : public ReadSeeker {
   public:
    LosingStream(const std::string& data, int64_t good) : data_(data), good_(good) {}
    Result<size_t> Read(std::span<char> buf) override {
      // Past `good` bytes the stream gives an error, not a count of 0, which a reader could take
      // for the end of the blob. With `good` at 0 the very first read fails.
      if (pos_ >= good_) {
        return Wrapf(Error::OfClass(ErrorClass::kNotFound), "content digest {}", Sha256Digest(data_));
      }
      // Capped by the bytes still held as well as by the buffer: with 1000 good bytes and a larger
      // buffer, the first read gives 1000 and the next one fails.
      const size_t n = static_cast<size_t>(std::min<int64_t>(good_ - pos_, static_cast<int64_t>(buf.size())));
      std::copy_n(data_.data() + pos_, n, buf.data());
      pos_ += static_cast<int64_t>(n);
      return n;
    }
    // The origin is ignored and `offset` is taken as counted from the start.
    Result<int64_t> Seek(int64_t offset, Whence) override { return pos_ = offset; }
    Result<void> Close() override { return Ok(); }

   private:
    const std::string& data_;
    const int64_t good_;
    int64_t pos_ = 0;
  };
  const std::string small = Pattern(300000, 12), big = Pattern(3 << 20, 13);
  const struct {
    std::string name;
    const std::string* data;
    int64_t good;
  } cases[] = {
      {"in a chunked upload", &big, 1 << 20},
      {"before a chunked upload's first byte", &big, 0},
      {"in a one-shot upload", &small, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({});
    // Counts openings across the whole push; a second one would mean the upload had started over.
    int opened = 0;
    const BlobOpener open = [&]() -> Result<std::unique_ptr<ReadSeeker>> {
      ++opened;
      return std::unique_ptr<ReadSeeker>(std::make_unique<LosingStream>(*c.data, c.good));
    };
    const std::string digest = Sha256Digest(*c.data);
    auto r = pusher_->PushBlob(Layer(*c.data), {}, open, {}, {});
    // The class of the store's error must survive the wrapping, so that callers can still tell
    // missing content from a network failure.
    EXPECT_THAT(r, FailsWith(ErrorClass::kNotFound, "failed to read blob " + digest +
                                                        " from the local store: content digest " + digest +
                                                        ": not found"));
    EXPECT_EQ(opened, 1) << "the upload was tried again";
    EXPECT_EQ(Count("GET", "/uploads/"), 0) << "the registry was asked where the session stands";
    EXPECT_EQ(reg_->upload_stats().open, 0) << "the session stays open";
  }
}

TEST_F(PushProtocolTest, ALocationWithAUserSendsNoCredentials) {
  // The session named here does not exist on the registry, so the push is bound to fail. What
  // matters is that the user part of the URL turns up neither in a header nor in the error.
  const std::string loc = "http://alice:s3cret@" + reg_->host() + "/v2/team/app/blobs/uploads/gone?_state=x";
  reg_->AddFault({.method = "POST", .path_regex = "/uploads/", .status = 202, .headers = {{"Location", loc}}});
  auto r = Push("small blob");
  ASSERT_THAT(r, FailsWith(HasSubstr("blob upload unknown to registry")));
  EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos) << r.error().text();
  for (const auto& req : reg_->Requests()) {
    EXPECT_EQ(req.headers.count("Authorization"), 0u) << req.method << " " << req.path;
  }
}

TEST_F(PushProtocolTest, PushTokensAskForPushAndARefusalIsDenied) {
  Start({.token_auth = true, .anonymous_push = true});
  reg_->PutBlob("team/base", "base layer");
  // The same bytes as the blob put into team/base, so the digests agree and the mount can succeed.
  const std::string data = "base layer";
  auto r = Push(data, {"team/base"});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->how, BlobPush::kMounted);
  const auto queries = reg_->token_queries();
  ASSERT_FALSE(queries.empty());
  // Decoded, the scopes are repository:team/app:pull,push and repository:team/base:pull. One token
  // must cover both, since a mount writes to one repository and reads from the other.
  EXPECT_THAT(queries.back(), AllOf(HasSubstr("scope=repository%3Ateam%2Fapp%3Apull%2Cpush"),
                                    HasSubstr("scope=repository%3Ateam%2Fbase%3Apull")));
  r = Push(Pattern(3000, 8));
  ASSERT_THAT(r, IsOk());

  Start({.token_auth = true, .deny_push = true});
  const int before = 0;
  EXPECT_THAT(Push(Pattern(3000, 9)),
              FailsWith(HasSubstr("push access denied to " + reg_->host() + "/team/app")));
  EXPECT_LE(reg_->token_requests(), before + 2) << "a refusal is not retried";
}

// The end of a range is inclusive, so the next offset is one past it: "0-1023" gives 1024. "0-0"
// is the exception and counts as nothing received, like a missing header. A range that does not
// start at 0 or has no end gives no offset at all, which differs from offset 0.
TEST(UploadOffsetTest, RangesOfSessions) {
  EXPECT_EQ(UploadOffset(std::nullopt), 0);
  EXPECT_EQ(UploadOffset("0-0"), 0);
  EXPECT_EQ(UploadOffset("0-1023"), 1024);
  EXPECT_EQ(UploadOffset("bytes=0-9"), 10);
  EXPECT_EQ(UploadOffset("5-9"), std::nullopt);
  EXPECT_EQ(UploadOffset("0-"), std::nullopt);
  EXPECT_EQ(UploadOffset("junk"), std::nullopt);
}

}  // namespace
}  // namespace ctrimg::transfer
