// The item cache shared by the data file (records) and the blob file
// (blocks): an index of the items by number whose size is the cache limit,
// a recently-used chain (head most recent, tail least recent), pins (use
// counts), dirty flags and a pool of spare item objects.
//
// A flush does not look at every cached item: the cache keeps a watch list
// of the items it has handed out (lookups, new slots, fills, insertions), and
// an item leaves the list only once a flush has found it clean and unpinned
// and it has not been handed out again since the flush before.  An item gets
// dirty only through a pointer the cache handed out, so every dirty item is
// on the list and a flush costs what was touched, not the cache's size.
// Items reached by walking the chain from Head()/Tail() are not watched:
// such walks must not make items dirty.  Nor are the items a block read puts
// into the cache without handing them out (Fill with handOut false, after
// TakeSlot and before Insert with watch false): a later lookup watches them.
//
// Item must provide: std::int32_t Number (never INT32_MIN, which marks an
// empty slot of the index); std::uint16_t UseCount;
// std::uint8_t Dirty; Item* Older; Item* Newer; std::size_t WatchSlot
// (0, kept by the cache); void ResetForReuse();
// void ReadFromBuffer(std::uint8_t* image) (for Fill).  Items come from the
// factory and go to the disposer (delete when none is given).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace korvax {

// Memory blocks that caches of closed files gave back, kept by byte size for
// the next cache of the process, so that a file opened again (every query
// opens its tables anew) does not touch fresh memory.  At most kLimitBytes
// are kept and no block above kLargestBlock; the rest is freed.  Under
// AddressSanitizer nothing is kept, so that a use after free is still caught.
class TSpareMemory {
 public:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kEnabled = false;
#else
  static constexpr bool kEnabled = true;
#endif
#else
  static constexpr bool kEnabled = true;
#endif
  static constexpr std::size_t kLimitBytes = std::size_t{64} << 20;
  static constexpr std::size_t kLargestBlock = std::size_t{16} << 20;

  // A kept block of exactly bytes, or null.
  static void* Take(std::size_t bytes) {
    if (!kEnabled) return nullptr;
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto it = s.Blocks.find(bytes);
    if (it == s.Blocks.end() || it->second.empty()) return nullptr;
    void* block = it->second.back();
    it->second.pop_back();
    s.Held -= bytes;
    return block;
  }
  // A block of bytes (from Take or ::operator new) or a new one.
  static void* Allocate(std::size_t bytes) {
    if (void* block = Take(bytes)) return block;
    return ::operator new(bytes);
  }
  // Keeps the block when there is room, else frees it.
  static void Free(void* block, std::size_t bytes) {
    if (!block) return;
    if (kEnabled && bytes <= kLargestBlock) {
      State& s = Get();
      std::lock_guard<std::mutex> lock(s.Mutex);
      if (s.Held + bytes <= kLimitBytes) {
        s.Blocks[bytes].push_back(block);
        s.Held += bytes;
        return;
      }
    }
    ::operator delete(block);
  }
  static std::size_t HeldBytes() {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    return s.Held;
  }
  // How many blocks of that size are kept.
  static std::size_t HeldCount(std::size_t bytes) {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    auto it = s.Blocks.find(bytes);
    return it == s.Blocks.end() ? 0 : it->second.size();
  }
  // Frees every kept block.
  static void FreeHeld() {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    for (auto& [bytes, blocks] : s.Blocks)
      for (void* block : blocks) ::operator delete(block);
    s.Blocks.clear();
    s.Held = 0;
  }

 private:
  struct State {
    std::mutex Mutex;
    std::map<std::size_t, std::vector<void*>> Blocks;
    std::size_t Held = 0;
  };
  // Never destroyed: caches destroyed at exit still give their blocks back.
  static State& Get() {
    static State* state = new State;
    return *state;
  }
};

// Allocator of the caches' arrays through TSpareMemory.
template <class T>
struct TSpareAllocator {
  using value_type = T;
  TSpareAllocator() = default;
  template <class U>
  TSpareAllocator(const TSpareAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(TSpareMemory::Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { TSpareMemory::Free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TSpareAllocator<U>&) const noexcept {
    return true;
  }
};

template <class Item>
class TItemCache {
 public:
  using Factory = std::function<Item*()>;
  using Disposer = std::function<void(Item*)>;

  TItemCache(Factory factory, std::size_t poolLimit, std::int32_t growth, Disposer disposer = {})
      : factory_(std::move(factory)),
        disposer_(std::move(disposer)),
        poolLimit_(poolLimit),
        growth_(growth) {}
  ~TItemCache() {
    for (Item* item = head_; item;) {
      Item* older = item->Older;
      Dispose(item);
      item = older;
    }
    for (Item* item : pool_) Dispose(item);
  }
  TItemCache(const TItemCache&) = delete;
  TItemCache& operator=(const TItemCache&) = delete;

  std::int32_t Limit() const { return limit_; }
  void SetLimit(std::int32_t limit) { limit_ = std::max<std::int32_t>(limit, 0); }
  std::size_t Count() const { return count_; }
  std::size_t PoolCount() const { return pool_.size(); }
  Item* Head() const { return head_; }
  Item* Tail() const { return tail_; }

  // The cached item of that number, moved to the head of the chain.
  Item* Find(std::int32_t number) {
    Item* item = Peek(number);
    if (item) MoveToHead(item);
    return item;
  }
  // The cached item of that number for a caller that only copies from it
  // at once and keeps no pointer (so it cannot make it dirty): not watched,
  // so that a scan over a table the cache holds whole leaves the watch list
  // as it was and the next flush does not look at every record it went
  // over.  It becomes the most recent once the cache is full, where the
  // chain's order chooses what goes next; before that nothing is evicted,
  // and a scan's moves along the chain (each touching two other items)
  // would cost more than its copies.
  const Item* FindForCopy(std::int32_t number) {
    Item* item = Lookup(number);
    if (item && static_cast<std::int64_t>(count_) >= limit_) MoveToHead(item);
    return item;
  }
  // Lookup without touching the chain.
  Item* Peek(std::int32_t number) const {
    Item* item = Lookup(number);
    if (item) Watch(item);
    return item;
  }

  // A slot for a new number, at the head of the chain and not yet in the
  // cache's index (Insert or Append puts it there).  When the cache is full
  // a clean unpinned victim is reused (searched from the tail); when none is
  // found flush() runs (when allowed) and the search is repeated; when there
  // is still none the limit grows.  lost() is called when a victim is not in
  // the index (it must raise).  Without watch the slot is not watched: it is
  // for an item that is not handed out (see Fill).
  Item* TakeSlot(std::int32_t number, bool mayFlush, const std::function<void()>& flush,
                 const std::function<void()>& lost, bool watch = true) {
    if (static_cast<std::int64_t>(count_) < limit_) return NewAtHead(number, watch);
    Item* victim = FindVictim();
    if (!victim && mayFlush) {
      flush();
      victim = FindVictim();
    }
    if (!victim) {
      limit_ += growth_;
      return NewAtHead(number, watch);
    }
    RemoveFromList(victim, lost);
    MoveToHead(victim);
    victim->ResetForReuse();
    victim->Number = number;
    if (watch) Watch(victim);
    return victim;
  }
  // Puts a slot from TakeSlot into the index; an item already cached under
  // the same number is shadowed by it (and reported lost when evicted).
  // Without watch the item is not watched (see Fill).
  void Insert(Item* item, bool watch = true) {
    if ((count_ + 1) * 2 > keys_.size()) Grow((count_ + 1) * 4);
    const std::int32_t number = item->Number;
    std::size_t i = Home(number);
    // Numbers put in one after another (appends, block reads) reach the
    // next group soon: its slots, elsewhere in the index, are fetched ahead
    // at the start of a group.
    if ((number & ((1 << kGroupBits) - 1)) == 0 && number <= INT32_MAX - (1 << kGroupBits)) {
      const std::size_t next = Home(number + (1 << kGroupBits));
      __builtin_prefetch(&keys_[next], 1);
      __builtin_prefetch(&items_[next], 1);
    }
    while (keys_[i] != kEmpty && keys_[i] != number) i = (i + 1) & mask_;
    keys_[i] = number;
    items_[i] = item;
    ++count_;
    highest_ = std::max(highest_, number);
    if (watch) Watch(item);
  }
  // No item above this number is cached (it is the highest put into the
  // index since the last Clear, INT32_MIN when none was).
  std::int32_t HighestNumber() const { return highest_; }
  void Append(Item* item) { Insert(item); }
  // Room for count items in the index and the watch list without growing
  // either while the cache fills up to count (at most the limit).
  void Reserve(std::size_t count) {
    count = std::min(count, static_cast<std::size_t>(limit_));
    if ((count + 1) * 2 > keys_.size()) Grow((count + 1) * 2);
    if (watch_.capacity() < count) watch_.reserve(count);
  }

  // The item of that number after a read of its stored image: a new one
  // (takeSlot(number), then put in the index) or a cached one that is
  // neither pinned nor dirty takes the image; a pinned or dirty one keeps
  // what it holds.  With handOut false the caller keeps no pointer to the
  // item (the rest of a block read around the record asked for): it is not
  // watched, and takeSlot must take its slot unwatched too.
  template <class TakeSlotFn>
  Item* Fill(std::int32_t number, std::uint8_t* image, TakeSlotFn takeSlot, bool handOut = true) {
    Item* item = handOut ? Peek(number) : Lookup(number);
    if (!item) {
      item = takeSlot(number);
      Insert(item, handOut);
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

  // Writes every dirty unpinned item for which skip() is false, in ascending
  // number order and in runs of consecutive numbers of at most maxRun items;
  // writeRun() gets each run.  False when there was nothing to write.
  // Only the watched items are looked at; of those, only the ones in the
  // index (not shadowed, not taken out) are written.
  template <class Skip, class WriteRun>
  bool FlushDirty(std::size_t maxRun, Skip&& skip, WriteRun&& writeRun) {
    lastFlushExamined_ = watch_.size();
    // The items to write with their numbers beside them, so that ordering
    // them and cutting the runs reads no item again (a commit after a large
    // append has as many as it appended).  The lists keep their memory for
    // the next flush.
    std::vector<Collected, TSpareAllocator<Collected>>& collected = flushCollected_;
    collected.clear();
    bool sorted = true;
    for (const Watched& w : watch_) {
      Item* item = w.item;
      if (!item->Dirty || item->UseCount != 0) continue;
      const std::int32_t number = item->Number;
      if (Lookup(number) != item) continue;
      if (skip(static_cast<const Item*>(item))) continue;
      // Items watched as a walk in number order changed them are in order
      // already.
      if (!collected.empty() && number < collected.back().number) sorted = false;
      collected.push_back({number, item});
    }
    if (collected.empty()) {
      ForgetSettled();
      return false;
    }
    if (!sorted)
      std::sort(collected.begin(), collected.end(),
                [](const Collected& a, const Collected& b) { return a.number < b.number; });
    std::vector<Item*>& run = flushRun_;
    run.clear();
    std::int32_t runLast = 0;
    for (const Collected& c : collected) {
      if (!run.empty() && (c.number != runLast + 1 || run.size() >= maxRun)) {
        writeRun(static_cast<const std::vector<Item*>&>(run));
        run.clear();
      }
      run.push_back(c.item);
      runLast = c.number;
    }
    if (!run.empty()) writeRun(static_cast<const std::vector<Item*>&>(run));
    run.clear();
    collected.clear();
    ForgetSettled();
    return true;
  }

  // How many items the last FlushDirty looked at (for tests).
  std::size_t LastFlushExamined() const { return lastFlushExamined_; }
  // How many items are watched now (for tests).
  std::size_t WatchedCount() const { return watch_.size(); }

  // Evicts victims (flushing once more whenever none is found) until the
  // count is within the limit or nothing more can go; in the latter case the
  // limit becomes what is left.  A cache already within its limit keeps it
  // (an emptied cache trimmed to its count could hold no read window).
  void Trim(const std::function<void()>& flush, const std::function<void()>& lost) {
    while (static_cast<std::int64_t>(count_) > limit_) {
      Item* victim = FindVictim();
      if (!victim) {
        flush();
        victim = FindVictim();
      }
      if (!victim) break;
      Evict(victim, lost);
    }
    if (static_cast<std::int64_t>(count_) > limit_) SetLimit(static_cast<std::int32_t>(count_));
  }

  // Every cached item back to the pool, nothing written.
  void Clear() {
    for (const Watched& w : watch_) w.item->WatchSlot = 0;
    watch_.clear();
    // An index far larger than what it holds (a lookup in a table that a
    // scan had brought in) empties the slots of the chain's items only; the
    // slots are found before any is emptied, since emptying one would cut
    // the probe runs of the others.  When they do not account for every
    // indexed item the whole table is swept.
    bool swept = count_ == 0;  // an empty index holds no key
    if (!swept && count_ * 8 < keys_.size()) {
      usedSlots_.clear();
      for (Item* item = head_; item; item = item->Older) {
        const std::size_t i = SlotOf(item);
        if (i != kNoSlot) usedSlots_.push_back(i);
      }
      if (usedSlots_.size() == count_) {
        for (std::size_t i : usedSlots_) {
          keys_[i] = kEmpty;
          items_[i] = nullptr;
        }
        swept = true;
      }
      usedSlots_.clear();
    }
    if (!swept) {
      std::fill(keys_.begin(), keys_.end(), kEmpty);
      std::fill(items_.begin(), items_.end(), nullptr);
    }
    for (Item* item = head_; item;) {
      Item* older = item->Older;
      item->Older = item->Newer = nullptr;
      Recycle(item);
      item = older;
    }
    count_ = 0;
    highest_ = INT32_MIN;
    head_ = tail_ = nullptr;
  }

  // An item from the pool (reset, unpinned) or a new one; it is in neither
  // the index nor the chain.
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
  struct Watched {
    Item* item;
    std::uint64_t epoch;  // the flush count when last handed out
  };
  void Watch(Item* item) const {
    if (item->WatchSlot == 0) {
      watch_.push_back({item, epoch_});
      item->WatchSlot = watch_.size();
    } else {
      watch_[item->WatchSlot - 1].epoch = epoch_;
    }
  }
  void Unwatch(Item* item) {
    if (item->WatchSlot == 0) return;
    const std::size_t at = item->WatchSlot - 1;
    if (at + 1 != watch_.size()) {
      watch_[at] = watch_.back();
      watch_[at].item->WatchSlot = at + 1;
    }
    watch_.pop_back();
    item->WatchSlot = 0;
  }
  // After a flush: drops the watched items that are clean, unpinned and were
  // not handed out since the flush before this one (a caller may still hold
  // an item it got just before this flush).
  void ForgetSettled() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < watch_.size(); ++i) {
      const Watched w = watch_[i];
      if (!w.item->Dirty && w.item->UseCount == 0 && w.epoch != epoch_) {
        w.item->WatchSlot = 0;
        continue;
      }
      watch_[kept] = w;
      w.item->WatchSlot = ++kept;
    }
    watch_.resize(kept);
    ++epoch_;
  }
  Item* Lookup(std::int32_t number) const {
    if (count_ == 0) return nullptr;
    for (std::size_t i = Home(number);; i = (i + 1) & mask_) {
      const std::int32_t key = keys_[i];
      if (key == number) return items_[i];
      if (key == kEmpty) return nullptr;
    }
  }
  // The index is an open-addressing hash table keyed by the items' numbers
  // (linear probing, removal by backward shift, at most half full), so that
  // lookups, insertions and evictions take constant time.  The numbers lie
  // in an array of their own beside the item pointers: a probe reads only
  // numbers (sixteen to a cache line) and never touches an item.
  // Sixteen consecutive numbers share one aligned group of sixteen slots
  // (four cache lines), so that a block read or a scan in number order probes
  // memory it has just touched; the groups themselves are scattered by a
  // multiplicative hash, which also spreads strided numbers.
  static constexpr unsigned kGroupBits = 4;
  std::size_t Home(std::int32_t number) const {
    const std::uint32_t n = static_cast<std::uint32_t>(number);
    const std::uint64_t h = static_cast<std::uint64_t>(n >> kGroupBits) * 0x9E3779B97F4A7C15ull;
    return (static_cast<std::size_t>(h >> shift_) << kGroupBits) |
           (n & ((1u << kGroupBits) - 1));
  }
  // Rebuilds the index with at least slots slots.
  void Grow(std::size_t slots) {
    auto oldKeys = std::move(keys_);
    auto oldItems = std::move(items_);
    // At least two groups, so that the group index has a bit to take.
    std::size_t capacity = std::size_t{2} << kGroupBits;
    while (capacity < slots) capacity *= 2;
    keys_.assign(capacity, kEmpty);
    items_.assign(capacity, nullptr);
    mask_ = capacity - 1;
    // The group index takes the capacity's bits above the group's own.
    shift_ = 64 + kGroupBits;
    for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (std::size_t o = 0; o < oldKeys.size(); ++o) {
      if (oldKeys[o] == kEmpty) continue;
      std::size_t i = Home(oldKeys[o]);
      while (keys_[i] != kEmpty) i = (i + 1) & mask_;
      keys_[i] = oldKeys[o];
      items_[i] = oldItems[o];
    }
  }
  void EraseSlot(std::size_t i) {
    for (std::size_t j = (i + 1) & mask_; keys_[j] != kEmpty; j = (j + 1) & mask_) {
      const std::size_t k = Home(keys_[j]);
      // Move the entry at j back to the hole at i unless its home lies in
      // the cyclic range (i, j].
      const bool homeBetween = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!homeBetween) {
        keys_[i] = keys_[j];
        items_[i] = items_[j];
        i = j;
      }
    }
    keys_[i] = kEmpty;
    items_[i] = nullptr;
  }
  Item* NewAtHead(std::int32_t number, bool watch) {
    Item* item = Pop();
    item->Number = number;
    LinkAtHead(item);
    if (watch) Watch(item);
    return item;
  }
  // The index slot holding item, or kNoSlot when the item is not indexed.
  std::size_t SlotOf(const Item* item) const {
    if (count_ == 0) return kNoSlot;
    const std::int32_t number = item->Number;
    std::size_t i = Home(number);
    while (keys_[i] != kEmpty && keys_[i] != number) i = (i + 1) & mask_;
    return keys_[i] == number && items_[i] == item ? i : kNoSlot;
  }
  void RemoveFromList(Item* item, const std::function<void()>& lost) {
    const std::size_t i = SlotOf(item);
    if (i == kNoSlot) {
      lost();
      return;
    }
    EraseSlot(i);
    --count_;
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
    Unwatch(item);
    if (pool_.size() < poolLimit_) {
      item->UseCount = 0;
      item->Older = item->Newer = nullptr;
      pool_.push_back(item);
    } else {
      Dispose(item);
    }
  }
  void Dispose(Item* item) {
    if (disposer_) disposer_(item);
    else delete item;
  }

  static constexpr std::int32_t kEmpty = INT32_MIN;
  static constexpr std::size_t kNoSlot = SIZE_MAX;

  Factory factory_;
  Disposer disposer_;
  std::size_t poolLimit_;
  std::int32_t growth_;
  std::int32_t limit_ = 0;
  std::vector<std::int32_t, TSpareAllocator<std::int32_t>> keys_;  // kEmpty: the slot is free
  std::vector<Item*, TSpareAllocator<Item*>> items_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t count_ = 0;  // items put into the index
  std::int32_t highest_ = INT32_MIN;
  std::vector<std::size_t> usedSlots_;  // Clear's list, kept for its capacity
  std::vector<Item*> pool_;
  mutable std::vector<Watched, TSpareAllocator<Watched>> watch_;  // items that may be dirty
  struct Collected {
    std::int32_t number;
    Item* item;
  };
  std::vector<Collected, TSpareAllocator<Collected>> flushCollected_;  // FlushDirty's lists
  std::vector<Item*> flushRun_;
  mutable std::uint64_t epoch_ = 0;     // flushes so far
  std::size_t lastFlushExamined_ = 0;
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

}  // namespace korvax
