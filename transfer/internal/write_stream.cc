/*
 * Carries content writes over a raw gRPC stream, either one exchange at a time or as a pipeline
 * with a sending and a reading thread. A stop from the caller reaches the call only through a stop
 * source of its own, so that it can be held back while the first exchange runs. In the pipeline,
 * the sender queues a record of each piece and the reader matches answers to that queue from the
 * front. The final status is taken only after the reader has been joined.
 */
#include "transfer/internal/write_stream.h"
#include "daemon/call.h"

#include "base/worker_pool.h"

namespace ctrimg::transfer::internal {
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
  // The first pass writes the field key and the second the length, both as varints of seven bits
  // per byte, low bits first. A length of 1048576 becomes 0x80 0x80 0x40.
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

}  // namespace

Result<std::unique_ptr<WriteStream>> WriteStream::Open(const DaemonConnection& d, const RequestContext& rc,
                                                       bool bulk) {
  ASSIGN_OR_RETURN(std::shared_ptr<const DaemonServices> services, d.Services());
  std::unique_ptr<WriteStream> w(new WriteStream(d, std::move(services)));
  ASSIGN_OR_RETURN(w->cc_, CallContext::Make(rc.WithStop(w->held_->cut.get_token())));
  // This must come before the callback is registered: with a stop already requested, the callback
  // runs inside emplace, and would otherwise wait for an answer to a request nobody has sent.
  if (rc.stop.stop_requested()) w->EndOpening();
  w->on_stop_.emplace(rc.stop, std::function<void()>([raw = w.get()] { raw->OnStop(); }));
  w->stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
      w->services_->ChannelFor(bulk), WriteMethod(), w->cc_->get()));
  return w;
}

void WriteStream::OnStop() {
  {
    MutexLock lock(held_->mu);
    if (held_->opening) {
      if (held_->stopped) return;
      held_->stopped = true;
      // The stopping thread is not held up: a job waits for the answer.
      WorkerPool::Shared().Submit([held = held_] {
        WorkerPool::Blocking blocked;
        MutexLock wait_lock(held->mu);
        held->answered.wait_for(wait_lock.native(), kStoppedCleanupLimit,
                                [&]() REQUIRES(held->mu) { return !held->opening; });
        // The lock is released first because request_stop runs the registered callbacks on this
        // thread.
        wait_lock.Unlock();
        held->cut.request_stop();
      });
      return;
    }
  }
  held_->cut.request_stop();
}

void WriteStream::EndOpening() {
  bool stopped = false;
  {
    MutexLock lock(held_->mu);
    if (!held_->opening) return;
    held_->opening = false;
    stopped = held_->stopped;
  }
  // If a stop was held back, both this thread and the waiting job may request the cut; the second
  // request has no effect.
  held_->answered.notify_all();
  if (stopped) held_->cut.request_stop();
}

Result<WriteContentResponse> WriteStream::Exchange(const WriteContentRequest& req, bool may_resend) {
  if (finished_) return Error::OfClass(ErrorClass::kCancelled);
  WriteContentResponse resp;
  // An answer is awaited only if the request was written. The opening ends on failure as well, so
  // a stop held back meanwhile does not wait for its time limit.
  const bool answered = Write(req) && Read(&resp);
  EndOpening();
  if (answered) return resp;
  return Broken(may_resend);
}

bool WriteStream::Write(const WriteContentRequest& req) {
  grpc::ByteBuffer bb;
  bool own = false;
  if (!grpc::SerializationTraits<WriteContentRequest>::Serialize(req, &bb, &own).ok()) {
    return false;
  }
  return stream_->Write(bb);
}

bool WriteStream::WritePiece(int64_t offset, std::unique_ptr<std::string> piece, BufferPool& pool) {
  WriteContentRequest req;
  req.set_action(content_v1::WRITE);
  req.set_offset(offset);
  const size_t n = piece->size();
  const std::string head = DataHead(req, n);
  // The loan owns the buffer from here on, and the slice hands it to Loan::Return when the
  // transport drops its last reference. The size is taken earlier because the move empties
  // `piece`.
  BufferPool::Loan* loan = pool.Lend(std::move(piece));
  grpc::Slice parts[2] = {
      grpc::Slice(head),
      grpc::Slice(loan->data().data(), n, &BufferPool::Loan::Return, loan),
  };
  grpc::ByteBuffer bb(parts, 2);
  return stream_->Write(bb);
}

bool WriteStream::Read(WriteContentResponse* resp) {
  grpc::ByteBuffer bb;
  if (!stream_->Read(&bb)) return false;
  if (grpc::SerializationTraits<WriteContentResponse>::Deserialize(&bb, resp).ok()) return true;
  // Set before the cancel so that Broken reports the decoding failure and not the cancelled status
  // which the cancel itself brings about.
  undecodable_ = true;
  cc_->get()->TryCancel();
  return false;
}

Error WriteStream::Broken(bool may_resend) {
  EndOpening();
  // Finish may run only once per call, so a second Broken gives a plain cancelled error; the real
  // cause stays in failure_.
  if (finished_) return Error::OfClass(ErrorClass::kCancelled);
  stream_->WritesDone();
  finished_ = true;
  grpc::Status st = stream_->Finish();
  if (undecodable_) {
    failure_ = {Errorf("content write answer does not decode")};
  } else if (st.ok()) {
    // An OK status is still a failure here, because the caller was owed an answer.
    failure_ = {Errorf("content write stream ended without an answer")};
  } else {
    failure_ = FailureOf(d_, *cc_, st, may_resend);
  }
  return failure_.error;
}

void WriteStream::Close() {
  EndOpening();
  if (finished_) return;
  finished_ = true;
  stream_->WritesDone();
  (void)stream_->Finish();
}

Result<void> PipelinedWrites::Send(int64_t offset, std::unique_ptr<std::string> piece, BufferPool& pool) {
  const size_t n = piece->size();
  {
    MutexLock lock(mu_);
    // With four pieces out, a fifth waits until one answer is in. A failure also ends the wait, as
    // the reader may then take no more entries off the queue.
    WaitSender(lock, [&]() REQUIRES(mu_) { return unanswered_.size() < kWindow || failed(); });
    if (failed()) {
      // Finish locks mu_ itself, so the lock has to go first. The unsent piece returns to the pool
      // here because no loan has taken it over.
      lock.Unlock();
      pool.Put(std::move(piece));
      return Finish();
    }
    // Queued before the write, since the answer can arrive before WritePiece returns and the
    // reader needs the record to check it.
    unanswered_.push_back({offset, n});
    WakeReader();
  }
  member_.Sent();
  if (!w_.WritePiece(offset, std::move(piece), pool)) {
    {
      MutexLock lock(mu_);
      broken_ = true;
      WakeReader();
    }
    return Finish();
  }
  return Ok();
}

Result<void> PipelinedWrites::Finish() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    WakeReader();
    WaitSender(lock, [&]() REQUIRES(mu_) { return unanswered_.empty() || broken_; });
  }
  // The join guarantees that no Read is running when Broken ends the stream below. On a repeated
  // call the thread is no longer joinable and the stored outcome is returned.
  if (reader_.joinable()) reader_.join();
  bool was_short = false;
  bool was_broken = false;
  {
    MutexLock lock(mu_);
    was_short = short_;
    was_broken = broken_;
  }
  if (!outcome_) {
    if (was_short) {
      outcome_ = Errorf("short write");
    } else if (was_broken) {
      outcome_ = Error::Wrap("failed to send write", w_.Broken());
    } else {
      outcome_ = Ok();
    }
  }
  return *outcome_;
}

void PipelinedWrites::ReadAnswers() {
  WriteContentResponse resp;
  for (;;) {
    Sent s;
    {
      MutexLock lock(mu_);
      while (unanswered_.empty() && !closing_ && !broken_) {
        reader_waits_ = true;
        to_reader_.wait(lock.native());
        reader_waits_ = false;
      }
      // Closing alone does not end the loop: entries still queued are read first, and only an
      // empty queue or a broken stream stops the thread.
      if (broken_ || unanswered_.empty()) {
        WakeSender();
        return;
      }
      // The entry is copied and stays queued until its answer is in, so it keeps counting towards
      // the window and an empty queue means that nothing is outstanding.
      s = unanswered_.front();
    }
    const bool ok = w_.Read(&resp);
    member_.Answered();
    {
      MutexLock lock(mu_);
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

}  // namespace ctrimg::transfer::internal
