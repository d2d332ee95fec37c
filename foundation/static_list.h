// StaticList: the ordered list with a built-in cursor that most collections
// of the server use. It holds values (use StaticList<T*> for a list of
// borrowed pointers, StaticList<std::unique_ptr<T>> for an owning one) in a
// std::vector, and keeps the cursor rules iteration code relies on: insert
// and remove move the cursor with the items, so "remove current" during an
// iteration continues with the following item. No lock: a list shared
// between threads is guarded by its owner's named lock, and code iterating a
// shared list copies it first (append_all) because the cursor is shared.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrune::foundation {

// Error results of the list operations.
enum StaticListResult : int {
  kStaticMissing = -1,      // missing item or bad position
  kStaticNoMemory = -2,     // allocation failed; the list is unchanged
  kStaticCursorRange = -4,  // cursor moved out of range
};

// Error and debug reporters take a printf format, as the log writers do;
// messages go through them as ("STATIC: %s", text).
using StaticReporter = void (*)(const char* format, ...);

template <typename T>
class StaticList {
 public:
  explicit StaticList(StaticReporter error_reporter = nullptr) : error_(error_reporter) {}

  void set_debug(StaticReporter debug_reporter) { debug_ = debug_reporter; }
  // Slots added when the list is full; below 1 gives 1.
  void set_growth(int step) { growth_ = step < 1 ? 1 : step; }

  int size() const { return static_cast<int>(items_.size()); }
  bool empty() const { return items_.empty(); }
  int cursor() const { return cursor_; }

  // static_add: appends and returns the new index. A null pointer item is
  // refused (kStaticMissing).
  int add(T item) {
    if constexpr (std::is_pointer_v<T>) {
      if (item == nullptr) return kStaticMissing;
    }
    if (!reserve_one("Memory Allocation Error in 'static_add'")) return kStaticNoMemory;
    items_.push_back(std::move(item));
    return size() - 1;
  }

  // Appends an empty (value-initialised) item.
  int add_empty() {
    if (!reserve_one("Memory Allocation Error in 'static_add'")) return kStaticNoMemory;
    items_.emplace_back();
    return size() - 1;
  }

  // A position at or past the end appends; a cursor at or past the position
  // moves up with the items.
  int insert(T item, int position) {
    if constexpr (std::is_pointer_v<T>) {
      if (item == nullptr) return kStaticMissing;
    }
    if (position < 0) return kStaticMissing;
    if (position >= size()) return add(std::move(item));
    if (!reserve_one("Memory Allocation Error in 'static_add'")) return kStaticNoMemory;
    items_.insert(items_.begin() + position, std::move(item));
    if (cursor_ >= position) ++cursor_;
    return position;
  }

  // The item at `position` (nullptr when out of range); the cursor goes to
  // the following position (-1 at the end).
  T* get(int position) {
    if (position < 0 || position >= size()) return nullptr;
    cursor_ = position + 1 < size() ? position + 1 : -1;
    return &items_[static_cast<std::size_t>(position)];
  }
  const T* at(int position) const {
    if (position < 0 || position >= size()) return nullptr;
    return &items_[static_cast<std::size_t>(position)];
  }

  void rewind() { cursor_ = items_.empty() ? -1 : 0; }

  // The item at the cursor, advancing it (-1 after the last); nullptr when
  // the iteration is over.
  T* next() {
    if (cursor_ < 0 || cursor_ >= size()) {
      cursor_ = -1;
      return nullptr;
    }
    T* item = &items_[static_cast<std::size_t>(cursor_)];
    cursor_ = cursor_ + 1 < size() ? cursor_ + 1 : -1;
    return item;
  }

  // Moves the cursor n back; a result below -1 counts from the end
  // (length + result + 1), so back(1) from -1 (past the end) lands on the
  // last item. A negative final result sets -1 and returns
  // kStaticCursorRange; otherwise returns the new cursor.
  int back(int n) {
    int result = cursor_ - n;
    if (result < -1) result = size() + result + 1;
    if (result < 0 || result >= size()) {
      cursor_ = -1;
      return kStaticCursorRange;
    }
    cursor_ = result;
    return result;
  }

  // Removes and returns the item (none when out of range), closing the gap.
  // A cursor after the position moves down; one on the position stays unless
  // the removed item was the last one, when it moves down too.
  std::optional<T> remove_at(int position) {
    if (position < 0 || position >= size()) return std::nullopt;
    const bool was_last = position == size() - 1;
    T item = std::move(items_[static_cast<std::size_t>(position)]);
    items_.erase(items_.begin() + position);
    if (cursor_ > position || (cursor_ == position && was_last)) --cursor_;
    if (items_.empty()) {
      items_.clear();
      items_.shrink_to_fit();
      cursor_ = -1;
    }
    return item;
  }

  // Removes the item the last next() returned: the one before the cursor,
  // or the last item when the cursor is 0 or -1.
  std::optional<T> remove_current() {
    if (items_.empty()) return std::nullopt;
    int position = cursor_ > 0 ? cursor_ - 1 : size() - 1;
    return remove_at(position);
  }

  // Appends every item of `other` (copies: pointer lists share pointers).
  void append_all(const StaticList& other) {
    items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  }

  void reverse() {
    for (std::size_t i = 0, j = items_.size(); i + 1 < j; ++i, --j)
      std::swap(items_[i], items_[j - 1]);
  }

  // Releases the slots. Items are values, so this also ends what they own
  // (the design's "free all" on an owning list is clear() on a list of
  // unique_ptr).
  void clear() {
    items_.clear();
    items_.shrink_to_fit();
    cursor_ = -1;
  }
  void free_all() { clear(); }

  // Ascending order of a qsort-style comparator (negative, 0, positive).
  template <typename Compare>
  void sort(Compare compare) {
    if (size() < 2) return;
    report_debug(std::string("Sorting ") + std::to_string(size()) + " items (qsort)");
    quicksort(compare);
    check_passes(compare);
    report_debug("Exited on cycle 1");
  }

  // Server-side sort of search results: quicksort with an explicit stack,
  // then neighbour check passes. The comparator may come from matching rules
  // that are not a strict order; this algorithm stays within the array and
  // ends whatever it answers, where std::sort would not.
  template <typename Context, typename Compare>
  void sort_with_context(Context& context, Compare compare) {
    if (size() < 2) return;
    report_debug(std::string("Sorting ") + std::to_string(size()) + " items");
    auto bound = [&](const T& a, const T& b) { return compare(a, b, context); };
    quicksort(bound);
    int cycle = check_passes(bound);
    report_debug(std::string("Exited on cycle ") + std::to_string(cycle) + "/" +
                 std::to_string(size() - 1));
  }

  // Standard iteration, for code that does not need the cursor.
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::vector<T>& items() const { return items_; }

 private:
  bool reserve_one(const char* message) {
    if (items_.size() < items_.capacity()) return true;
    try {
      // The growth step is a floor: growing by a fixed step alone would copy
      // a long list once per step.
      std::size_t want = items_.size() + static_cast<std::size_t>(growth_);
      if (want < items_.size() * 2) want = items_.size() * 2;
      items_.reserve(want);
    } catch (const std::bad_alloc&) {
      report_error(message);
      return false;
    } catch (const std::length_error&) {
      report_error(message);
      return false;
    }
    return true;
  }

  void report_error(const std::string& text) const {
    if (error_ != nullptr) error_("STATIC: %s", text.c_str());
  }
  void report_debug(const std::string& text) const {
    if (debug_ != nullptr) debug_("STATIC: %s", text.c_str());
  }

  template <typename Compare>
  void quicksort(Compare& compare) {
    struct Range {
      int low, high;
    };
    Range stack[32];
    int depth = 0;
    Range current{0, size() - 1};
    while (true) {
      if (current.high > current.low) {
        int low = current.low, high = current.high;
        std::swap(items_[low], items_[low + (high - low) / 2]);
        int last = low;
        for (int i = low + 1; i <= high; ++i) {
          if (compare(items_[i], items_[low]) < 0) std::swap(items_[++last], items_[i]);
        }
        std::swap(items_[low], items_[last]);
        Range left{low, last - 1}, right{last + 1, high};
        Range larger = (left.high - left.low) > (right.high - right.low) ? left : right;
        Range smaller = (left.high - left.low) > (right.high - right.low) ? right : left;
        // Pushing the larger side keeps the stack below log2(length) deep.
        if (larger.high - larger.low >= 1 && depth < 32) stack[depth++] = larger;
        current = smaller;
        continue;
      }
      if (depth == 0) break;
      current = stack[--depth];
    }
  }

  // Returns the number of the pass that swapped nothing (0 when the first
  // pass found the list in order).
  template <typename Compare>
  int check_passes(Compare& compare) {
    const int passes = size() - 1;
    for (int pass = 0; pass < passes; ++pass) {
      bool swapped = false;
      for (int i = 0; i + 1 < size(); ++i) {
        if (compare(items_[i], items_[i + 1]) > 0) {
          std::swap(items_[i], items_[i + 1]);
          swapped = true;
        }
      }
      if (!swapped) return pass;
    }
    return passes;
  }

  std::vector<T> items_;
  StaticReporter error_ = nullptr;
  StaticReporter debug_ = nullptr;
  int growth_ = 5;
  int cursor_ = -1;
};

// The design's name for append, so callers read as they do elsewhere.
template <typename T, typename U>
int static_add(StaticList<T>& list, U&& item) {
  return list.add(std::forward<U>(item));
}

}  // namespace kestrune::foundation
