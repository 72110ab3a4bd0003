#pragma once
// BoundedHistory: what the emulated device recorded, in order, up to a limit,
// with a count of the entries it let go, so that a device that runs for days
// holds no more than its limit. Keep::Latest lets the oldest entry go for each
// new one past the limit (a log: the recent past explains a failure);
// Keep::Earliest keeps the first ones and only counts the rest (violations:
// the first one is the cause, the later ones mostly its echoes).
//
// Its memory is predictable: the entries lie in one array that grows as a
// vector does until it holds `limit` entries, never more; from then on a new
// entry takes the place of the oldest (a ring), so a full history records
// without allocating and holds the same memory however long it runs.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace zor::emulator {

enum class Keep { Latest, Earliest };

template <typename T>
class BoundedHistory {
 public:
  // The entries from the oldest kept to the latest.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const BoundedHistory* history, std::size_t index) : history_(history), index_(index) {}

    reference operator*() const { return (*history_)[index_]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type offset) const { return *(*this + offset); }

    const_iterator& operator++() { return *this += 1; }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --*this;
      return before;
    }
    const_iterator& operator+=(difference_type offset) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
      return *this;
    }
    const_iterator& operator-=(difference_type offset) { return *this += -offset; }
    friend const_iterator operator+(const_iterator at, difference_type offset) { return at += offset; }
    friend const_iterator operator+(difference_type offset, const_iterator at) { return at += offset; }
    friend const_iterator operator-(const_iterator at, difference_type offset) { return at -= offset; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) {
      return a.index_ <=> b.index_;
    }

   private:
    const BoundedHistory* history_ = nullptr;
    std::size_t index_ = 0;
  };

  BoundedHistory(std::size_t limit, Keep keep) : limit_(limit), keep_(keep) {}

  // Records `entry`, letting an entry go (and counting it) when the limit is reached.
  void push_back(T entry) {
    if (entries_.size() < limit_) {
      // Not full, so not yet a ring: the oldest entry is the first.
      if (entries_.size() == entries_.capacity()) {
        entries_.reserve(std::min(limit_, std::max<std::size_t>(16, 2 * entries_.capacity())));
      }
      entries_.push_back(std::move(entry));
      return;
    }
    ++dropped_;
    if (keep_ == Keep::Earliest || limit_ == 0) return;
    entries_[oldest_] = std::move(entry);
    oldest_ = (oldest_ + 1) % entries_.size();
  }

  // A new limit; entries over it go at once, as new ones past it would have.
  // A lower limit gives back the memory above it.
  void set_limit(std::size_t limit) {
    straighten();
    if (entries_.size() > limit) {
      const std::size_t over = entries_.size() - limit;
      if (keep_ == Keep::Latest) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(over));
      } else {
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(limit), entries_.end());
      }
      dropped_ += over;
    }
    if (entries_.capacity() > limit) entries_.shrink_to_fit();
    limit_ = limit;
  }
  std::size_t limit() const { return limit_; }
  // Entries recorded but not kept.
  std::size_t dropped() const { return dropped_; }
  // Entries recorded since the start or the last clear(): kept and dropped.
  std::size_t recorded() const { return dropped_ + entries_.size(); }

  // Forgets the entries and the count of those dropped; the memory stays for the next ones.
  void clear() {
    entries_.clear();
    oldest_ = 0;
    dropped_ = 0;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  // The index-th entry kept, the oldest first.
  const T& operator[](std::size_t index) const { return entries_[place(index)]; }
  T& operator[](std::size_t index) { return entries_[place(index)]; }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[entries_.size() - 1]; }
  T& back() { return (*this)[entries_.size() - 1]; }
  std::vector<T> to_vector() const { return {begin(), end()}; }

 private:
  // Where the index-th entry lies in the ring.
  std::size_t place(std::size_t index) const {
    const std::size_t at = oldest_ + index;
    return at < entries_.size() ? at : at - entries_.size();
  }
  // Puts the oldest entry first again, so that the array can change its size.
  void straighten() {
    std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_), entries_.end());
    oldest_ = 0;
  }

  // The kept entries; once full, a ring whose oldest entry is at oldest_.
  std::vector<T> entries_;
  std::size_t oldest_ = 0;
  std::size_t limit_;
  Keep keep_;
  std::size_t dropped_ = 0;
};

}  // namespace zor::emulator
