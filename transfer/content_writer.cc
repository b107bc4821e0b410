#include "transfer/content_writer.h"
#include "daemon/call.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/task_group.h"
#include "transfer/internal/write_stream.h"
#include "oci/digest.h"
#include "oci/media_types.h"

namespace ctrimg::transfer {
namespace {

using content_v1::WriteContentRequest;
using content_v1::WriteContentResponse;
using internal::PipelinedWrites;
using internal::WriteStream;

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
// the blob already. `*cut` tells, on a failure, whether the stop (or the
// connection's closing) ended an opening already sent before the daemon
// answered: the daemon may then hold the ingest that the message opened.
Result<std::unique_ptr<WriteStream>> OpenWriter(const DaemonConnection& d, const RequestContext& rc,
                                                const std::string& ref, const Descriptor& desc,
                                                TransferObserver* observer, bool* cut) {
  HeldReferenceBackoff backoff;
  bool waiting = false;
  bool may_resend = true;
  const bool bulk = desc.size > static_cast<int64_t>(BufferPool::kPieceSize);
  *cut = false;
  for (;;) {
    // A call made once the stop was requested is cancelled before it leaves.
    const bool stopped_before = rc.stop.stop_requested();
    auto w = WriteStream::Open(d, rc, bulk);
    if (!w.ok()) return w.error();
    WriteContentRequest req;
    req.set_action(content_v1::STAT);
    req.set_ref(ref);
    req.set_total(desc.size);
    req.set_expected(desc.digest);
    auto resp = (*w)->Exchange(req, may_resend);
    if (resp.ok() && !rc.stop.stop_requested()) return std::move(*w);
    if (resp.ok()) {
      // Stopped while the daemon opened the ingest, which it now holds.
      *cut = true;
      (*w)->Cut();
      return (*w)->Broken();
    }
    *cut = !stopped_before && is(resp.error(), ErrorClass::kCancelled);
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
    if (rc.stop.stop_requested() || !SleepUnlessStopped(backoff.NextPause(), rc.stop)) {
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
    bool cut = false;  // the caller aborts what the daemon may hold, as after any failure
    auto again = OpenWriter(d, rc, ref, desc, opts.observer, &cut);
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
  bool cut = false;
  auto opened = OpenWriter(d, rc, ref, desc, opts.observer, &cut);
  if (!opened.ok()) {
    if (cut && opts.abort_on_failure) AbortFailedWrite(d, rc, nullptr, ref);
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
  bool cut = false;
  auto opened = OpenWriter(d, rc, ref, desc, nullptr, &cut);
  if (!opened.ok()) {
    if (cut) AbortFailedWrite(d, rc, nullptr, ref);
    return opened.error();
  }
  std::unique_ptr<WriteStream> w = std::move(*opened);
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
