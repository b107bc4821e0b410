/*
 * Reads one blob in order while later pieces of it download in parallel. A read first tops up the
 * pieces ahead, as far as the shared budget allows, then serves the reader's offset either from
 * the direct stream or from the front of the queue. Worker threads fill the pieces' buffers and
 * report progress under each piece's mutex; the rest of the stream's state has no lock and belongs
 * to one reader. The first request must show that ranges are answered before any worker starts; if
 * they are refused, a single plain stream takes over.
 */
#include "registry/ranged_fetch.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "base/log.h"
#include "registry/remote_fetch.h"

namespace ctrimg::transfer {

// A lower rank's note blocks even a request that would fit: with 2 MiB left, rank 1 asking for 2
// MiB is turned away as long as rank 0 is in waiting_. The comparison is strict, so a stream's own
// note does not hold it up.
bool PieceBudget::TryTake(uint64_t rank, int64_t n) {
  MutexLock lock(mu_);
  const bool lower_waits = std::any_of(waiting_.begin(), waiting_.end(), [&](uint64_t r) { return r < rank; });
  if (!lower_waits && left_ >= n) {
    left_ -= n;
    std::erase(waiting_, rank);
    return true;
  }
  if (std::find(waiting_.begin(), waiting_.end(), rank) == waiting_.end()) waiting_.push_back(rank);
  return false;
}

// Nobody is woken here: a waiting stream finds the room at its next TryTake.
void PieceBudget::Give(int64_t n) {
  MutexLock lock(mu_);
  left_ += n;
}

void PieceBudget::Leave(uint64_t rank) {
  MutexLock lock(mu_);
  std::erase(waiting_, rank);
}

std::unique_ptr<char[]> PieceBudget::Buffer(int64_t n) {
  {
    MutexLock lock(mu_);
    if (n == spare_size_ && !spare_.empty()) {
      auto buf = std::move(spare_.back());
      spare_.pop_back();
      return buf;
    }
  }
  // Allocated outside the lock and left uninitialised, since the reader is only shown bytes that
  // the worker has already written.
  return std::make_unique_for_overwrite<char[]>(static_cast<size_t>(n));
}

void PieceBudget::Return(std::unique_ptr<char[]> buf, int64_t n) {
  MutexLock lock(mu_);
  // Only the common size is kept (a blob's last piece is shorter).
  if (spare_size_ != n) {
    // With 2 MiB spares kept, a 1 MiB buffer is freed here, while a 4 MiB one would replace them
    // and become the size kept.
    if (!spare_.empty() && n < spare_size_) return;
    spare_.clear();
    spare_size_ = n;
  }
  spare_.push_back(std::move(buf));
}

namespace {

// A piece fetched ahead into a buffer of its own by a thread of its own.
struct Piece {
  // The piece covers bytes [start, end) of the blob.
  int64_t start = 0;
  int64_t end = 0;
  std::unique_ptr<char[]> buf;
  std::stop_source stop;  // ends the piece's requests when it is dropped
  Mutex mu;
  std::condition_variable cv;
  int64_t filled GUARDED_BY(mu) = 0;  // bytes in buf
  bool done GUARDED_BY(mu) = false;
  std::optional<Error> error GUARDED_BY(mu);
  std::jthread worker;
};

class RangedStream final : public ReadSeeker {
 public:
  // A given rank is capped just below kUnturned, so that it stays ahead of the ranks that Join
  // hands out.
  RangedStream(std::vector<std::shared_ptr<RegistryClient>> hosts, Descriptor desc, std::stop_token stop,
               std::shared_ptr<ConnectionSpread> spread, std::shared_ptr<PieceBudget> budget,
               std::optional<size_t> rank, RangedFetchOptions opts)
      : hosts_(std::move(hosts)),
        desc_(std::move(desc)),
        stop_(std::move(stop)),
        spread_(std::move(spread)),
        budget_(std::move(budget)),
        opts_(opts),
        rank_(rank ? std::min<uint64_t>(*rank, PieceBudget::kUnturned - 1) : budget_->Join()) {}
  ~RangedStream() override { (void)Close(); }

  Result<size_t> Read(std::span<char> buf) override { return ReadSome(buf, false); }

  Result<size_t> ReadFull(std::span<char> buf) override {
    return FillWith(buf, [this](std::span<char> rest) { return ReadSome(rest, true); });
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (closed_) return Error::Wrap("seek on a closed stream", Error::OfClass(ErrorClass::kUnavailable));
    if (single_) return single_->Seek(offset, whence);
    int64_t abs = offset_;
    switch (whence) {
      case Whence::kSet: abs = offset; break;
      case Whence::kCurrent: abs += offset; break;
      case Whence::kEnd: abs = desc_.size + offset; break;
      default:
        return Error::Wrap("invalid seek origin", Error::OfClass(ErrorClass::kInvalidArgument));
    }
    // A refused offset leaves the position and the pieces as they were. One past the blob's size
    // is accepted, and reads there return 0.
    if (abs < 0) return Error::Wrap("negative seek offset", Error::OfClass(ErrorClass::kInvalidArgument));
    if (abs != offset_) {
      DropAll();
      offset_ = next_start_ = abs;
    }
    return offset_;
  }

  Result<void> Ready() override {
    if (closed_) return Ok();
    if (single_) return single_->Ready();
    if (!probed_ && offset_ < desc_.size) return Probe();
    return Ok();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    DropAll();
    // A note left behind in waiting_ would go on holding up higher ranks after this stream has
    // ended.
    budget_->Leave(rank_);
    if (single_) return single_->Close();
    return Ok();
  }

 private:
  // `fill`: reads of the direct piece (or the one stream) wait for the
  // whole of buf.
  Result<size_t> ReadSome(std::span<char> buf, bool fill) {
    auto read = [fill](ReadSeeker& s, std::span<char> b) { return fill ? s.ReadFull(b) : s.Read(b); };
    if (closed_) return size_t{0};
    if (single_) return read(*single_, buf);
    if (buf.empty() || offset_ >= desc_.size) return size_t{0};
    if (!probed_) RETURN_IF_ERROR(Probe());
    // Probe may just have switched to the single stream.
    if (single_) return read(*single_, buf);
    TopUp();
    // The direct piece, when there is one, comes before every piece ahead.
    if (!direct_ && !ahead_.empty()) return ReadAhead(buf);
    // Nothing is in flight for this offset, so its piece is read outside the budget; a full budget
    // therefore does not stop the stream.
    if (!direct_) OpenDirect();
    ASSIGN_OR_RETURN(size_t n, read(*direct_, buf));
    if (n == 0) {
      direct_.reset();
      if (offset_ < direct_end_) return ErrUnexpectedEOF();
      return ReadSome(buf, fill);
    }
    offset_ += static_cast<int64_t>(n);
    if (offset_ >= direct_end_) {
      (void)direct_->Close();
      direct_.reset();
      TopUp();
    }
    return n;
  }

  // The first piece's request tells whether the registry answers ranges;
  // nothing is fetched ahead before it has.
  Result<void> Probe() {
    OpenDirect();
    auto ready = direct_->Ready();
    if (ready.ok()) {
      // direct_ stays open, so the first read takes its bytes from the answer to this same
      // request.
      probed_ = true;
      return Ok();
    }
    direct_.reset();
    next_start_ = offset_;
    // After any other failure probed_ is still false, and the next Read or Ready probes again.
    if (ready.error().As<RangeRefused>() == nullptr) return ready.error();
    Log().debug("{}: {}; fetching it as one stream", desc_.digest, ready.error().text());
    probed_ = true;
    budget_->Leave(rank_);
    single_ = NewFetchStream(hosts_, desc_, stop_);
    if (auto s = single_->Seek(offset_, Whence::kSet); !s.ok()) return s.error();
    return single_->Ready();
  }

  // Must run with ahead_ empty, because next_start_ is moved to the end of this piece. With 2 MiB
  // pieces in a 6 MiB blob, offset 5 MiB gives an end of min(7, 6) = 6 MiB.
  void OpenDirect() {
    direct_end_ = std::min(offset_ + opts_.piece_size, desc_.size);
    next_start_ = direct_end_;
    direct_ = NewFetchStream(hosts_, desc_, stop_, FetchWindow{direct_end_, spread_->Next()});
    (void)direct_->Seek(offset_, Whence::kSet);
  }

  // Starts pieces ahead while the budget has room for them.
  void TopUp() {
    if (!probed_) return;
    while (next_start_ < desc_.size) {
      const int64_t end = std::min(next_start_ + opts_.piece_size, desc_.size);
      // A refusal is not waited out: the rank stays noted and the next read asks again.
      if (!budget_->TryTake(rank_, end - next_start_)) return;
      ahead_.push_back(StartPiece(next_start_, end));
      next_start_ = end;
    }
    // The pieces now reach the blob's end, so higher ranks may have the room.
    budget_->Leave(rank_);
  }

  std::shared_ptr<Piece> StartPiece(int64_t start, int64_t end) {
    auto p = std::make_shared<Piece>();
    p->start = start;
    p->end = end;
    p->buf = budget_->Buffer(end - start);
    // The piece's own stop token lets DropFront end this request without touching the others.
    auto stream = NewFetchStream(hosts_, desc_, p->stop.get_token(), FetchWindow{end, spread_->Next()});
    p->worker = std::jthread([p, stream = std::shared_ptr<ReadSeeker>(std::move(stream)), outer = stop_] {
      // Passes a stop of the whole stream on to this piece; if it was requested earlier, the
      // callback runs at once.
      std::stop_callback on_stop(outer, [&p] { p->stop.request_stop(); });
      Result<void> r = Ok();
      if (auto s = stream->Seek(p->start, Whence::kSet); !s.ok()) r = s.error();
      int64_t filled = 0;
      const int64_t len = p->end - p->start;
      while (r.ok() && filled < len) {
        // A read that fills the piece whole wakes this thread, and the
        // reader waiting for the piece, once rather than per few kilobytes.
        auto n = stream->ReadFull(std::span<char>(p->buf.get() + filled, static_cast<size_t>(len - filled)));
        if (!n.ok()) {
          r = n.error();
        } else if (*n == 0) {
          // Without this error the loop would spin on a stream that ended early.
          r = ErrUnexpectedEOF();
        } else {
          filled += static_cast<int64_t>(*n);
          MutexLock lock(p->mu);
          p->filled = filled;
          p->cv.notify_one();
        }
      }
      (void)stream->Close();
      // done and error change under one lock, so a reader woken by done also sees why the piece
      // ended.
      MutexLock lock(p->mu);
      p->done = true;
      if (!r.ok()) p->error = r.error();
      p->cv.notify_one();
    });
    return p;
  }

  // Bytes counted before a failure are still handed out: if a 2 MiB piece fails with 1 MiB filled,
  // the error comes only when pos reaches 1 MiB. The failed piece stays in front, so repeating the
  // read repeats the error.
  Result<size_t> ReadAhead(std::span<char> buf) {
    Piece& p = *ahead_.front();
    const int64_t pos = offset_ - p.start;
    size_t n;
    {
      MutexLock lock(p.mu);
      p.cv.wait(lock.native(), [&]() REQUIRES(p.mu) { return p.filled > pos || p.done; });
      if (p.filled <= pos) return p.error ? *p.error : ErrUnexpectedEOF();
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), p.filled - pos));
    }
    // Needs no lock: the worker writes only beyond the filled count it has published.
    std::memcpy(buf.data(), p.buf.get() + pos, n);
    offset_ += static_cast<int64_t>(n);
    if (offset_ >= p.end) {
      DropFront();
      TopUp();
    }
    return n;
  }

  void DropFront() {
    std::shared_ptr<Piece> p = std::move(ahead_.front());
    ahead_.pop_front();
    p->stop.request_stop();
    // The worker writes into buf, so it must have ended before the buffer can pass to another
    // piece.
    if (p->worker.joinable()) p->worker.join();
    // Returned before the bytes are given back, so that the stream that takes them next can find
    // this buffer among the spares.
    budget_->Return(std::move(p->buf), p->end - p->start);
    budget_->Give(p->end - p->start);
  }

  void DropAll() {
    while (!ahead_.empty()) DropFront();
    if (direct_) {
      (void)direct_->Close();
      direct_.reset();
    }
  }

  std::vector<std::shared_ptr<RegistryClient>> hosts_;
  Descriptor desc_;
  std::stop_token stop_;
  std::shared_ptr<ConnectionSpread> spread_;
  std::shared_ptr<PieceBudget> budget_;
  const RangedFetchOptions opts_;
  // Declared after budget_, because its initialiser may call budget_->Join().
  const uint64_t rank_;
  int64_t offset_ = 0;      // the reader's
  int64_t next_start_ = 0;  // where the next piece to start begins
  // Read straight from its answer: [offset_, direct_end_).
  std::unique_ptr<ReadSeeker> direct_;
  int64_t direct_end_ = 0;
  // Fetched ahead, in order, right after the direct piece (or at offset_).
  std::deque<std::shared_ptr<Piece>> ahead_;
  bool probed_ = false;
  // Once set, it takes the reads and seeks with a position of its own, and offset_ no longer
  // moves.
  std::unique_ptr<ReadSeeker> single_;  // the registry answers no ranges
  bool closed_ = false;
};

}  // namespace

// Sends no request yet; the first Ready or Read does. spread and budget must not be null.
// opts.threshold is not consulted here, so the choice of this stream for a blob is the caller's.
std::unique_ptr<ReadSeeker> NewRangedFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts,
                                                 Descriptor desc, std::stop_token stop,
                                                 std::shared_ptr<ConnectionSpread> spread,
                                                 std::shared_ptr<PieceBudget> budget, std::optional<size_t> rank,
                                                 RangedFetchOptions opts) {
  return std::make_unique<RangedStream>(std::move(hosts), std::move(desc), std::move(stop), std::move(spread),
                                        std::move(budget), rank, opts);
}

}  // namespace ctrimg::transfer
