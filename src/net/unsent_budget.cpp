/*
 * Hands out shares of one byte budget as move-only grants: take() claims bytes with a
 * compare-and-swap loop, and each grant adds its bytes back once, on release or destruction.
 */
#include "net/unsent_budget.hpp"

#include <algorithm>
#include <utility>

namespace vorn::loopback {

UnsentGrant& UnsentGrant::operator=(UnsentGrant&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    // The other grant's budget_ is now null, so its bytes() reads 0 and its release does nothing.
    bytes_ = other.bytes_;
  }
  return *this;
}

void UnsentGrant::release() {
  if (budget_) std::exchange(budget_, nullptr)->free_.fetch_add(bytes_, std::memory_order_relaxed);
}

UnsentGrant UnsentBudget::take() {
  std::int64_t free = free_.load(std::memory_order_relaxed);
  for (;;) {
    // The floor can push free_ below zero: free 10, least 64, most 1024 gives 64 and leaves -54.
    const std::int64_t bytes = std::max(least_, std::min(most_, free));
    if (free_.compare_exchange_weak(free, free - bytes, std::memory_order_relaxed)) return UnsentGrant(*this, bytes);
  }
}

}  // namespace vorn::loopback
