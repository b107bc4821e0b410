// The content write and the blob procedure against the stand-in daemon (in
// process), with blobs served by an in-test remote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "base/task_group.h"
#include "daemon/call.h"
#include "testenv/daemon/standin_daemon.h"
#include "tests/support/content_fixture.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/fake_blob_source.h"
#include "tests/support/wait.h"
#include "transfer/blob_handler.h"
#include "transfer/content_writer.h"
#include "oci/media_types.h"
#include "registry/resolver.h"

namespace ctrimg::transfer {
namespace {

using ::ctrimg::testing::FailsWith;
using ::ctrimg::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using ::ctrimg::testing::kNs;
using ::ctrimg::testing::kRead;
using ::ctrimg::testing::kWrite;

// Fills a string from a 32-bit xorshift generator, so the same n and seed give the same bytes each
// time. Tests rely on this when they call it twice, once for the descriptor and once for what the
// remote serves. With one seed, a shorter result is a prefix of a longer one, so contents that
// must differ need different seeds.
std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low byte of the state is kept, while the full 32 bits carry on to the next round.
    c = static_cast<char>(x);
  }
  return s;
}

using testing::Blob;
using IngestTest = testing::ContentTest;

// Two whole pieces and a remainder of 5 bytes show both the cutting into pieces and the short last
// one. The second write of the same descriptor then has to find the blob stored.
TEST_F(IngestTest, StoresInWholePiecesAndSkipsWhatIsStored) {
  const std::string data = Bytes(2 * BufferPool::kPieceSize + 5, 1);
  Descriptor desc = Blob(kMediaTypeOCILayerGzip, data);
  remote_.Put(desc.digest, data);

  ASSERT_THAT(Write(desc), IsOk());
  EXPECT_EQ(Stored(desc.digest), data);
  std::vector<size_t> pieces;
  for (const auto& c : daemon_->Calls(kWrite)) {
    // Calls without data are left out, so the list holds only the sizes of pieces that carried
    // content.
    if (c.data_bytes) pieces.push_back(c.data_bytes);
  }
  EXPECT_THAT(pieces, ElementsAre(BufferPool::kPieceSize, BufferPool::kPieceSize, 5u));
  EXPECT_EQ(remote_.open_streams(), 0);

  // Clears the daemon's record only. The remote's count of openings runs on, so the 1 expected
  // below is the first write's, and the second write opened no source.
  daemon_->ClearCalls();
  ASSERT_THAT(Write(desc), IsOk());
  EXPECT_EQ(remote_.opens(desc.digest), 1);
  EXPECT_EQ(daemon_->Calls(kWrite).size(), 1u);  // ended at opening
}

// The cut falls 100 bytes into the second piece, so the resumed write must go on from the offset
// the daemon reports and not from a piece boundary.
TEST_F(IngestTest, ResumesAtTheHeldOffsetBySeeking) {
  const std::string data = Bytes(3 * BufferPool::kPieceSize, 2);
  Descriptor desc = Blob(kMediaTypeOCILayerGzip, data);
  remote_.Put(desc.digest, data);
  daemon_->CutWriteStreams(BufferPool::kPieceSize + 100, 1);

  auto first = Write(desc);
  ASSERT_THAT(first, FailsWith(StartsWith("failed to copy: failed to send write: ")));
  // An assertion rather than an expectation, because the next line indexes the first ingest.
  ASSERT_EQ(daemon_->Ingests(kNs).size(), 1u);
  EXPECT_EQ(daemon_->Ingests(kNs)[0].offset, int64_t(BufferPool::kPieceSize) + 100);

  ASSERT_THAT(Write(desc), IsOk());
  // A single seek is listed for both writes: the first began at offset 0 without seeking, and the
  // second moved straight to the held offset.
  EXPECT_THAT(remote_.seeks(desc.digest), ElementsAre(int64_t(BufferPool::kPieceSize) + 100));
  EXPECT_EQ(Stored(desc.digest), data);
  EXPECT_THAT(daemon_->Ingests(kNs), IsEmpty());
}

// The cut equals the blob's size, so the ingest left behind is full and lacks only its commit. The
// second write must finish it from the daemon's side alone, which the single opening of the remote
// proves.
TEST_F(IngestTest, CompleteIngestIsCommittedWithoutFetching) {
  const std::string data = Bytes(1000, 3);
  Descriptor desc = Blob(kMediaTypeOCIConfig, data);
  remote_.Put(desc.digest, data);
  daemon_->CutWriteStreams(1000, 1);  // all bytes arrive, the commit does not
  ASSERT_THAT(Write(desc), Not(IsOk()));
  ASSERT_THAT(Write(desc), IsOk());
  EXPECT_EQ(remote_.opens(desc.digest), 1);
  EXPECT_EQ(Stored(desc.digest), data);
}

// An ingest holding bytes that are not the blob's, partly or wholly, must
// not fail every later pull of that blob.
TEST_F(IngestTest, IngestHoldingWrongBytesIsWrittenAgainFromTheStart) {
  struct Case {
    const char* name;
    size_t held;  // bytes of the wrong content the ingest keeps
  };
  // The second case holds exactly this many bytes, so nothing is left to send and the mismatch can
  // only show at the commit. In the first case right bytes would follow wrong ones.
  const size_t size = 2 * BufferPool::kPieceSize + 10;
  for (const Case& c : {Case{"partly", BufferPool::kPieceSize + 7}, Case{"wholly", size}}) {
    SCOPED_TRACE(c.name);
    // The two seeds differ by 20 within a case, so the right and the wrong content have the same
    // length but different bytes. Adding the held count also gives each case a blob of its own,
    // unaffected by the one stored before.
    const std::string data = Bytes(size, static_cast<uint32_t>(20 + c.held));
    Descriptor desc = Blob(kMediaTypeOCILayerGzip, data);
    // The wrong bytes are served under the right digest, which is how the ingest comes to hold
    // content that does not match its reference.
    remote_.Put(desc.digest, Bytes(size, static_cast<uint32_t>(40 + c.held)));
    // Cut before the commit: as a writer that crashed leaves it.
    daemon_->CutWriteStreams(c.held, 1);
    ASSERT_THAT(Write(desc), Not(IsOk()));
    ASSERT_EQ(daemon_->Ingests(kNs).size(), 1u);
    ASSERT_EQ(daemon_->Ingests(kNs)[0].offset, int64_t(c.held));

    remote_.Put(desc.digest, data);
    // One call has to do it all: meet the bad ingest, give it up and write the blob from offset 0.
    // A caller does not have to retry.
    auto r = Write(desc);
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(Stored(desc.digest), data);
    EXPECT_THAT(daemon_->Ingests(kNs), IsEmpty());
    EXPECT_EQ(remote_.open_streams(), 0);
  }
}

// Bytes the daemon refuses at the commit are of no use to a later write:
// their ingest goes at once, whatever the ingest held before.
TEST_F(IngestTest, RefusedBytesAreAbortedAtOnce) {
  struct Case {
    const char* name;
    int64_t size_error;  // added to the descriptor's size
    size_t held;         // bytes of the wrong content held before the write
  };
  const size_t size = BufferPool::kPieceSize + 10;
  uint32_t seed = 60;
  for (const Case& c : {Case{"other bytes of the same size", 0, 0}, Case{"a descriptor one byte short", -1, 0},
                        Case{"other bytes after other bytes held", 0, 1000}}) {
    SCOPED_TRACE(c.name);
    const std::string data = Bytes(size, ++seed);
    // The digest is taken from the right data. Only the size is changed afterwards, so in the
    // second case the remote serves matching bytes and the length alone is wrong.
    Descriptor desc = Blob(kMediaTypeOCILayerGzip, data);
    desc.size += c.size_error;
    remote_.Put(desc.digest, c.size_error != 0 ? data : Bytes(size, ++seed));
    // Leaves 1000 wrong bytes in an ingest first. The remote goes on serving the same wrong
    // content, so starting again from the beginning cannot help and the write must end with the
    // refusal.
    if (c.held > 0) {
      daemon_->CutWriteStreams(static_cast<int64_t>(c.held), 1);
      ASSERT_THAT(Write(desc), Not(IsOk()));
      ASSERT_EQ(daemon_->Ingests(kNs).size(), 1u);
    }
    auto r = Write(desc);
    ASSERT_THAT(r, FailsWith(ErrorClass::kFailedPrecondition, StartsWith("failed commit on ref ")));
    // The ingest must be gone when the failed write returns; otherwise the next write of this blob
    // would resume from the refused bytes.
    EXPECT_THAT(daemon_->Ingests(kNs), IsEmpty());
    EXPECT_FALSE(daemon_->Blob(kNs, Sha256Digest(data)).has_value());
  }
}

TEST_F(IngestTest, WaitsWhileAnotherWriterHoldsTheReference) {
  const std::string data = Bytes(100, 4);
  Descriptor desc = Blob(kMediaTypeOCIConfig, data);
  remote_.Put(desc.digest, data);
  daemon_->RefuseWriteOpens(3);
  ASSERT_THAT(Write(desc), IsOk());
  // Three refused openings and the one that was let through.
  EXPECT_EQ(WriteStreams(), 4);

  // Refused for good: the wait ends when the pull is cancelled, with the
  // last refusal. The stop comes once the writer has been refused again.
  Descriptor other = Blob(kMediaTypeOCIConfig, Bytes(100, 5));
  daemon_->RefuseWriteOpens(-1);
  std::stop_source stop;
  std::jthread canceller([&] {
    // The first write accounts for 4 streams, so a count of 6 means the second has been refused at
    // least once and has tried again. The stop is requested even if this wait fails, so that the
    // write below can end.
    EXPECT_TRUE(::ctrimg::testing::WaitUntil([&] { return WriteStreams() >= 6; }));
    stop.request_stop();
  });
  auto r = Write(other, stop.get_token());
  ASSERT_THAT(r, Not(IsOk()));
  // The last error: the refusal, or the opening that the stop cut short.
  EXPECT_TRUE(is(r.error(), ErrorClass::kUnavailable) || is(r.error(), ErrorClass::kCancelled))
      << r.error().text();
  EXPECT_GE(WriteStreams(), 6);
  EXPECT_FALSE(daemon_->Blob(kNs, other.digest).has_value());
}

// A daemon that is gone answers nothing: the transport's unavailable ends
// the write at once instead of being waited out like a held reference.
TEST_F(IngestTest, WriteEndsAtOnceWhenTheDaemonIsGone) {
  // The test makes its own channel to the daemon's socket, so the write meets a real transport
  // failure once the daemon stops.
  ChannelConnection sock(grpc::CreateChannel("unix:" + daemon_->socket_path(),
                                             grpc::InsecureChannelCredentials()));
  auto write = [&](const Descriptor& desc, std::stop_token stop) {
    WriteSource src;
    src.open = [&] { return remote_.Open(desc, stop); };
    return WriteContent(sock, rc_.WithStop(stop), desc, src, BufferPool::Shared());
  };
  Descriptor first = Blob(kMediaTypeOCIConfig, Bytes(100, 6));
  remote_.Put(first.digest, Bytes(100, 6));
  // A successful write first shows that the channel works, so the later failure comes from
  // stopping the daemon.
  ASSERT_THAT(write(first, {}), IsOk());

  daemon_->Stop();
  Descriptor other = Blob(kMediaTypeOCIConfig, Bytes(100, 7));
  remote_.Put(other.digest, Bytes(100, 7));
  // The stop is only the test's way out of a write that waits for good.
  std::stop_source stop;
  std::atomic<bool> stopped{false};
  std::jthread canceller([&](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait returns false both after 20 seconds and when the
    // thread is told to finish. The check of `done` below tells the two apart.
    if (!cv.wait_for(lock, done, 20s, [] { return false; })) {
      if (!done.stop_requested()) {
        stopped = true;
        stop.request_stop();
      }
    }
  });
  auto r = write(other, stop.get_token());
  // Wakes the canceller early, then joins it, so that `stopped` is final before it is checked.
  canceller.request_stop();
  canceller.join();
  EXPECT_FALSE(stopped.load()) << "the write waited for a daemon that is gone";
  EXPECT_THAT(r, FailsWith(ErrorClass::kUnavailable, ::testing::_));
}

// A source that answers only once `answer` is notified (or after a
// deadline, the test's way out, noted in `waited_out`), whether asked
// through Ready or Read.
class SlowToAnswer : public ReadSeeker {
 public:
  // Keeps references to the notifications and the flag, so these must outlive the source and the
  // thread that reads it.
  SlowToAnswer(std::string data, Notification& asked, Notification& answer, bool& waited_out)
      : data_(std::move(data)), asked_(asked), answer_(answer), waited_out_(waited_out) {}
  Result<void> Ready() override {
    Answer();
    return Ok();
  }
  // Returns 0 once the offset reaches the end of the data, which marks the end of the stream. The
  // subtraction is unsigned, so the offset must not pass the data's size.
  Result<size_t> Read(std::span<char> buf) override {
    Answer();
    const size_t n = std::min(buf.size(), data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buf.data());
    offset_ += n;
    return n;
  }
  // Takes the offset as counted from the start, whatever Whence is given.
  Result<int64_t> Seek(int64_t offset, Whence) override {
    offset_ = static_cast<size_t>(offset);
    return offset;
  }
  Result<void> Close() override { return Ok(); }

 private:
  void Answer() {
    // Only the first call waits. Later reads pass straight through, and `asked_` is notified once.
    if (answered_) return;
    answered_ = true;
    asked_.Notify();
    // Polled rather than waited for, so that a copy that holds the other's
    // buffer fails the test after the deadline instead of hanging it.
    waited_out_ = !::ctrimg::testing::WaitUntil([&] { return answer_.HasBeenNotified(); }, 10s);
  }
  std::string data_;
  size_t offset_ = 0;
  Notification& asked_;
  Notification& answer_;
  bool answered_ = false;
  bool& waited_out_;
};

// A copy whose source has not answered yet holds no buffer: with room for
// one blob's bytes in all, a second copy goes through while the first waits.
TEST_F(IngestTest, CopyWaitingForItsSourceHoldsNoBuffer) {
  const std::string slow_data = Bytes(1000, 8), fast_data = Bytes(1000, 9);
  const Descriptor slow = Blob(kMediaTypeOCIConfig, slow_data), fast = Blob(kMediaTypeOCIConfig, fast_data);
  remote_.Put(fast.digest, fast_data);
  // The limit equals the size of one blob, so a buffer held by the first copy would leave no room
  // for the second.
  BufferPool pool(BufferPool::kPieceSize, 1, /*limit=*/1000);
  Notification asked, fast_done;
  bool waited_out = false;  // read once the copy that sets it has ended
  WriteSource slow_src;
  slow_src.open = [&]() -> std::unique_ptr<ReadSeeker> {
    return std::make_unique<SlowToAnswer>(slow_data, asked, fast_done, waited_out);
  };
  // Declared before the thread that writes it, as are the pool, the notifications and the source.
  // If an assertion below returns early, the thread is joined before any of them is destroyed.
  Result<void> slow_written = Ok();
  std::jthread first([&] { slow_written = WriteContent(d_, rc_, slow, slow_src, pool); });
  // The second copy may start only when the first is known to be waiting on its source; otherwise
  // the test could pass without the two ever overlapping.
  ASSERT_TRUE(::ctrimg::testing::WaitUntil([&] { return asked.HasBeenNotified(); }));

  WriteSource fast_src;
  fast_src.open = [&] { return remote_.Open(fast, {}); };
  EXPECT_THAT(WriteContent(d_, rc_, fast, fast_src, pool), IsOk());
  // Releases the first copy only after the second has finished. Had the second needed the first
  // one's buffer, the first would have run into its deadline and set `waited_out`.
  fast_done.Notify();
  // The join makes it valid to read `slow_written` and `waited_out`, which the other thread sets
  // without a lock.
  first.join();
  EXPECT_THAT(slow_written, IsOk());
  EXPECT_FALSE(waited_out) << "the second copy waited for the first one's buffer";
  EXPECT_EQ(Stored(slow.digest), slow_data);
  EXPECT_EQ(Stored(fast.digest), fast_data);
}

// Four failures, each with its own message: a descriptor of size zero, a source that ends early, a
// stream cut midway, and bytes that do not match the digest.
TEST_F(IngestTest, RefusalsAndShortSources) {
  Descriptor empty = Blob(kMediaTypeOCILayerGzip, "");
  auto r = Write(empty);
  ASSERT_THAT(r, FailsWith("unable to fetch descriptor (" + empty.digest +
                           ") which reports content size of zero: invalid argument"));

  const std::string data = Bytes(5000, 6);
  Descriptor desc = Blob(kMediaTypeOCILayerGzip, data);
  // The source ends normally after 4000 of the 5000 bytes, so the shortfall is found by counting.
  // The cut stream further down fails during the copy and is reported as a copy error.
  remote_.Put(desc.digest, data.substr(0, 4000));
  r = Write(desc);
  ASSERT_THAT(r, FailsWith("failed to read expected number of bytes: unexpected EOF"));
  EXPECT_TRUE(is(r.error(), ErrUnexpectedEOF()));

  Descriptor cut = Blob(kMediaTypeOCILayerGzip, Bytes(5000, 7));
  remote_.Put(cut.digest, Bytes(5000, 7));
  remote_.CutAfter(cut.digest, 10);
  r = Write(cut);
  ASSERT_THAT(r, FailsWith("failed to copy: unexpected EOF"));

  Descriptor wrong = Blob(kMediaTypeOCILayerGzip, Bytes(5000, 8));
  // The length is right, so the difference is found only when the daemon checks the content at the
  // commit.
  remote_.Put(wrong.digest, Bytes(5000, 9));
  r = Write(wrong);
  ASSERT_THAT(r, FailsWith(StartsWith("failed commit on ref \"layer-" + wrong.digest +
                                      "\": commit failed: ")));
  EXPECT_FALSE(daemon_->Blob(kNs, wrong.digest).has_value());
  EXPECT_EQ(remote_.open_streams(), 0);
}

TEST_F(IngestTest, SchemaOneIsRefusedBeforeAnyWrite) {
  auto h = Handler();
  Descriptor d = Blob(kMediaTypeDockerSchema1, "{}");
  auto r = h.Fetch(d, {});
  ASSERT_THAT(r,
              FailsWith("application/vnd.docker.distribution.manifest.v1+prettyjws not supported"));
  // The blob was never put in the remote either: the media type alone decides.
  EXPECT_THAT(daemon_->Calls(kWrite), IsEmpty());
}

TEST_F(IngestTest, OversizedManifestIsNotReadBack) {
  std::string doc = R"({"schemaVersion":2,"layers":[],"pad":")";
  // The text around the padding adds 40 bytes, so the document is just over the limit. It is still
  // well-formed JSON, which leaves its size as the only ground for refusal.
  doc += std::string(size_t(kMaxDocumentSize), 'x') + "\"}";
  Descriptor d = Blob(kMediaTypeOCIManifest, doc);
  remote_.Put(d.digest, doc);
  auto h = Handler();
  auto r = h.Fetch(d, {});
  ASSERT_THAT(r, FailsWith("content " + d.digest + " of " + std::to_string(doc.size()) +
                           " bytes exceeds the limit of 4393216 bytes"));
  // The limit is applied to the known size before any read, so not even part of the document is
  // fetched from the daemon.
  EXPECT_THAT(daemon_->Calls(kRead), IsEmpty());
}

// Splits "os/arch" or "os/arch/variant": "linux/amd64/v2" gives linux, amd64 and v2, while
// "/amd64" gives an empty os. The text needs at least one slash. With nullopt the entry has no
// platform at all, which the index cases treat differently from an empty field.
Descriptor Entry(const std::string& digest, std::optional<std::string> platform) {
  Descriptor e;
  e.media_type = kMediaTypeOCIManifest;
  e.digest = digest;
  e.size = 10;
  if (platform) {
    Platform p;
    auto slash = platform->find('/');
    p.os = platform->substr(0, slash);
    std::string rest = platform->substr(slash + 1);
    auto v = rest.find('/');
    p.architecture = rest.substr(0, v);
    if (v != std::string::npos) p.variant = rest.substr(v + 1);
    e.platform = p;
  }
  return e;
}

// Writes the JSON by hand without escaping, so the fields must not hold quotes. The size is the
// fixed 10 that Entry sets, and a platform is written with its variant even when that is empty.
std::string IndexDoc(const std::vector<Descriptor>& entries) {
  std::string doc = R"({"schemaVersion":2,"manifests":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) doc += ",";
    doc += R"({"mediaType":")" + e.media_type + R"(","digest":")" + e.digest +
           R"(","size":10)";
    if (e.platform) {
      doc += R"(,"platform":{"os":")" + e.platform->os + R"(","architecture":")" +
             e.platform->architecture + R"(","variant":")" + e.platform->variant + R"("})";
    }
    doc += "}";
  }
  return doc + "]}";
}

// The table sets the ranking: amd64 beats 386 whatever the order, the first of two equals wins,
// and an entry without a platform loses to 386 but is taken over arm64. x86_64/v1 and an empty os
// are accepted, while amd64/v2 is not.
TEST_F(IngestTest, IndexKeepsThePreferredManifest) {
  const std::string m1 = "sha256:" + std::string(64, '1'), m2 = "sha256:" + std::string(64, '2'),
                    m3 = "sha256:" + std::string(64, '3');
  struct Case {
    std::vector<Descriptor> entries;
    std::string want;  // "" = no match
  } cases[] = {
      {{Entry(m1, "linux/386"), Entry(m2, "linux/amd64")}, m2},
      {{Entry(m1, "linux/386")}, m1},
      {{Entry(m1, "linux/amd64"), Entry(m2, "linux/amd64")}, m1},
      {{Entry(m1, std::nullopt), Entry(m2, "linux/arm64"), Entry(m3, "linux/386")}, m3},
      {{Entry(m1, std::nullopt), Entry(m2, "linux/arm64")}, m1},
      {{Entry(m1, "linux/x86_64/v1")}, m1},
      {{Entry(m1, "/amd64")}, m1},
      {{Entry(m1, "linux/amd64/v2"), Entry(m2, "linux/arm64")}, ""},
      {{}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string doc = IndexDoc(c.entries);
    SCOPED_TRACE(doc);
    // Trailing spaces are harmless in JSON and differ in number per case, so each index has its
    // own digest and starts without labels from an earlier case.
    Descriptor index = Blob(kMediaTypeOCIIndex, doc + std::string(size_t(++n), ' '));
    remote_.Put(index.digest, doc + std::string(size_t(n), ' '));
    auto h = Handler();
    auto r = h.Fetch(index, {});
    auto labels = daemon_->Blob(kNs, index.digest)->labels;
    if (c.want.empty()) {
      ASSERT_THAT(r, FailsWith("no match for platform in manifest: not found"));
      // There is one label per entry and nothing more: 2 for the amd64/v2 case and 0 for the empty
      // list. So the index is stored and its entries are labelled before the choice fails, but the
      // distribution source is not added.
      EXPECT_EQ(labels.size(), c.entries.size());
    } else {
      ASSERT_THAT(r, IsOk());
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].digest, c.want);
      EXPECT_EQ(labels.at("containerd.io/distribution.source.registry.example.com"),
                "library/img");
    }
  }
}

// The label's value is a comma-separated list of repositories. Fetching a blob that is already
// stored must still add this pull's repository to it.
TEST_F(IngestTest, DistributionSourceGrowsAndStopsAtTheLimit) {
  const std::string data = Bytes(64, 10);
  Descriptor d = Blob(kMediaTypeOCIConfig, data);
  remote_.Put(d.digest, data);
  const std::string key = "containerd.io/distribution.source.registry.example.com";
  ASSERT_THAT(Write(d), IsOk());
  ASSERT_THAT(UpdateLabels(d_, rc_, d.digest, {{key, "library/zzz"}}), IsOk());
  auto h = Handler();
  ASSERT_THAT(h.Fetch(d, {}), IsOk());
  // The new name comes first although it was added last, so the list is kept in sorted order and
  // not in order of arrival.
  EXPECT_EQ(daemon_->Blob(kNs, d.digest)->labels.at(key), "library/img,library/zzz");

  // Adding "library/img," would make key and value one byte too long.
  const std::string full(kMaxLabelSize - key.size() - 11, 'r');
  ASSERT_THAT(UpdateLabels(d_, rc_, d.digest, {{key, full}}), IsOk());
  // The addition takes 12 characters where 11 are left. The fetch must still succeed and leave the
  // label as it was, since the record of sources is not worth failing a pull for.
  ASSERT_THAT(h.Fetch(d, {}), IsOk());
  EXPECT_TRUE(daemon_->Blob(kNs, d.digest)->labels.at(key) == full);
}

}  // namespace
}  // namespace ctrimg::transfer
