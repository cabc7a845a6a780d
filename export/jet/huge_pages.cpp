#include "jet/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace jet {
namespace {

size_t Rounded(size_t bytes) { return (std::max<size_t>(bytes, 1) + kHugePage - 1) / kHugePage * kHugePage; }

// Single blocks given back are kept for reuse, up to this many: memory
// returned to the system comes back slowly (on some hosts it is given up by
// the machine itself and faulted in again), memory reused comes back at
// memset speed.
constexpr size_t kKeptPages = 128;

struct Kept {
  std::mutex mutex;
  std::vector<void*> pages;
};

Kept& KeptPages() {
  static Kept* kept = new Kept;  // never destroyed: pages may be given back during exit
  return *kept;
}

// A kept block, or a fresh mapping (with `populate`, faulted in whole).
void* Take(size_t bytes, bool& zeroed, bool populate) {
  if (bytes > size_t(-1) / 2) throw std::bad_alloc();
  const size_t size = Rounded(bytes);
  if (size == kHugePage) {
    void* p = nullptr;
    {
      Kept& kept = KeptPages();
      std::lock_guard<std::mutex> lock(kept.mutex);
      if (!kept.pages.empty()) {
        p = kept.pages.back();
        kept.pages.pop_back();
      }
    }
    if (p) {
      zeroed = false;
      return p;
    }
  }
  zeroed = true;
  // One block more than needed, so that an aligned run fits inside;
  // the unaligned ends are given back.
  const size_t mapped_size = size + kHugePage;
  void* m = ::mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  uint8_t* mapped = static_cast<uint8_t*>(m);
  uint8_t* data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mapped) + kHugePage - 1) &
                                             ~uintptr_t(kHugePage - 1));
  const size_t head = size_t(data - mapped), tail = mapped_size - head - size;
  if (head) ::munmap(mapped, head);
  if (tail) ::munmap(data + size, tail);
  // Huge pages where the system has them to give (see huge_pages.h).
  // Faulted in now in one call where asked and where the kernel can;
  // otherwise the pages fault in as they are first written, which gives the
  // same memory.
  ::madvise(data, size, MADV_HUGEPAGE);
  if (populate) ::madvise(data, size, MADV_POPULATE_WRITE);
  return data;
}

}  // namespace

void* MapHugePages(size_t bytes) {
  bool zeroed = false;
  void* p = Take(bytes, zeroed, false);
  if (!zeroed) std::memset(p, 0, Rounded(bytes));
  return p;
}

void* TakeHugePages(size_t bytes, bool& zeroed) { return Take(bytes, zeroed, true); }

void UnmapHugePages(void* p, size_t bytes) noexcept {
  if (!p) return;
  const size_t size = Rounded(bytes);
  if (size == kHugePage) {
    try {
      Kept& kept = KeptPages();
      std::lock_guard<std::mutex> lock(kept.mutex);
      if (kept.pages.size() < kKeptPages) {
        kept.pages.push_back(p);
        return;
      }
    } catch (...) {
      // No room to keep it: given back below.
    }
  }
  ::munmap(p, size);
}

}  // namespace jet
