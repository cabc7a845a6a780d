// Memory for large buffers, mapped in whole transparent huge pages (2 MB,
// aligned) with the advice to back them by huge pages: filling such a buffer
// takes one page fault per huge page instead of one per 4 KB page, which is
// most of what a fresh process pays to build a large file in memory.  The
// advice is only advice: without huge pages the memory works the same.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

namespace jet {

constexpr size_t kHugePage = size_t(2) << 20;

// Zeroed memory of at least `bytes` (rounded up to whole huge pages),
// aligned to a huge page; raises std::bad_alloc.
void* MapHugePages(size_t bytes);
// The same, except that a single huge page kept from before comes back with
// what it held: `zeroed` tells whether the memory is zeros (fresh mappings
// are).  For callers that clear the parts they use when they use them.
void* TakeHugePages(size_t bytes, bool& zeroed);
// Releases what MapHugePages(bytes) returned.  Single huge pages are kept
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

// Makes room in `v` for `more` elements: past the huge-page size the
// capacity grows to whole huge pages, which the allocator maps anyway.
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
