// Memory for large buffers, mapped in whole blocks of 2 MB (the size of a
// huge page, aligned to one), which are kept and handed out again when
// given back.  The blocks are asked for as transparent huge pages: where
// the machine is virtual and its page tables are shadowed by the host, the
// first touch of every small page of a fresh mapping traps into the host,
// also after the kernel has faulted it in, so that a fresh process filling
// 28 MB of small pages paid 0.07-0.2 s for it where one of huge pages pays
// a few milliseconds (a trap per 2 MB).  Where no huge page is to be had the
// kernel hands out small pages, with the same contents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace jet {

constexpr size_t kHugePage = size_t(2) << 20;

// Zeroed memory of at least `bytes` (rounded up to whole 2 MB blocks),
// aligned to a block; raises std::bad_alloc.
void* MapHugePages(size_t bytes);
// The same, except that a single block kept from before comes back with
// what it held: `zeroed` tells whether the memory is zeros (fresh mappings
// are).  For callers that clear the parts they use when they use them, and
// use all of it: a fresh mapping comes with every page faulted in, in one
// call rather than one fault per 4 KB page.
void* TakeHugePages(size_t bytes, bool& zeroed);
// Releases what MapHugePages(bytes) returned.  Single blocks are kept
// (a bounded number, for the whole process) and handed out again.
void UnmapHugePages(void* p, size_t bytes) noexcept;

// An allocator for std::vector buffers that grow large: small buffers come
// from operator new, those of kHugeFrom bytes or more from MapHugePages.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr size_t kHugeFrom = size_t(512) << 10;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes >= kHugeFrom) return static_cast<T*>(MapHugePages(bytes));
    return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= kHugeFrom)
      UnmapHugePages(p, bytes);
    else
      ::operator delete(p, std::align_val_t(alignof(T)));
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// Makes room in `v` for `more` elements: past the allocator's threshold the
// capacity grows to whole blocks, which the allocator maps anyway.
template <typename T>
void ReserveMore(std::vector<T, HugePageAllocator<T>>& v, size_t more) {
  const size_t need = v.size() + more;
  if (need <= v.capacity()) return;
  size_t cap = std::max(need, 2 * v.capacity());
  if (cap * sizeof(T) >= HugePageAllocator<T>::kHugeFrom)
    cap = (cap * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage / sizeof(T);
  v.reserve(cap);
}

}  // namespace jet
