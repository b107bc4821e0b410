// The daemon's Content Write stream as the content writer drives it: one
// exchange at a time, or pieces sent ahead of their answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "daemon/call.h"
#include "base/errors.h"
#include "daemon/request_context.h"
#include "transfer/buffer_pool.h"
#include "transfer/copy_order.h"

namespace ctrimg::transfer::internal {

// One Write stream: request/answer exchanges, then the half-close. Write
// and Read may run on two threads at once (one each), which the pipelined
// copy uses; everything else is for one thread while no other is inside.
class WriteStream {
 public:
  // `bulk`: the stream will carry several pieces, and goes over a bulk
  // channel when the connection has them.
  static Result<std::unique_ptr<WriteStream>> Open(const DaemonConnection& d,
                                                   const RequestContext& rc, bool bulk);
  ~WriteStream() { Close(); }

  // Sends one request and reads its answer; a broken stream gives the
  // call's final status as the error (see failure()). `may_resend` is for
  // the stream's first exchange, which may go once more when it never left.
  Result<content_v1::WriteContentResponse> Exchange(const content_v1::WriteContentRequest& req,
                                                    bool may_resend = false);
  bool Write(const content_v1::WriteContentRequest& req);
  // Sends a WRITE of `piece` at `offset` without copying it: the transport
  // holds the buffer until it has sent it, then it goes back to `pool`.
  bool WritePiece(int64_t offset, std::unique_ptr<std::string> piece, BufferPool& pool);
  // Reads the next answer. An answer that does not decode ends the call.
  bool Read(content_v1::WriteContentResponse* resp);
  // After a failed Write or Read, once neither is running: ends the stream
  // and gives its final status as the error.
  Error Broken(bool may_resend = false);
  // How the stream broke, once Broken has run.
  const CallFailure& failure() const { return failure_; }
  // Cancels the call, as the stop does.
  void Cut() { held_->cut.request_stop(); }
  void Close();

 private:
  // The daemon opens the ingest when the first message arrives, and may do
  // so after a writer that stopped waiting for the answer has aborted it.
  // So a stop that comes while the first exchange runs cuts the call only
  // once the answer has come, or kStoppedCleanupLimit after the stop at the
  // latest; a stop before the call is made cuts it at once.
  struct HeldStop {
    Mutex mu;
    std::condition_variable answered;  // `opening` went false
    bool opening GUARDED_BY(mu) = true;
    bool stopped GUARDED_BY(mu) = false;  // a stop came while opening
    std::stop_source cut;  // the call's own stop
  };
  WriteStream(const DaemonConnection& d, std::shared_ptr<const DaemonServices> services)
      : d_(d), services_(std::move(services)), held_(std::make_shared<HeldStop>()) {}
  void OnStop();
  // Ends the first exchange: a stop held back meanwhile cuts the call now.
  void EndOpening();
  const DaemonConnection& d_;
  std::shared_ptr<const DaemonServices> services_;
  std::shared_ptr<HeldStop> held_;  // shared with a job that cuts the call late
  std::unique_ptr<CallContext> cc_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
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
  Result<void> Send(int64_t offset, std::unique_ptr<std::string> piece, BufferPool& pool);
  // Waits for every answer and ends the reading thread; gives the first
  // failure. Further calls give the same outcome.
  Result<void> Finish();

 private:
  struct Sent {
    int64_t offset;
    size_t size;
  };

  bool failed() const REQUIRES(mu_) { return broken_ || short_; }
  template <class Pred>
  void WaitSender(MutexLock& lock, Pred pred) REQUIRES(mu_) {
    while (!pred()) {
      sender_waits_ = true;
      to_sender_.wait(lock.native());
      sender_waits_ = false;
    }
  }
  void WakeSender() REQUIRES(mu_) {
    if (sender_waits_) to_sender_.notify_one();
  }
  void WakeReader() REQUIRES(mu_) {
    if (reader_waits_) to_reader_.notify_one();
  }
  void ReadAnswers();

  WriteStream& w_;
  CopyOrder::Member& member_;
  Mutex mu_;
  std::condition_variable to_sender_;  // the window has room, or all is answered
  std::condition_variable to_reader_;  // a piece was sent, or the end came
  bool sender_waits_ GUARDED_BY(mu_) = false;
  bool reader_waits_ GUARDED_BY(mu_) = false;
  std::deque<Sent> unanswered_ GUARDED_BY(mu_);  // in the order sent, which is the order answered
  bool closing_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;  // a Write or Read failed: the stream is over
  bool short_ GUARDED_BY(mu_) = false;   // an answer took fewer bytes than its piece held
  std::optional<Result<void>> outcome_;  // the sender's own
  std::thread reader_;   // last: it starts once the above exist
};

}  // namespace ctrimg::transfer::internal
