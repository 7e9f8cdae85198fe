// Copy-on-write observer lists.
//
// Readers on an audio thread take the current list once per block and walk it
// without holding anything; writers build a new list and publish it. A list
// once published is never changed, so a reader's snapshot stays valid (and
// keeps its subscribers alive) while it is being walked, even when a writer
// replaces the list meanwhile.
//
// AtomicSharedPtr publishes a shared_ptr between threads. Its critical
// section is only the copy or swap of one shared_ptr (a reference-count
// increment), guarded by a spin flag with acquire/release ordering; the
// standard library's atomic<shared_ptr> of this toolchain releases its
// internal lock on load with relaxed ordering, which is a data race on its
// stored pointer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

template <typename T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : value_(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> Load() const {
    Guard guard(busy_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) {
    {
      Guard guard(busy_);
      value_.swap(value);
    }
    // The old value is released here, outside the critical section.
  }

 private:
  class Guard {
   public:
    explicit Guard(std::atomic<bool>& busy) : busy_(busy) {
      while (busy_.exchange(true, std::memory_order_acquire)) {
        while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    ~Guard() { busy_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool>& busy_;
  };

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> value_;
};

// An ordered list of subscribers (an entry may appear more than once).
// Identity is the object: Remove drops every entry pointing at it.
template <typename T>
class CopyOnWriteList {
 public:
  using List = std::vector<std::shared_ptr<T>>;

  CopyOnWriteList() : list_(std::make_shared<const List>()) {}

  // The current list; never null.
  std::shared_ptr<const List> Load() const { return list_.Load(); }

  // Publishes the current list plus `item` at its end; returns the new size.
  size_t Add(std::shared_ptr<T> item) {
    std::lock_guard lock(writeMu_);
    auto next = std::make_shared<List>(*list_.Load());
    next->push_back(std::move(item));
    const size_t size = next->size();
    list_.Store(std::move(next));
    return size;
  }

  // Publishes the current list without every entry that is `item`; returns
  // the new size.
  size_t Remove(const std::shared_ptr<T>& item) {
    std::lock_guard lock(writeMu_);
    auto next = std::make_shared<List>(*list_.Load());
    std::erase_if(*next, [&](const std::shared_ptr<T>& entry) { return entry.get() == item.get(); });
    const size_t size = next->size();
    list_.Store(std::move(next));
    return size;
  }

  // Publishes an empty list.
  void Clear() {
    std::lock_guard lock(writeMu_);
    list_.Store(std::make_shared<const List>());
  }

 private:
  AtomicSharedPtr<const List> list_;
  // Writers are serialised so that no concurrent change is lost.
  std::mutex writeMu_;
};

}  // namespace qv
