#pragma once
// BoundedHistory: what the emulated device recorded, in order, up to a limit,
// with a count of the entries it let go, so that a device that runs for days
// holds no more than its limit. Keep::Latest lets the oldest entry go for each
// new one past the limit (a log: the recent past explains a failure);
// Keep::Earliest keeps the first ones and only counts the rest (violations:
// the first one is the cause, the later ones mostly its echoes).

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace zor::emulator {

enum class Keep { Latest, Earliest };

template <typename T>
class BoundedHistory {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  BoundedHistory(std::size_t limit, Keep keep) : limit_(limit), keep_(keep) {}

  // Records `entry`, letting an entry go (and counting it) when the limit is reached.
  void push_back(T entry) {
    if (keep_ == Keep::Earliest && entries_.size() >= limit_) {
      ++dropped_;
      return;
    }
    entries_.push_back(std::move(entry));
    trim();
  }

  // A new limit; entries over it go at once, as new ones past it would have.
  void set_limit(std::size_t limit) {
    limit_ = limit;
    trim();
  }
  std::size_t limit() const { return limit_; }
  // Entries recorded but not kept.
  std::size_t dropped() const { return dropped_; }
  // Entries recorded since the start or the last clear(): kept and dropped.
  std::size_t recorded() const { return dropped_ + entries_.size(); }

  // Forgets the entries and the count of those dropped.
  void clear() {
    entries_.clear();
    dropped_ = 0;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const T& operator[](std::size_t index) const { return entries_[index]; }
  T& operator[](std::size_t index) { return entries_[index]; }
  const T& front() const { return entries_.front(); }
  const T& back() const { return entries_.back(); }
  T& back() { return entries_.back(); }
  std::vector<T> to_vector() const { return {entries_.begin(), entries_.end()}; }

 private:
  void trim() {
    while (entries_.size() > limit_) {
      if (keep_ == Keep::Latest) {
        entries_.pop_front();
      } else {
        entries_.pop_back();
      }
      ++dropped_;
    }
  }

  std::deque<T> entries_;
  std::size_t limit_;
  Keep keep_;
  std::size_t dropped_ = 0;
};

}  // namespace zor::emulator
