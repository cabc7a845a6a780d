#include "jet/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace jet {
namespace {

size_t Rounded(size_t bytes) { return (std::max<size_t>(bytes, 1) + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* MapHugePages(size_t bytes) {
  if (bytes > size_t(-1) / 2) throw std::bad_alloc();
  const size_t size = Rounded(bytes);
  // One huge page more than needed, so that an aligned run fits inside;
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
  ::madvise(data, size, MADV_HUGEPAGE);
  return data;
}

void UnmapHugePages(void* p, size_t bytes) noexcept {
  if (p) ::munmap(p, Rounded(bytes));
}

}  // namespace jet
