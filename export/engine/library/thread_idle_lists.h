// A few idle objects each thread keeps for itself in front of a pool that all
// threads share.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace korvax {

// A short statement takes and gives back expression nodes and bitmaps by the
// dozen; the shared pool's lock around each of them cost more than the reuse
// itself.  The calling thread's list serves first; the pool's own list serves
// when it is empty or full.  An object a thread keeps is only ever taken again
// by that thread, so the lists need no lock; joining and leaving a pool (the
// first keep, the thread's end, the pool's end) go under one lock of all.
//
// At most one pool of a kind has the lists at a time (the process-wide one);
// a thread whose list belongs to another pool goes to the pool's own list.
// A thread that ends gives its objects to the pool with giveBack (which must
// not keep them in a thread's list); a pool that ends frees every thread's
// objects with delete.
template <class T, std::size_t N>
class TThreadIdleLists {
 public:
  using GiveBack = void (*)(void* pool, T* item) noexcept;

  TThreadIdleLists(void* pool, GiveBack giveBack) : pool_(pool), giveBack_(giveBack) {}
  ~TThreadIdleLists() {
    // No thread may use the pool any more: every list is read from here.
    std::lock_guard<std::mutex> guard(Joins());
    for (List* list : lists_) {
      const std::size_t n = list->count.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < n; ++i) delete list->items[i];
      list->count.store(0, std::memory_order_relaxed);
      list->owner = nullptr;
    }
  }
  TThreadIdleLists(const TThreadIdleLists&) = delete;
  TThreadIdleLists& operator=(const TThreadIdleLists&) = delete;

  // An object the calling thread kept, or null.
  T* Take() noexcept {
    List& list = threadList_;
    if (list.owner != this) return nullptr;
    const std::size_t n = list.count.load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    T* item = list.items[n - 1];
    list.count.store(n - 1, std::memory_order_relaxed);
    return item;
  }

  // Keeps item for the calling thread; false (item untouched) when its list
  // is full or belongs to another pool.
  bool Keep(T* item) noexcept {
    List& list = threadList_;
    if (list.owner != this && !Join(list)) return false;
    const std::size_t n = list.count.load(std::memory_order_relaxed);
    if (n == N) return false;
    list.items[n] = item;
    list.count.store(n + 1, std::memory_order_relaxed);
    return true;
  }

  // The objects kept in all threads' lists: exact while no thread takes or
  // keeps one.
  std::size_t Count() const {
    std::lock_guard<std::mutex> guard(Joins());
    std::size_t total = 0;
    for (const List* list : lists_) total += list->count.load(std::memory_order_relaxed);
    return total;
  }

 private:
  struct List {
    TThreadIdleLists* owner = nullptr;  // under Joins() when it changes
    std::atomic<std::size_t> count{0};  // written by the list's thread only (and the pool's end)
    T* items[N] = {};
    ~List() {
      // The thread ends: its objects go back to the pool's own list.
      std::lock_guard<std::mutex> guard(Joins());
      TThreadIdleLists* pool = owner;
      if (!pool) return;
      const std::size_t n = count.load(std::memory_order_relaxed);
      count.store(0, std::memory_order_relaxed);
      for (std::size_t i = 0; i < n; ++i) pool->giveBack_(pool->pool_, items[i]);
      pool->lists_.erase(std::remove(pool->lists_.begin(), pool->lists_.end(), this), pool->lists_.end());
      owner = nullptr;
    }
  };

  bool Join(List& list) noexcept {
    std::lock_guard<std::mutex> guard(Joins());
    if (list.owner != nullptr) return false;
    try {
      lists_.push_back(&list);
    } catch (...) {
      return false;
    }
    list.owner = this;
    return true;
  }

  // Taken before the pool's own lock where both are held (a thread's end).
  static std::mutex& Joins() {
    static std::mutex joins;
    return joins;
  }

  static inline thread_local List threadList_;

  void* pool_;
  GiveBack giveBack_;
  std::vector<List*> lists_;  // under Joins()
};

}  // namespace korvax
