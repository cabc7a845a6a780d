// The item cache shared by the data file (records) and the blob file
// (blocks): a list sorted by item number whose capacity is the cache limit,
// a recently-used chain (head most recent, tail least recent), pins (use
// counts), dirty flags and a pool of spare item objects.
//
// Item must provide: std::int32_t Number; std::uint16_t UseCount;
// std::uint8_t Dirty; Item* Older; Item* Newer; void ResetForReuse();
// void ReadFromBuffer(std::uint8_t* image) (for Fill).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvax {

template <class Item>
class TItemCache {
 public:
  using Factory = std::function<Item*()>;

  TItemCache(Factory factory, std::size_t poolLimit, std::int32_t growth)
      : factory_(std::move(factory)), poolLimit_(poolLimit), growth_(growth) {}
  ~TItemCache() {
    for (Item* item : list_) delete item;
    for (Item* item : pool_) delete item;
  }
  TItemCache(const TItemCache&) = delete;
  TItemCache& operator=(const TItemCache&) = delete;

  std::int32_t Limit() const { return limit_; }
  void SetLimit(std::int32_t limit) { limit_ = std::max<std::int32_t>(limit, 0); }
  std::size_t Count() const { return list_.size(); }
  const std::vector<Item*>& Items() const { return list_; }
  std::size_t PoolCount() const { return pool_.size(); }
  Item* Head() const { return head_; }
  Item* Tail() const { return tail_; }

  // The cached item of that number, moved to the head of the chain; the four
  // most recent items are looked at before the binary search.
  Item* Find(std::int32_t number) {
    Item* item = head_;
    for (int i = 0; i < 4 && item; ++i, item = item->Older) {
      if (item->Number == number) {
        MoveToHead(item);
        return item;
      }
    }
    const std::size_t at = LowerBound(number);
    if (at < list_.size() && list_[at]->Number == number) {
      MoveToHead(list_[at]);
      return list_[at];
    }
    return nullptr;
  }
  // Lookup without touching the chain.
  Item* Peek(std::int32_t number) const {
    const std::size_t at = LowerBound(number);
    return at < list_.size() && list_[at]->Number == number ? list_[at] : nullptr;
  }

  // A slot for a new number, at the head of the chain and not yet in the
  // sorted list (Insert or Append puts it there).  When the list is full a
  // clean unpinned victim is reused (searched from the tail); when none is
  // found flush() runs (when allowed) and the search is repeated; when there
  // is still none the limit grows.  lost() is called when a victim is not in
  // the sorted list (it must raise).
  Item* TakeSlot(std::int32_t number, bool mayFlush, const std::function<void()>& flush,
                 const std::function<void()>& lost) {
    if (static_cast<std::int64_t>(list_.size()) < limit_) return NewAtHead(number);
    Item* victim = FindVictim();
    if (!victim && mayFlush) {
      flush();
      victim = FindVictim();
    }
    if (!victim) {
      limit_ += growth_;
      return NewAtHead(number);
    }
    RemoveFromList(victim, lost);
    MoveToHead(victim);
    victim->ResetForReuse();
    victim->Number = number;
    return victim;
  }
  // Puts a slot from TakeSlot at its sorted position / at the end (its number
  // is above every cached one).
  void Insert(Item* item) {
    list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(LowerBound(item->Number)), item);
  }
  void Append(Item* item) {
    if (!list_.empty() && list_.back()->Number >= item->Number) {
      Insert(item);
      return;
    }
    list_.push_back(item);
  }

  // The item of that number after a read of its stored image: a new one
  // (takeSlot(number), then put in the list) or a cached one that is neither
  // pinned nor dirty takes the image; a pinned or dirty one keeps what it
  // holds.
  template <class TakeSlotFn>
  Item* Fill(std::int32_t number, std::uint8_t* image, TakeSlotFn takeSlot) {
    Item* item = Peek(number);
    if (!item) {
      item = takeSlot(number);
      Insert(item);
      item->ReadFromBuffer(image);
    } else if (item->UseCount == 0 && !item->Dirty) {
      item->ReadFromBuffer(image);
    }
    return item;
  }

  // The first item from the tail that is neither dirty nor pinned.
  Item* FindVictim() const {
    for (Item* item = tail_; item; item = item->Newer)
      if (!item->Dirty && item->UseCount == 0) return item;
    return nullptr;
  }
  // Takes a victim out of the cache into the pool.
  void Evict(Item* item, const std::function<void()>& lost) {
    RemoveFromList(item, lost);
    Unlink(item);
    Recycle(item);
  }

  // Writes every dirty unpinned item for which skip() is false, in runs of
  // consecutive numbers of at most maxRun items (the list is sorted, so a
  // run is a stretch of it); writeRun() gets each run.  False when there was
  // nothing to write.
  bool FlushDirty(std::size_t maxRun, const std::function<bool(const Item*)>& skip,
                  const std::function<void(const std::vector<Item*>&)>& writeRun) {
    std::vector<Item*> collected;
    for (Item* item : list_) {
      if (!item->Dirty || item->UseCount != 0) continue;
      if (skip(item)) continue;
      collected.push_back(item);
    }
    if (collected.empty()) return false;
    std::vector<Item*> run;
    for (Item* item : collected) {
      if (!run.empty() && (item->Number != run.back()->Number + 1 || run.size() >= maxRun)) {
        writeRun(run);
        run.clear();
      }
      run.push_back(item);
    }
    if (!run.empty()) writeRun(run);
    return true;
  }

  // Evicts victims (flushing once more whenever none is found) until the
  // count is within the limit or nothing more can go; in the latter case the
  // limit becomes what is left.  A cache already within its limit keeps it
  // (an emptied cache trimmed to its count could hold no read window).
  void Trim(const std::function<void()>& flush, const std::function<void()>& lost) {
    while (static_cast<std::int64_t>(list_.size()) > limit_) {
      Item* victim = FindVictim();
      if (!victim) {
        flush();
        victim = FindVictim();
      }
      if (!victim) break;
      Evict(victim, lost);
    }
    if (static_cast<std::int64_t>(list_.size()) > limit_) SetLimit(static_cast<std::int32_t>(list_.size()));
  }

  // Every cached item back to the pool, nothing written.
  void Clear() {
    for (Item* item : list_) {
      item->Older = item->Newer = nullptr;
      Recycle(item);
    }
    list_.clear();
    head_ = tail_ = nullptr;
  }

  // An item from the pool (reset, unpinned) or a new one; it is in neither
  // the list nor the chain.
  Item* Pop() {
    Item* item;
    if (!pool_.empty()) {
      item = pool_.back();
      pool_.pop_back();
    } else {
      item = factory_();
    }
    item->ResetForReuse();
    item->UseCount = 0;
    item->Older = item->Newer = nullptr;
    return item;
  }
  // Keeps the item when the pool has room, else frees it; clears the
  // caller's reference.
  void Push(Item*& item) {
    if (!item) return;
    Recycle(item);
    item = nullptr;
  }

 private:
  std::size_t LowerBound(std::int32_t number) const {
    return static_cast<std::size_t>(
        std::lower_bound(list_.begin(), list_.end(), number,
                         [](const Item* a, std::int32_t n) { return a->Number < n; }) -
        list_.begin());
  }
  Item* NewAtHead(std::int32_t number) {
    Item* item = Pop();
    item->Number = number;
    LinkAtHead(item);
    return item;
  }
  void RemoveFromList(Item* item, const std::function<void()>& lost) {
    const std::size_t at = LowerBound(item->Number);
    if (at >= list_.size() || list_[at] != item) lost();
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  void LinkAtHead(Item* item) {
    item->Newer = nullptr;
    item->Older = head_;
    if (head_) head_->Newer = item;
    head_ = item;
    if (!tail_) tail_ = item;
  }
  void Unlink(Item* item) {
    if (item->Newer) item->Newer->Older = item->Older;
    else if (head_ == item) head_ = item->Older;
    if (item->Older) item->Older->Newer = item->Newer;
    else if (tail_ == item) tail_ = item->Newer;
    item->Older = item->Newer = nullptr;
  }
  void MoveToHead(Item* item) {
    if (head_ == item) return;
    Unlink(item);
    LinkAtHead(item);
  }
  void Recycle(Item* item) {
    if (pool_.size() < poolLimit_) {
      item->UseCount = 0;
      item->Older = item->Newer = nullptr;
      pool_.push_back(item);
    } else {
      delete item;
    }
  }

  Factory factory_;
  std::size_t poolLimit_;
  std::int32_t growth_;
  std::int32_t limit_ = 0;
  std::vector<Item*> list_;
  std::vector<Item*> pool_;
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

}  // namespace korvax
