// Big blobs fetched as several concurrent range requests over a pull's
// connections, handed on in order as one stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/mutex.h"
#include "oci/descriptor.h"
#include "oci/source.h"
#include "registry/request.h"

namespace ctrimg::transfer {

// Spreads one pull's downloads over the connection groups 0..groups-1 of
// its HTTP client, each new download (or piece) on the next group.
// Thread-safe.
class ConnectionSpread {
 public:
  explicit ConnectionSpread(unsigned groups) : groups_(groups == 0 ? 1 : groups) {}
  unsigned Next() { return next_.fetch_add(1, std::memory_order_relaxed) % groups_; }
  unsigned groups() const { return groups_; }

 private:
  const unsigned groups_;
  std::atomic<unsigned> next_{0};
};

// The bytes of read-ahead pieces that the ranged streams of one pull hold
// at once. A stream of a lower rank goes first: while it waits for room,
// higher ranks take none, so that the lowest layer is stored soonest and
// its apply can start while the others download. Thread-safe.
class PieceBudget {
 public:
  explicit PieceBudget(int64_t bytes) : left_(bytes) {}
  // A rank for a new stream without a turn of its own: after every turn,
  // in the order asked for.
  uint64_t Join() { return kUnturned + next_rank_.fetch_add(1, std::memory_order_relaxed); }
  static constexpr uint64_t kUnturned = uint64_t{1} << 32;
  // Takes `n` bytes for the stream of `rank` if they are free and no lower
  // rank is waiting for room; otherwise notes the stream as waiting.
  bool TryTake(uint64_t rank, int64_t n);
  void Give(int64_t n);
  // The stream of `rank` waits no longer (it has all it wants, or ended).
  void Leave(uint64_t rank);

  // A buffer of `n` bytes for bytes taken with TryTake, and its return.
  // Buffers of the pull's piece size are kept for the next piece: a fresh
  // one per piece would be mapped, faulted in page by page and zeroed by
  // the kernel every time. What is kept never exceeds the budget.
  std::unique_ptr<char[]> Buffer(int64_t n);
  void Return(std::unique_ptr<char[]> buf, int64_t n);

 private:
  Mutex mu_;
  int64_t left_ GUARDED_BY(mu_);
  std::vector<uint64_t> waiting_ GUARDED_BY(mu_);  // ranks, unordered
  std::vector<std::unique_ptr<char[]>> spare_ GUARDED_BY(mu_);  // each of spare_size_ bytes
  int64_t spare_size_ GUARDED_BY(mu_) = 0;
  std::atomic<uint64_t> next_rank_{0};
};

struct RangedFetchOptions {
  // Blobs larger than this are fetched in pieces.
  int64_t threshold = 64ll << 20;
  int64_t piece_size = 2ll << 20;
};

// A stream over `desc` that fetches its next pieces ahead, each a range
// request of piece_size on the next connection group, into buffers taken
// from `budget`; the piece at the reader's offset is read straight from its
// answer when the budget had no room for it. Bytes come out in order, so
// that the digest is checked by whoever reads them, as for one stream; a
// Seek (the resumption of an ingest at the daemon's offset) drops what was
// fetched ahead and starts again from there. A cut piece is asked for again
// from where it stopped (the reopen policy of a fetch stream, per piece).
// When the registry answers the first range request with a 200 or without
// Content-Range, the stream is one fetch stream from then on, as for a
// small blob. Memory: the budget's bytes, shared by every stream of a pull,
// and one piece's answer buffer in the HTTP client per piece in flight.
// `rank` orders the stream in the budget (lower first); nullopt ranks it
// after every ranked one.
std::unique_ptr<ReadSeeker> NewRangedFetchStream(std::vector<std::shared_ptr<RegistryClient>> hosts,
                                                 Descriptor desc, std::stop_token stop,
                                                 std::shared_ptr<ConnectionSpread> spread,
                                                 std::shared_ptr<PieceBudget> budget, std::optional<size_t> rank,
                                                 RangedFetchOptions opts = {});

}  // namespace ctrimg::transfer
