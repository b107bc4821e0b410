#include "transfer/content/content_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "transfer/oci/digest.h"
#include "transfer/oci/media_types.h"

namespace ctrimg::transfer {
namespace {

using content_v1::WriteContentRequest;
using content_v1::WriteContentResponse;

// The Write method, called with raw messages so that a piece's bytes go to
// the transport as they are instead of being copied into a serialized
// message.
const grpc::internal::RpcMethod& WriteMethod() {
  static const grpc::internal::RpcMethod m("/containerd.services.content.v1.Content/Write",
                                           grpc::internal::RpcMethod::BIDI_STREAMING);
  return m;
}

// The encoding of `req` (which has no data) followed by the key and length
// of a `data` field of n bytes; the n bytes follow it on the wire.
std::string DataHead(const WriteContentRequest& req, size_t n) {
  std::string head = req.SerializeAsString();
  uint64_t v = (uint64_t{WriteContentRequest::kDataFieldNumber} << 3) | 2;  // length-delimited
  for (int field = 0; field < 2; ++field, v = n) {
    while (v >= 0x80) {
      head.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    head.push_back(static_cast<char>(v));
  }
  return head;
}

// One Write stream: request/answer exchanges, then the half-close. Write
// and Read may run on two threads at once (one each), which the pipelined
// copy uses; everything else is for one thread while no other is inside.
class WriteStream {
 public:
  // `bulk`: the stream will carry several pieces, and goes over a bulk
  // channel when the connection has them.
  static Result<std::unique_ptr<WriteStream>> Open(const DaemonConnection& d,
                                                   const RequestContext& rc, bool bulk) {
    ASSIGN_OR_RETURN(std::shared_ptr<const DaemonServices> services, d.Services());
    ASSIGN_OR_RETURN(std::unique_ptr<CallContext> cc, CallContext::Make(rc));
    std::unique_ptr<WriteStream> w(new WriteStream(d, std::move(services), std::move(cc)));
    w->stream_.reset(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            w->services_->ChannelFor(bulk), WriteMethod(), w->cc_->get()));
    return w;
  }

  ~WriteStream() { Close(); }

  // Sends one request and reads its answer; a broken stream gives the
  // call's final status as the error (see failure()). `may_resend` is for
  // the stream's first exchange, which may go once more when it never left.
  Result<WriteContentResponse> Exchange(const WriteContentRequest& req, bool may_resend = false) {
    if (finished_) return Error::OfClass(ErrorClass::kCancelled);
    WriteContentResponse resp;
    if (Write(req) && Read(&resp)) return resp;
    return Broken(may_resend);
  }

  bool Write(const WriteContentRequest& req) {
    grpc::ByteBuffer bb;
    bool own = false;
    if (!grpc::SerializationTraits<WriteContentRequest>::Serialize(req, &bb, &own).ok()) {
      return false;
    }
    return stream_->Write(bb);
  }

  // Sends a WRITE of `piece` at `offset` without copying it: the transport
  // holds the buffer until it has sent it, then it goes back to `pool`.
  bool WritePiece(int64_t offset, std::unique_ptr<std::string> piece, BufferPool& pool) {
    WriteContentRequest req;
    req.set_action(content_v1::WRITE);
    req.set_offset(offset);
    const size_t n = piece->size();
    const std::string head = DataHead(req, n);
    BufferPool::Loan* loan = pool.Lend(std::move(piece));
    grpc::Slice parts[2] = {
        grpc::Slice(head),
        grpc::Slice(loan->data().data(), n, &BufferPool::Loan::Return, loan),
    };
    grpc::ByteBuffer bb(parts, 2);
    return stream_->Write(bb);
  }

  // Reads the next answer. An answer that does not decode ends the call.
  bool Read(WriteContentResponse* resp) {
    grpc::ByteBuffer bb;
    if (!stream_->Read(&bb)) return false;
    if (grpc::SerializationTraits<WriteContentResponse>::Deserialize(&bb, resp).ok()) return true;
    undecodable_ = true;
    cc_->get()->TryCancel();
    return false;
  }

  // After a failed Write or Read, once neither is running: ends the stream
  // and gives its final status as the error.
  Error Broken(bool may_resend = false) {
    if (finished_) return Error::OfClass(ErrorClass::kCancelled);
    stream_->WritesDone();
    finished_ = true;
    grpc::Status st = stream_->Finish();
    if (undecodable_) {
      failure_ = {Errorf("content write answer does not decode")};
    } else if (st.ok()) {
      failure_ = {Errorf("content write stream ended without an answer")};
    } else {
      failure_ = FailureOf(d_, *cc_, st, may_resend);
    }
    return failure_.error;
  }

  // How the stream broke, once Broken has run.
  const CallFailure& failure() const { return failure_; }

  void Close() {
    if (finished_) return;
    finished_ = true;
    stream_->WritesDone();
    (void)stream_->Finish();
  }

 private:
  WriteStream(const DaemonConnection& d, std::shared_ptr<const DaemonServices> services,
              std::unique_ptr<CallContext> cc)
      : d_(d), services_(std::move(services)), cc_(std::move(cc)) {}
  const DaemonConnection& d_;
  std::shared_ptr<const DaemonServices> services_;
  std::unique_ptr<CallContext> cc_;
  CallFailure failure_{Error::OfClass(ErrorClass::kCancelled)};
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> stream_;
  std::atomic<bool> undecodable_{false};  // set by the reading thread, read after it ended
  bool finished_ = false;
};

// WRITE requests sent ahead of their answers, which a thread of its own
// reads and checks in order, so that the sender never idles for a round
// trip. At most kWindow pieces are unanswered: the daemon's and gRPC's
// share of a write stays a few pieces whatever the blob's size. The first
// failure, of a send or of an answer, stops further sends; answers to
// pieces already sent are still read, so the stream ends cleanly.
//
// Two threads meet here, the sender and the reader, each waiting on its own
// condition and woken only when it waits and its condition may now hold: a
// piece sent wakes an idle reader, an answer wakes a sender held by the
// window or by Finish.
class PipelinedWrites {
 public:
  static constexpr size_t kWindow = 4;

  PipelinedWrites(WriteStream& w, CopyOrder::Member& member)
      : w_(w), member_(member), reader_([this] { ReadAnswers(); }) {}
  ~PipelinedWrites() { (void)Finish(); }
  PipelinedWrites(const PipelinedWrites&) = delete;
  PipelinedWrites& operator=(const PipelinedWrites&) = delete;

  // Sends `piece` at `offset`, waiting while kWindow pieces are unanswered;
  // the piece goes back to `pool` once sent. Fails with the first failure
  // so far: "short write" for an answer that took fewer bytes than sent,
  // "failed to send write: %w" for a broken stream.
  Result<void> Send(int64_t offset, std::unique_ptr<std::string> piece, BufferPool& pool) {
    const size_t n = piece->size();
    {
      std::unique_lock lock(mu_);
      WaitSender(lock, [&] { return unanswered_.size() < kWindow || failed(); });
      if (failed()) {
        lock.unlock();
        pool.Put(std::move(piece));
        return Finish();
      }
      unanswered_.push_back({offset, n});
      WakeReader();
    }
    member_.Sent();
    if (!w_.WritePiece(offset, std::move(piece), pool)) {
      {
        std::lock_guard lock(mu_);
        broken_ = true;
        WakeReader();
      }
      return Finish();
    }
    return Ok();
  }

  // Waits for every answer and ends the reading thread; gives the first
  // failure. Further calls give the same outcome.
  Result<void> Finish() {
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      WakeReader();
      WaitSender(lock, [&] { return unanswered_.empty() || broken_; });
    }
    if (reader_.joinable()) reader_.join();
    if (!outcome_) {
      if (short_) {
        outcome_ = Errorf("short write");
      } else if (broken_) {
        outcome_ = Error::Wrap("failed to send write", w_.Broken());
      } else {
        outcome_ = Ok();
      }
    }
    return *outcome_;
  }

 private:
  struct Sent {
    int64_t offset;
    size_t size;
  };

  bool failed() const { return broken_ || short_; }
  template <class Pred>
  void WaitSender(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) {
      sender_waits_ = true;
      to_sender_.wait(lock);
      sender_waits_ = false;
    }
  }
  void WakeSender() {
    if (sender_waits_) to_sender_.notify_one();
  }
  void WakeReader() {
    if (reader_waits_) to_reader_.notify_one();
  }

  void ReadAnswers() {
    WriteContentResponse resp;
    for (;;) {
      Sent s;
      {
        std::unique_lock lock(mu_);
        while (unanswered_.empty() && !closing_ && !broken_) {
          reader_waits_ = true;
          to_reader_.wait(lock);
          reader_waits_ = false;
        }
        if (broken_ || unanswered_.empty()) {
          WakeSender();
          return;
        }
        s = unanswered_.front();
      }
      const bool ok = w_.Read(&resp);
      member_.Answered();
      {
        std::lock_guard lock(mu_);
        unanswered_.pop_front();
        if (!ok) {
          broken_ = true;
        } else if (resp.offset() - s.offset < static_cast<int64_t>(s.size)) {
          short_ = true;
        }
        WakeSender();
      }
      if (!ok) return;
    }
  }

  WriteStream& w_;
  CopyOrder::Member& member_;
  std::mutex mu_;
  std::condition_variable to_sender_;  // the window has room, or all is answered
  std::condition_variable to_reader_;  // a piece was sent, or the end came
  bool sender_waits_ = false;
  bool reader_waits_ = false;
  std::deque<Sent> unanswered_;  // in the order sent, which is the order answered
  bool closing_ = false;
  bool broken_ = false;  // a Write or Read failed: the stream is over
  bool short_ = false;   // an answer took fewer bytes than its piece held
  std::optional<Result<void>> outcome_;
  std::thread reader_;   // last: it starts once the above exist
};

// Sleeps for `d` or until stop is requested; gives false when stopped.
bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// The retry policy for an ingest reference that another writer holds: a
// random pause below a window that starts at 16 ms and doubles after each
// pause up to 2048 ms, for as long as the pull runs. The randomness keeps
// writers that wait for the same reference from waking together.
class HeldReferenceBackoff {
 public:
  static constexpr int kFirstWindowMs = 16;
  static constexpr int kMaxWindowMs = 2048;

  std::chrono::milliseconds NextPause() {
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> dist(0, window_ms_ - 1);
    const auto pause = std::chrono::milliseconds(dist(gen));
    if (window_ms_ < kMaxWindowMs) window_ms_ *= 2;
    return pause;
  }

 private:
  int window_ms_ = kFirstWindowMs;
};

// Opens the stream and states the ingest. Gives null when the store holds
// the blob already.
Result<std::unique_ptr<WriteStream>> OpenWriter(const DaemonConnection& d, const RequestContext& rc,
                                                const std::string& ref, const Descriptor& desc,
                                                PullObserver* observer) {
  HeldReferenceBackoff backoff;
  bool waiting = false;
  bool may_resend = true;
  const bool bulk = desc.size > static_cast<int64_t>(BufferPool::kPieceSize);
  for (;;) {
    auto w = WriteStream::Open(d, rc, bulk);
    if (!w.ok()) return w.error();
    WriteContentRequest req;
    req.set_action(content_v1::STAT);
    req.set_ref(ref);
    req.set_total(desc.size);
    req.set_expected(desc.digest);
    auto resp = (*w)->Exchange(req, may_resend);
    if (resp.ok()) return std::move(*w);
    if ((*w)->failure().resend) {
      may_resend = false;
      continue;
    }
    may_resend = true;
    if (is(resp.error(), ErrorClass::kAlreadyExists)) return std::unique_ptr<WriteStream>();
    if (!is(resp.error(), ErrorClass::kUnavailable)) return resp.error();
    // The transport's unavailable, not the daemon's: no daemon is there to
    // release the reference, so waiting could last for ever.
    if ((*w)->failure().unreachable) return resp.error();
    // Another writer holds the reference: wait for it to finish or give up.
    if (!waiting) Report(observer, desc, BlobState::kWaiting);
    waiting = true;
    if (rc.stop.stop_requested() || !SleepFor(backoff.NextPause(), rc.stop)) {
      return resp.error();
    }
  }
}

// How long an abort is asked again while the daemon still holds the ingest
// for the stream that just ended, when the work was not stopped (a stopped
// one has kStoppedCleanupLimit).
constexpr auto kAbortPatience = std::chrono::seconds(2);
constexpr auto kAbortPause = std::chrono::milliseconds(10);

// Aborts the ingest of a write that ended without its commit. The stream is
// closed first, so that the daemon lets go of the reference; one that has
// not yet (a stream cut off by a stop ends on the client's side first)
// answers unavailable, and is asked again for a short while. A failure is
// only logged: the write's own error is what the caller needs to hear.
void AbortFailedWrite(const DaemonConnection& d, const RequestContext& rc, WriteStream* w,
                      const std::string& ref) {
  if (w != nullptr) w->Close();
  const CleanupCall cleanup = ForCleanup(rc);
  const auto until = cleanup.deadline.value_or(std::chrono::system_clock::now() + kAbortPatience);
  for (;;) {
    auto r = AbortIngest(d, cleanup.rc, ref, until);
    if (r.ok()) return;
    if (!is(r.error(), ErrorClass::kUnavailable) || std::chrono::system_clock::now() + kAbortPause >= until) {
      Log().warn("failed to abort ingest {}: {}", Quote(ref), r.error().text());
      return;
    }
    std::this_thread::sleep_for(kAbortPause);
  }
}

// Bytes the daemon refused at the commit: not the blob's size or digest.
bool Refused(const Result<void>& committed) {
  return !committed.ok() && is(committed.error(), ErrorClass::kFailedPrecondition);
}

Result<WriteContentResponse> Status(WriteStream& w) {
  WriteContentRequest req;
  req.set_action(content_v1::STAT);
  auto resp = w.Exchange(req);
  if (!resp.ok()) return Error::Wrap("error getting writer status", resp.error());
  return resp;
}

Result<void> Commit(WriteStream& w, const std::string& ref, const Descriptor& desc,
                    int64_t offset, const Labels& labels) {
  WriteContentRequest req;
  req.set_action(content_v1::COMMIT);
  req.set_total(desc.size);
  req.set_offset(offset);
  req.set_expected(desc.digest);
  for (const auto& [k, v] : labels) (*req.mutable_labels())[k] = v;
  auto resp = w.Exchange(req);
  std::optional<Error> err;
  if (!resp.ok()) {
    if (is(resp.error(), ErrorClass::kAlreadyExists)) return Ok();
    err = Error::Wrap("commit failed", resp.error());
  } else if (resp->offset() != desc.size) {
    err = Errorf("unexpected size: {} != {}", resp->offset(), desc.size);
  } else if (resp->digest() != desc.digest) {
    err = Errorf("unexpected digest: {} != {}", resp->digest(), desc.digest);
  }
  w.Close();
  if (err) return Wrapf(*err, "failed commit on ref {}", Quote(ref));
  return Ok();
}

// The check of the answer to a WRITE of n bytes at `offset`.
Result<void> CheckTaken(const Result<WriteContentResponse>& resp, int64_t offset, size_t n) {
  if (!resp.ok()) return Error::Wrap("failed to send write", resp.error());
  if (resp->offset() - offset < static_cast<int64_t>(n)) return Errorf("short write");
  return Ok();
}

// Sends bytes held in memory as one piece and checks the answer; a failure
// reads as the copy's cause.
Result<void> SendBytes(WriteStream& w, int64_t offset, std::string_view bytes) {
  WriteContentRequest req;
  req.set_action(content_v1::WRITE);
  req.set_offset(offset);
  req.set_data(std::string(bytes));
  return CheckTaken(w.Exchange(req), offset, bytes.size());
}

// Sends one piece of a pool's buffer and checks the answer.
Result<void> SendPiece(WriteStream& w, int64_t offset, std::unique_ptr<std::string> piece,
                       BufferPool& pool) {
  const size_t n = piece->size();
  if (!w.WritePiece(offset, std::move(piece), pool)) {
    return Error::Wrap("failed to send write", w.Broken());
  }
  WriteContentResponse resp;
  if (!w.Read(&resp)) return Error::Wrap("failed to send write", w.Broken());
  return CheckTaken(resp, offset, n);
}

Error ShortSource() {
  return Error::Wrap("failed to read expected number of bytes", ErrUnexpectedEOF());
}

// Copies from `start` to the end of the blob; gives the offset reached.
Result<int64_t> Copy(WriteStream& w, const WriteSource& src, ReadSeeker* stream, int64_t start,
                     const Descriptor& desc, BufferPool& pool, const RequestContext& rc,
                     CopyOrder::Member& member, LiveOffset* live) {
  int64_t offset = start;
  if (src.bytes) {
    if (offset >= static_cast<int64_t>(src.bytes->size())) return offset;
    std::string_view rest = src.bytes->substr(static_cast<size_t>(offset));
    Result<void> r = SendBytes(w, offset, rest);
    if (!r.ok()) return Error::Wrap("failed to copy", r.error());
    return offset + static_cast<int64_t>(rest.size());
  }
  const size_t piece_size = pool.buffer_size();
  // Started with the second piece: a blob of one piece gains nothing from
  // a reading thread.
  std::optional<PipelinedWrites> ahead;
  auto failed = [](const Error& e) -> Result<int64_t> { return Error::Wrap("failed to copy", e); };
  // Ends the copy with `e` unless a piece sent before failed: its answer
  // would have been checked before the step that gave `e`.
  auto end_with = [&](Result<int64_t> e) -> Result<int64_t> {
    if (ahead) {
      if (auto sent = ahead->Finish(); !sent.ok()) return failed(sent.error());
    }
    return e;
  };
  while (offset < desc.size) {
    if (!member.WaitTurn(rc.stop)) return end_with(failed(Error::OfClass(ErrorClass::kCancelled)));
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(piece_size),
                                                        desc.size - offset));
    // The buffer is taken once the source answers: many copies may wait for
    // a connection at once, and none of them needs a buffer before it has.
    if (auto ready = stream->Ready(); !ready.ok()) return end_with(failed(ready.error()));
    // A fresh buffer per piece: the one sent before may still be with the
    // transport.
    PooledBuffer buf(pool, want, rc.stop);
    if (!buf.ok()) return end_with(failed(Error::OfClass(ErrorClass::kCancelled)));
    auto filled = stream->ReadFull(std::span<char>(buf->data(), want));
    if (!filled.ok()) return end_with(failed(filled.error()));
    if (*filled == 0) return end_with(ShortSource());
    buf->resize(*filled);
    const bool last = offset + static_cast<int64_t>(*filled) >= desc.size || *filled < want;
    Result<void> r = Ok();
    if (!ahead && last) {
      member.Sent();
      r = SendPiece(w, offset, buf.Take(), pool);
      member.Answered();
    } else {
      if (!ahead) ahead.emplace(w, member);
      r = ahead->Send(offset, buf.Take(), pool);
    }
    if (!r.ok()) return failed(r.error());
    offset += static_cast<int64_t>(*filled);
    if (live != nullptr) live->store(offset, std::memory_order_relaxed);
    // A short piece means the source ended; what it gave is stored for a
    // later resumption.
    if (*filled < want) return end_with(ShortSource());
  }
  return end_with(offset);
}

// The write once its stream holds the ingest; `w` is the stream that holds
// it at the end, which a write from offset 0 opens anew.
Result<void> WriteOpened(const DaemonConnection& d, const RequestContext& rc, const std::string& ref,
                         const Descriptor& desc, const WriteSource& src, BufferPool& pool,
                         const WriteOptions& opts, std::unique_ptr<WriteStream>& w) {
  // An ingest can hold bytes that are not the blob's (a writer cut off by a
  // crash, a registry that served something else); resuming on them would
  // fail every later commit of this blob. A commit refused after bytes held
  // from before is therefore tried once more with the ingest written from
  // offset 0, which restarts it.
  std::optional<Error> held_refused;
  if (!opts.generated) {
    auto st = Status(*w);
    if (!st.ok()) return st.error();
    if (desc.size == 0) {
      return Error::Wrap(
          fmt::format("unable to fetch descriptor ({}) which reports content size of zero",
                      desc.digest),
          Error::OfClass(ErrorClass::kInvalidArgument));
    }
    if (st->offset() == desc.size) {
      auto committed = Commit(*w, ref, desc, st->offset(), opts.commit_labels);
      if (committed.ok()) Report(opts.observer, desc, BlobState::kDownloaded);
      if (!Refused(committed)) return committed;
      held_refused = committed.error();
    }
  }

  WriteSource source = src;
  if (!opts.generated && !source.bytes && desc.data &&
      static_cast<int64_t>(desc.data->size()) == desc.size) {
    source.bytes = std::string_view(*desc.data);
  }
  std::unique_ptr<ReadSeeker> stream;
  if (!source.bytes) {
    if (!source.open) return Errorf("no source for content {}", desc.digest);
    stream = source.open();
  }
  struct Closer {
    ReadSeeker* s;
    ~Closer() {
      if (s) (void)s->Close();
    }
  } closer{stream.get()};

  bool stream_moved = false;
  auto copy_and_commit = [&](int64_t start) -> Result<void> {
    if (stream && (start > 0 || stream_moved)) {
      auto pos = stream->Seek(start, Whence::kSet);
      if (!pos.ok()) return Wrapf(pos.error(), "unable to resume write to {}", ref);
    }
    stream_moved = true;
    CopyOrder::Member member(opts.turn.order, opts.turn.rank);
    std::shared_ptr<LiveOffset> live;
    if (opts.observer != nullptr) {
      live = std::make_shared<LiveOffset>(start);
      Report(opts.observer, desc, BlobState::kDownloading, start, live);
    }
    ASSIGN_OR_RETURN(int64_t offset,
                     Copy(*w, source, stream.get(), start, desc, pool, rc, member, live.get()));
    RETURN_IF_ERROR(Commit(*w, ref, desc, offset, opts.commit_labels));
    Report(opts.observer, desc, BlobState::kDownloaded, offset - start);
    return Ok();
  };
  auto write_again = [&](const Error& refused) -> Result<void> {
    Log().warn("ingest {} holds content that does not match, writing it again: {}", ref,
               refused.text());
    auto again = OpenWriter(d, rc, ref, desc, opts.observer);
    if (!again.ok()) return again.error();
    if (!*again) {
      Report(opts.observer, desc, BlobState::kPresent);
      return Ok();
    }
    w = std::move(*again);
    return copy_and_commit(0);
  };
  if (held_refused) return write_again(*held_refused);

  auto st = Status(*w);
  if (!st.ok()) return Error::Wrap("failed to get status", st.error());
  const int64_t start = st->offset();
  auto committed = copy_and_commit(start);
  if (start == 0 || !Refused(committed)) return committed;
  return write_again(committed.error());
}

}  // namespace

Result<void> WriteContent(const DaemonConnection& d, const RequestContext& rc, const Descriptor& desc,
                          const WriteSource& src, BufferPool& pool, const WriteOptions& opts) {
  const std::string ref = IngestRef(desc);
  auto opened = OpenWriter(d, rc, ref, desc, opts.observer);
  if (!opened.ok()) {
    if (opts.generated) return Error::Wrap("failed to open writer", opened.error());
    return opened.error();
  }
  std::unique_ptr<WriteStream> w = std::move(*opened);
  if (!w) {
    Report(opts.observer, desc, BlobState::kPresent);
    return Ok();
  }
  Result<void> written = WriteOpened(d, rc, ref, desc, src, pool, opts, w);
  if (!written.ok() && (opts.abort_on_failure || Refused(written))) AbortFailedWrite(d, rc, w.get(), ref);
  return written;
}

}  // namespace ctrimg::transfer

namespace ctrimg::transfer {

Result<std::string> WriteUnnamedContent(const DaemonConnection& d, const RequestContext& rc,
                                        int64_t size, ReadSeeker& src, BufferPool& pool) {
  // A fresh reference: with no digest to key it on, nothing could be resumed.
  const std::string ref = "import-" + UniquePart();
  Descriptor desc;
  desc.size = size;
  ASSIGN_OR_RETURN(std::unique_ptr<WriteStream> w, OpenWriter(d, rc, ref, desc, nullptr));
  if (!w) return Errorf("content write {} refused without a digest", Quote(ref));
  auto copy_and_commit = [&]() -> Result<std::string> {
    Sha256 hash;
    int64_t offset = 0;
    while (offset < size) {
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(pool.buffer_size()), size - offset));
      PooledBuffer buf(pool, want, rc.stop);
      if (!buf.ok()) return Error::Wrap("failed to copy", Error::OfClass(ErrorClass::kCancelled));
      auto filled = src.ReadFull(std::span<char>(buf->data(), want));
      if (!filled.ok()) return Error::Wrap("failed to copy", filled.error());
      if (*filled < want) return ShortSource();
      buf->resize(*filled);
      hash.Update(*buf);
      RETURN_IF_ERROR(SendPiece(*w, offset, buf.Take(), pool));
      offset += static_cast<int64_t>(*filled);
    }
    desc.digest = hash.Digest();
    RETURN_IF_ERROR(Commit(*w, ref, desc, offset, {}));
    return desc.digest;
  };
  auto written = copy_and_commit();
  if (!written.ok()) AbortFailedWrite(d, rc, w.get(), ref);
  return written;
}

}  // namespace ctrimg::transfer
