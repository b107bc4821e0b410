/*
 * Holds a copy back while a lower rank has pieces sent but unanswered, counted per rank in a
 * shared map under one mutex.
 */
#include "transfer/content/copy_order.h"

namespace ctrimg::transfer {

CopyOrder::Member::Member(CopyOrder* order, size_t rank) : order_(order), rank_(rank) {
  if (!order_) return;
  std::lock_guard lock(order_->mu_);
  order_->unanswered_[rank_] = 0;
}

CopyOrder::Member::~Member() {
  if (!order_) return;
  {
    std::lock_guard lock(order_->mu_);
    order_->unanswered_.erase(rank_);
  }
  order_->cv_.notify_all();
}

bool CopyOrder::Member::WaitTurn(std::stop_token stop) {
  if (!order_) return !stop.stop_requested();
  std::unique_lock lock(order_->mu_);
  auto& m = order_->unanswered_;
  // Once a stop is requested, this still gives true if no lower rank is busy.
  return order_->cv_.wait(lock, stop, [&] {
    for (auto it = m.begin(); it != m.end() && it->first < rank_; ++it) {
      if (it->second > 0) return false;
    }
    return true;
  });
}

void CopyOrder::Member::Sent() {
  if (!order_) return;
  std::lock_guard lock(order_->mu_);
  ++order_->unanswered_[rank_];
}

void CopyOrder::Member::Answered() {
  if (!order_) return;
  bool idle;
  {
    std::lock_guard lock(order_->mu_);
    // With two pieces in flight, the first answer leaves 1 and wakes nobody; the second leaves 0.
    idle = --order_->unanswered_[rank_] == 0;
  }
  if (idle) order_->cv_.notify_all();
}

}  // namespace ctrimg::transfer
