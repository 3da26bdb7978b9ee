#pragma once
// How much of the files going out a loopback server lets wait unsent in its
// sockets, shared by all of them.
#include <atomic>
#include <cstdint>

namespace vorn::loopback {

class UnsentBudget;

// One answer's share of the budget, given back when it ends.
class UnsentGrant {
 public:
  UnsentGrant() = default;
  UnsentGrant(UnsentGrant&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
  UnsentGrant& operator=(UnsentGrant&& other) noexcept;
  UnsentGrant(const UnsentGrant&) = delete;
  UnsentGrant& operator=(const UnsentGrant&) = delete;
  ~UnsentGrant() { release(); }

  // The most its answer may leave unsent (0 once given back).
  std::int64_t bytes() const { return budget_ ? bytes_ : 0; }
  void release();

 private:
  friend class UnsentBudget;
  UnsentGrant(UnsentBudget& budget, std::int64_t bytes) : budget_(&budget), bytes_(bytes) {}
  UnsentBudget* budget_ = nullptr;
  std::int64_t bytes_ = 0;
};

// A file answer queues its file deep in the socket while the budget has
// room: its peer's acknowledgements then carry it on without waking the
// server each time. Peers that take nothing keep what they were given, so
// past the budget each new answer gets only the least: a crowd of them
// holds at most the budget and the least apiece.
class UnsentBudget {
 public:
  UnsentBudget(std::int64_t total, std::int64_t least, std::int64_t most) : free_(total), least_(least), most_(most) {}
  UnsentBudget(const UnsentBudget&) = delete;
  UnsentBudget& operator=(const UnsentBudget&) = delete;

  // What is free up to the most, never below the least.
  UnsentGrant take();

 private:
  friend class UnsentGrant;
  std::atomic<std::int64_t> free_;
  const std::int64_t least_;
  const std::int64_t most_;
};

}  // namespace vorn::loopback
