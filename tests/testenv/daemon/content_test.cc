// The stand-in daemon's content store through the generated stubs: writes,
// resumed ingests, locked references, commit checks, labels and reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testenv/daemon/fixture.h"

namespace ctrimg::testenv {
namespace {

using transfer::Sha256Digest;

// The bytes are fixed by position, so Pattern(10) is a prefix of Pattern(20), yet the two have
// different digests. The i / 7 term keeps the sequence from repeating every 256 bytes: byte 0 is
// 0, byte 1 is 131, and byte 7 is 917 + 1 = 918, cut to 150. It repeats after 1792 bytes, which
// does not divide the chunk sizes used below, so a chunk put in the wrong place shows up in a
// comparison.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Drives Write streams one message at a time, where WriteBlob would run a whole upload. A test
// calls Open, then Send with WriteAt or CommitOf, then Close. A false Send means that the daemon
// has ended the stream, and Close then gives the reason.
class ContentTest : public DaemonTest {
 protected:
  // Opens a Write stream for `ref` with its first STAT; the answer in *resp.
  std::pair<std::unique_ptr<grpc::ClientContext>, std::unique_ptr<WriteStream>> Open(
      const std::string& ref, const std::string& data, content_v1::WriteContentResponse* resp,
      grpc::Status* refused = nullptr) {
    // The context has to outlive its stream, so the two are returned as a pair. The context comes
    // first in it and is therefore destroyed last. The lease travels as metadata, and the call log
    // is checked for it further down.
    auto ctx = Ctx("test", "lease-1");
    std::unique_ptr<WriteStream> stream = svc_->content->Write(ctx.get());
    content_v1::WriteContentRequest req;
    req.set_action(content_v1::STAT);
    req.set_ref(ref);
    req.set_total(static_cast<std::int64_t>(data.size()));
    req.set_expected(Sha256Digest(data));
    EXPECT_TRUE(stream->Write(req));
    // No answer to the STAT means that the daemon has ended the call. Finish then gives the
    // reason, and the null stream tells the caller that there is nothing to write to.
    if (!stream->Read(resp)) {
      grpc::Status s = stream->Finish();
      if (refused != nullptr) *refused = s;
      return {std::move(ctx), nullptr};
    }
    return {std::move(ctx), std::move(stream)};
  }
  static bool Send(WriteStream* s, content_v1::WriteContentRequest req,
                   content_v1::WriteContentResponse* resp) {
    // One answer is read for each request, in step. After a failed Write no Read is tried.
    return s->Write(req) && s->Read(resp);
  }
  // Names no ref, because the STAT that Open sent has already bound the stream to one.
  static content_v1::WriteContentRequest WriteAt(std::int64_t offset, std::string data) {
    content_v1::WriteContentRequest r;
    r.set_action(content_v1::WRITE);
    r.set_offset(offset);
    r.set_data(std::move(data));
    return r;
  }
  // Total and digest come from the complete `data`, not from what was sent. A test can therefore
  // send too little or altered bytes and see the commit refused.
  static content_v1::WriteContentRequest CommitOf(const std::string& data) {
    content_v1::WriteContentRequest r;
    r.set_action(content_v1::COMMIT);
    r.set_total(static_cast<std::int64_t>(data.size()));
    r.set_expected(Sha256Digest(data));
    return r;
  }
  // Closing without a COMMIT is no error: the ingest keeps its bytes and its ref becomes free for
  // the next writer.
  static grpc::Status Close(WriteStream* s) {
    s->WritesDone();
    return s->Finish();
  }
  // Returns the offset and length of each message, so that a test can check how the daemon cuts a
  // range. The bytes are appended to *data, which a caller comparing them must pass in empty. A
  // size of 0 asks for the rest of the blob.
  std::vector<std::pair<std::int64_t, std::size_t>> ReadChunks(const std::string& digest,
                                                              std::int64_t offset,
                                                              std::int64_t size,
                                                              std::string* data,
                                                              grpc::Status* st) {
    content_v1::ReadContentRequest req;
    req.set_digest(digest);
    req.set_offset(offset);
    req.set_size(size);
    auto ctx = Ctx();
    auto reader = svc_->content->Read(ctx.get(), req);
    content_v1::ReadContentResponse resp;
    std::vector<std::pair<std::int64_t, std::size_t>> chunks;
    // The stream is drained before Finish, which gives the final status; a refused read simply
    // yields no chunks here.
    while (reader->Read(&resp)) {
      chunks.emplace_back(resp.offset(), resp.data().size());
      data->append(resp.data());
    }
    *st = reader->Finish();
    return chunks;
  }
};

TEST_F(ContentTest, WriteCommitInfoAndReadRanges) {
  // 2098152 bytes. The upload in steps of 700000 takes three WRITEs, the last of 698152, so its
  // boundaries differ from those of the reads below.
  const std::string data = Pattern(2 * (1 << 20) + 1000);
  const std::string digest = Sha256Digest(data);
  ASSERT_THAT(WriteBlob(data, {{"containerd.io/gc.ref.content.l.0", "sha256:x"}}, "test",
                        "layer-" + digest, 700000),
              IsOk());
  auto blob = daemon_->Blob("test", digest);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(blob->labels.at("containerd.io/gc.ref.content.l.0"), "sha256:x");
  // The commit turned the ingest into a blob, so no ingest is left behind.
  EXPECT_TRUE(daemon_->Ingests("test").empty());

  content_v1::InfoRequest info;
  info.set_digest(digest);
  content_v1::InfoResponse got;
  ASSERT_THAT(svc_->content->Info(Ctx().get(), info, &got), IsOk());
  EXPECT_EQ(got.info().size(), static_cast<std::int64_t>(data.size()));
  EXPECT_GT(got.info().created_at().seconds(), 1600000000);
  info.set_digest(Sha256Digest("nothing"));
  EXPECT_EQ(StatusText(svc_->content->Info(Ctx().get(), info, &got)),
            "5: content digest " + Sha256Digest("nothing") + ": not found");
  // Another namespace does not see it.
  EXPECT_EQ(svc_->content->Info(Ctx("other").get(), info, &got).error_code(),
            grpc::StatusCode::NOT_FOUND);

  struct Range {
    std::int64_t offset, size;
    std::size_t want_chunks;
  };
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  // With n = 2098152, the whole blob comes as two chunks of 1 MiB and one of 1000 bytes. Chunks
  // are counted from the requested offset, so 1 MiB from offset 1000 is still one chunk. The range
  // {10, n} runs past the end and is cut to 2098142 bytes, again three chunks. Starting exactly at
  // n is valid and gives nothing.
  for (const Range r : {Range{0, 0, 3}, Range{5, 10, 1}, Range{n - 3, 0, 1},
                        Range{1000, 1 << 20, 1}, Range{10, n, 3}, Range{n, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << r.offset << "+" << r.size);
    std::string read;
    grpc::Status st;
    auto chunks = ReadChunks(digest, r.offset, r.size, &read, &st);
    ASSERT_THAT(st, IsOk());
    const std::size_t len = static_cast<std::size_t>(
        r.size == 0 ? n - r.offset : std::min(r.size, n - r.offset));
    EXPECT_EQ(read, data.substr(static_cast<std::size_t>(r.offset), len));
    EXPECT_EQ(chunks.size(), r.want_chunks);
    // Each chunk must start where the one before it ended, without gap or overlap.
    std::int64_t at = r.offset;
    for (auto [off, size] : chunks) {
      EXPECT_EQ(off, at);
      EXPECT_LE(size, 1u << 20);
      at += static_cast<std::int64_t>(size);
    }
  }
  std::string read;
  grpc::Status st;
  // One byte past the end is an error, unlike an offset equal to the size, which the table above
  // reads as empty.
  ReadChunks(digest, n + 1, 0, &read, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  ReadChunks(Sha256Digest("nothing"), 0, 0, &read, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);

  // A blob that exists ends the next write at its first message.
  content_v1::WriteContentResponse resp;
  grpc::Status refused;
  // The STAT already carries the expected digest, so the daemon can refuse before a byte of
  // content is sent.
  auto [ctx, stream] = Open("layer-" + digest, data, &resp, &refused);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(StatusText(refused), "6: content " + digest + ": already exists");
}

TEST_F(ContentTest, CutStreamKeepsItsBytesAndTheNextWriterResumes) {
  const std::string data = Pattern(5000);
  const std::string ref = "layer-" + Sha256Digest(data);
  // The cut falls inside the second WRITE: the first brings 1000 bytes, and of the 4000 that
  // follow 500 are kept. It does not strike again, as the last stream below sends 3500 bytes in
  // one message.
  daemon_->CutWriteStreams(1500);
  content_v1::WriteContentResponse resp;
  {
    auto [ctx, s] = Open(ref, data, &resp);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(resp.offset(), 0);
    EXPECT_EQ(resp.total(), 5000);
    EXPECT_GT(resp.started_at().seconds(), 0);
    ASSERT_TRUE(Send(s.get(), WriteAt(0, data.substr(0, 1000)), &resp));
    EXPECT_EQ(resp.offset(), 1000);
    EXPECT_FALSE(Send(s.get(), WriteAt(1000, data.substr(1000, 4000)), &resp));
    EXPECT_EQ(Close(s.get()).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  auto ingests = daemon_->Ingests("test");
  ASSERT_EQ(ingests.size(), 1u);
  EXPECT_EQ(ingests[0].ref, ref);
  EXPECT_EQ(ingests[0].offset, 1500);
  // No writer holds the ref any more; otherwise the next Open would be refused.
  EXPECT_FALSE(ingests[0].open);
  // Status answers what the ingest holds, as one row of ListStatuses does.
  content_v1::StatusRequest sreq;
  sreq.set_ref(ref);
  content_v1::StatusResponse sresp;
  {
    auto sctx = Ctx();
    ASSERT_THAT(svc_->content->Status(sctx.get(), sreq, &sresp), IsOk());
  }
  EXPECT_EQ(sresp.status().ref(), ref);
  EXPECT_EQ(sresp.status().offset(), 1500);
  EXPECT_EQ(sresp.status().total(), 5000);
  EXPECT_EQ(sresp.status().expected(), Sha256Digest(data));
  EXPECT_GT(sresp.status().started_at().seconds(), 0);

  auto [ctx, s] = Open(ref, data, &resp);
  ASSERT_NE(s, nullptr);
  // The STAT's answer tells a resuming writer where to go on.
  EXPECT_EQ(resp.offset(), 1500);
  // A bare STAT answers the status, with the digest of what is held.
  ASSERT_TRUE(Send(s.get(), content_v1::WriteContentRequest(), &resp));
  EXPECT_EQ(resp.offset(), 1500);
  EXPECT_EQ(resp.digest(), Sha256Digest(data.substr(0, 1500)));
  // Writes must continue at the held offset.
  EXPECT_FALSE(Send(s.get(), WriteAt(1400, data.substr(1400)), &resp));
  EXPECT_EQ(Close(s.get()).error_code(), grpc::StatusCode::OUT_OF_RANGE);

  // The refused write at 1400 changed nothing: a new stream goes on at 1500, and 3500 more bytes
  // complete the 5000.
  auto [ctx2, s2] = Open(ref, data, &resp);
  ASSERT_NE(s2, nullptr);
  ASSERT_TRUE(Send(s2.get(), WriteAt(1500, data.substr(1500)), &resp));
  EXPECT_EQ(resp.offset(), 5000);
  ASSERT_TRUE(Send(s2.get(), CommitOf(data), &resp));
  EXPECT_EQ(resp.digest(), Sha256Digest(data));
  EXPECT_THAT(Close(s2.get()), IsOk());
  EXPECT_TRUE(daemon_->Blob("test", Sha256Digest(data)).has_value());
  {
    // A committed ingest is gone, and so is its status.
    auto sctx = Ctx();
    EXPECT_EQ(svc_->content->Status(sctx.get(), sreq, &sresp).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  // The stream's messages are all in the log, without their bytes.
  auto calls = daemon_->Calls("/containerd.services.content.v1.Content/Write");
  ASSERT_GE(calls.size(), 3u);
  // Messages are numbered from 0 within their stream, so in the last one the STAT is 0, the WRITE
  // is 1 and the COMMIT is 2. The entry before the last is therefore the WRITE with its 3500
  // bytes.
  EXPECT_EQ(calls.back().stream_index, 2);
  EXPECT_EQ(calls.back().lease, "lease-1");
  EXPECT_EQ(calls[calls.size() - 2].data_bytes, 3500u);
  EXPECT_THAT(calls[calls.size() - 2].request, ::testing::HasSubstr("action: WRITE"));
}

TEST_F(ContentTest, OneWriterPerRefAndWritingFromZeroStartsOver) {
  const std::string data = Pattern(3000);
  const std::string ref = "config-" + Sha256Digest(data);
  content_v1::WriteContentResponse resp;
  auto [ctx, first] = Open(ref, data, &resp);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Send(first.get(), WriteAt(0, data.substr(0, 100)), &resp));

  grpc::Status refused;
  // The first stream is still open and holds the ref. The refusal is UNAVAILABLE, the same code
  // that a cut stream ends with.
  auto [ctx2, second] = Open(ref, data, &resp, &refused);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  // Another reference is not held up.
  const std::string other = Pattern(10);
  EXPECT_THAT(WriteBlob(other), IsOk());

  // This has to come before the third Open, since closing the stream is what frees the ref. The
  // 100 bytes stay.
  ASSERT_THAT(Close(first.get()), IsOk());
  auto [ctx3, third] = Open(ref, data, &resp);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(resp.offset(), 100);
  // Offset 0 is accepted although 100 bytes are held, and it drops them: the answer is 3000, not
  // 3100.
  ASSERT_TRUE(Send(third.get(), WriteAt(0, data), &resp));
  EXPECT_EQ(resp.offset(), 3000);
  ASSERT_TRUE(Send(third.get(), CommitOf(data), &resp));
  EXPECT_EQ(resp.digest(), Sha256Digest(data));
  EXPECT_THAT(Close(third.get()), IsOk());

  // Refused opens on demand, then the real answer.
  daemon_->RefuseWriteOpens(2);
  // A blob not stored before, so that the last write can end in OK instead of ALREADY_EXISTS. Each
  // refused WriteBlob uses up one of the two refusals.
  const std::string more = Pattern(20);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(WriteBlob(more).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_THAT(WriteBlob(more), IsOk());
}

TEST_F(ContentTest, CommitChecksSizeDigestAndExistence) {
  const std::string data = Pattern(4000);
  const std::string digest = Sha256Digest(data);
  content_v1::WriteContentResponse resp;
  {
    auto [ctx, s] = Open("layer-a", data, &resp);
    // One byte short of the 4000 that the commit announces. The 9 in the status text is gRPC's
    // FAILED_PRECONDITION.
    ASSERT_TRUE(Send(s.get(), WriteAt(0, data.substr(0, 3999)), &resp));
    EXPECT_FALSE(Send(s.get(), CommitOf(data), &resp));
    EXPECT_EQ(StatusText(Close(s.get())),
              "9: unexpected commit size 3999, expected 4000: failed precondition");
  }
  {
    // One flipped bit keeps the length right, so the size check passes and the digest check has to
    // catch it.
    std::string wrong = data;
    wrong[10] ^= 1;
    auto [ctx, s] = Open("layer-a", data, &resp);
    EXPECT_EQ(resp.offset(), 3999);  // nothing committed, the ingest stays
    // Starts over from 0, replacing the 3999 bytes of the first attempt.
    ASSERT_TRUE(Send(s.get(), WriteAt(0, wrong), &resp));
    EXPECT_FALSE(Send(s.get(), CommitOf(data), &resp));
    EXPECT_EQ(StatusText(Close(s.get())), "9: unexpected commit digest " + Sha256Digest(wrong) +
                                               ", expected " + digest + ": failed precondition");
  }
  EXPECT_FALSE(daemon_->Blob("test", digest).has_value());
  ASSERT_EQ(daemon_->Ingests("test").size(), 1u);

  // Two refs of one blob: the later commit finds the blob there.
  auto [ctx, s] = Open("layer-b", data, &resp);
  // All the bytes are in but not committed, which leaves room for "layer-c" to store the same blob
  // first. Writers exclude each other by ref, not by digest, so that write is not held up.
  ASSERT_TRUE(Send(s.get(), WriteAt(0, data), &resp));
  ASSERT_THAT(WriteBlob(data, {}, "test", "layer-c"), IsOk());
  EXPECT_FALSE(Send(s.get(), CommitOf(data), &resp));
  EXPECT_EQ(StatusText(Close(s.get())), "6: content " + digest + ": already exists");
  // The ingest that lost the race is gone; the stale one stays, and its next
  // writer hears that the blob exists.
  ASSERT_EQ(daemon_->Ingests("test").size(), 1u);
  EXPECT_EQ(daemon_->Ingests("test")[0].ref, "layer-a");
  grpc::Status refused;
  // The ingest holds the altered bytes, but the digest its writer expects is stored by now, and
  // that decides the answer.
  EXPECT_EQ(Open("layer-a", data, &resp, &refused).second, nullptr);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(daemon_->Blob("test", digest)->size, 4000);

  // The same bytes in another namespace need a write of their own there.
  EXPECT_FALSE(daemon_->Blob("other", digest).has_value());
  ASSERT_THAT(WriteBlob(data, {}, "other"), IsOk());
  EXPECT_TRUE(daemon_->Blob("other", digest).has_value());
}

TEST_F(ContentTest, LabelUpdatesFollowTheMask) {
  const std::string data = Pattern(100);
  const std::string digest = Sha256Digest(data);
  ASSERT_THAT(WriteBlob(data, {{"a", "1"}, {"b", "2"}}), IsOk());
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::map<std::string, std::string> labels;
    std::map<std::string, std::string> want;
  };
  // The cases build on each other, each starting from the labels the last one left, so their order
  // matters. From a=1, b=2 the first adds c=3 and leaves a alone, because the mask does not name
  // it. The second names b but gives no value, which deletes it.
  const Case cases[] = {
      {"set one", {"labels.c"}, {{"c", "3"}, {"a", "ignored"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"absent deletes", {"labels.b"}, {}, {{"a", "1"}, {"c", "3"}}},
      {"several", {"labels.a", "labels.d"}, {{"a", "9"}, {"d", "4"}}, {{"a", "9"}, {"c", "3"}, {"d", "4"}}},
      {"labels replaces all", {"labels"}, {{"x", "1"}}, {{"x", "1"}}},
      {"no mask replaces all", {}, {{"y", "2"}}, {{"y", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    content_v1::UpdateRequest req;
    req.mutable_info()->set_digest(digest);
    for (auto& [k, v] : c.labels) (*req.mutable_info()->mutable_labels())[k] = v;
    // Without paths the request carries no mask at all, and the given labels then replace the old
    // set.
    for (auto& p : c.paths) req.mutable_update_mask()->add_paths(p);
    content_v1::UpdateResponse resp;
    ASSERT_THAT(svc_->content->Update(Ctx().get(), req, &resp), IsOk());
    EXPECT_EQ(daemon_->Blob("test", digest)->labels, c.want);
    EXPECT_EQ(resp.info().labels().size(), c.want.size());
    EXPECT_EQ(resp.info().size(), 100);
  }
  content_v1::UpdateRequest req;
  req.mutable_info()->set_digest(digest);
  // The mask may name labels; the size of a blob is not open to change.
  req.mutable_update_mask()->add_paths("size");
  content_v1::UpdateResponse resp;
  EXPECT_EQ(svc_->content->Update(Ctx().get(), req, &resp).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // With the mask emptied the labels are looked at again. Key and value together come to 4097
  // bytes, which is refused.
  req.mutable_update_mask()->Clear();
  (*req.mutable_info()->mutable_labels())["k"] = std::string(4096, 'v');
  EXPECT_EQ(svc_->content->Update(Ctx().get(), req, &resp).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // The oversized label is still in the request, so this also shows that a missing blob is
  // reported ahead of a bad label.
  req.mutable_info()->set_digest(Sha256Digest("x"));
  EXPECT_EQ(svc_->content->Update(Ctx().get(), req, &resp).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

}  // namespace
}  // namespace ctrimg::testenv
