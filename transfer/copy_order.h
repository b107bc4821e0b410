// The order in which a group of content copies gets the daemon's intake.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <stop_token>

#include "base/mutex.h"

namespace ctrimg::transfer {

// Lets the lowest-ranked copies of a group go first when the daemon is what
// limits their pace. A copy waits before reading its next piece while a
// copy of a lower rank has pieces the daemon has not answered yet. So when
// the daemon takes data slower than the sources give it, the lowest layer
// gets the daemon's whole intake and is ready for its apply soonest, instead
// of every layer finishing together at the end; when the sources are what is
// slow, a lower copy waiting for its source has nothing unanswered and the
// others go on. Every copy has started (its request sent, its stream open)
// before it first waits; a copy that waits holds only the bytes its source
// has buffered, which pauses that transfer.
//
// Only joined copies hold the others back, and a joined copy waits only for
// the daemon's answers to lower ones, which come whatever the higher ones
// do: no copy waits on one that waits on it.
//
// Wake-ups: Sent and WaitTurn that may go at once wake nobody; an answer
// that leaves its rank with none unanswered, or a copy that leaves, wakes
// only the waiting copies that may go now (those up to the lowest rank that
// still has pieces out), each once.
class CopyOrder {
 public:
  // Membership of the copy of `rank` for as long as it copies.
  class Member {
   public:
    Member(CopyOrder* order, size_t rank);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    // Waits until no lower rank has unanswered pieces; false when stopped.
    bool WaitTurn(std::stop_token stop);
    void Sent();
    void Answered();

   private:
    CopyOrder* order_;
    size_t rank_;
  };

 private:
  struct Slot {
    size_t unanswered = 0;
    // Set while the member of this rank waits; cleared by whoever wakes it.
    std::condition_variable_any* waiting = nullptr;
  };
  // Whether no rank below `rank` has unanswered pieces.
  bool Clear(size_t rank) const REQUIRES(mu_);
  // Wakes the waiting members that may go now.
  void WakeClear() REQUIRES(mu_);

  Mutex mu_;
  std::map<size_t, Slot> ranks_ GUARDED_BY(mu_);  // per joined rank
};

// Where a copy stands in its group; no order: it goes as it can.
struct CopyTurn {
  CopyOrder* order = nullptr;
  size_t rank = 0;
};

}  // namespace ctrimg::transfer
