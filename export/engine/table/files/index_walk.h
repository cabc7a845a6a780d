// Steps of a walk over an index's B-tree pages shared by the cursor's
// navigation and its key range scans.
#pragma once

#include <cstdint>

#include "engine/errors/engine_error.h"
#include "engine/table/files/index_file.h"

namespace korvax::index_walk {

enum class LeafStep { Moved, NoMore, Retry };

// Pins page n (false: the cursor re-synchronised, start again).
inline bool FetchPage(TIndexFile& f, TIndexCursor& c, std::uint32_t n, TPage*& page) {
  page = nullptr;
  return f.GetPage(c, n, page, false);
}

inline void Unpin(TIndexFile& f, TPage*& page) noexcept {
  if (page) f.ReleasePage(page);
  page = nullptr;
}

// Moves from the leaf page holds to its right (left) sibling: the page is
// released first.  hops counts the leaves walked against limit; a sibling
// that does not link back is a corruption error.
inline LeafStep StepToSibling(TIndexFile& f, TIndexCursor& c, TPage*& page, bool forward, int& hops,
                              int limit) {
  const std::uint32_t next = forward ? page->NextPage : page->PriorPage;
  if (next == 0) return LeafStep::NoMore;
  if (next == page->PageNumber || ++hops > limit) {
    Unpin(f, page);
    f.RaiseError(KORVAX_INDEXCORRUPT);
  }
  const std::uint32_t from = page->PageNumber;
  Unpin(f, page);
  if (!FetchPage(f, c, next, page)) return LeafStep::Retry;
  // Siblings name each other; a link that is not returned is a damaged
  // chain (a ring would otherwise be walked round and round).
  if (!page || !page->IsLeaf() || page->DecodedCount() == 0 ||
      (forward ? page->PriorPage : page->NextPage) != from) {
    Unpin(f, page);
    f.RaiseError(KORVAX_INDEXCORRUPT);
  }
  return LeafStep::Moved;
}

// From entry pos of the pinned leaf page, adds the records of every key from
// low to high (keys of length ks in c's order) to bitmap, walking right
// along the leaves; the page is released at the end.  True when the walk
// must start again (the cursor re-synchronised on the way).
inline bool AddKeyRangeToBitmap(TIndexFile& f, TIndexCursor& c, TPage*& page, int pos,
                                const std::uint8_t* low, const std::uint8_t* high, std::uint16_t ks,
                                int limit, TRecordsBitmap& bitmap) {
  bool restart = false;
  int hops = 0;
  try {
    if (c.CompareKeys(page->GetEntryKey(pos), low, ks) < 0) {
      const LeafStep s = StepToSibling(f, c, page, true, hops, limit);
      if (s != LeafStep::Moved) {
        Unpin(f, page);
        return s == LeafStep::Retry;
      }
      pos = 1;
      if (c.CompareKeys(page->GetEntryKey(pos), low, ks) < 0) {
        Unpin(f, page);
        return false;
      }
    }
    if (c.CompareKeys(page->GetEntryKey(pos), high, ks) > 0) {
      Unpin(f, page);
      return false;
    }
    while (page->AddRecordsToBitmap(c, high, pos, bitmap)) {
      const LeafStep s = StepToSibling(f, c, page, true, hops, limit);
      if (s != LeafStep::Moved) {
        restart = s == LeafStep::Retry;
        break;
      }
      pos = 1;
    }
  } catch (...) {
    Unpin(f, page);
    throw;
  }
  Unpin(f, page);
  return restart;
}

}  // namespace korvax::index_walk
