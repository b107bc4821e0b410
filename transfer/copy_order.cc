#include "transfer/copy_order.h"

namespace ctrimg::transfer {

bool CopyOrder::Clear(size_t rank) const {
  for (auto it = ranks_.begin(); it != ranks_.end() && it->first < rank; ++it) {
    if (it->second.unanswered > 0) return false;
  }
  return true;
}

void CopyOrder::WakeClear() {
  // Every member up to the lowest rank with pieces out may go; none above.
  for (auto& [rank, slot] : ranks_) {
    if (slot.waiting != nullptr) {
      slot.waiting->notify_one();
      slot.waiting = nullptr;
    }
    if (slot.unanswered > 0) break;
  }
}

CopyOrder::Member::Member(CopyOrder* order, size_t rank) : order_(order), rank_(rank) {
  if (!order_) return;
  MutexLock lock(order_->mu_);
  order_->ranks_[rank_] = Slot{};
}

CopyOrder::Member::~Member() {
  if (!order_) return;
  MutexLock lock(order_->mu_);
  order_->ranks_.erase(rank_);
  order_->WakeClear();
}

bool CopyOrder::Member::WaitTurn(std::stop_token stop) {
  if (!order_) return !stop.stop_requested();
  MutexLock lock(order_->mu_);
  Slot& slot = order_->ranks_[rank_];
  std::condition_variable_any cv;
  while (!order_->Clear(rank_)) {
    slot.waiting = &cv;
    // Woken means the turn may have come: check again. A stop leaves the
    // slot's pointer to be cleared here, before `cv` goes.
    if (!cv.wait(lock.native(), stop, [&] { return slot.waiting == nullptr; })) {
      slot.waiting = nullptr;
      return order_->Clear(rank_);
    }
  }
  return true;
}

void CopyOrder::Member::Sent() {
  if (!order_) return;
  MutexLock lock(order_->mu_);
  ++order_->ranks_[rank_].unanswered;
}

void CopyOrder::Member::Answered() {
  if (!order_) return;
  MutexLock lock(order_->mu_);
  if (--order_->ranks_[rank_].unanswered == 0) order_->WakeClear();
}

}  // namespace ctrimg::transfer
