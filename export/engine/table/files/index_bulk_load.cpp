#include "engine/table/files/index_bulk_load.h"

#include <cstring>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/table/files/index_file.h"

namespace korvax {

namespace {

// One level of the tree being built: its page being filled, and the plan of
// the level (entries, pages and how many go on each).
struct TLevel {
  TPage* page = nullptr;
  std::uint32_t keys = 0;      // keys below the page's entries
  std::uint32_t entries = 0;   // on the whole level
  std::uint32_t capacity = 0;  // of one page
  std::uint32_t pages = 0;
  std::uint32_t pageIndex = 0;  // of the page being filled
  std::uint32_t inPage = 0;

  // Pages are filled up to their capacity, except that the last two share
  // their entries evenly when the last would otherwise hold less than half,
  // so that every page but the root is at least half full.
  std::uint32_t PageSize(std::uint32_t i) const {
    if (pages == 1) return entries;
    const std::uint32_t last = entries - (pages - 1) * capacity;
    if (last >= capacity / 2) return i + 1 == pages ? last : capacity;
    const std::uint32_t shared = capacity + last;
    if (i + 2 == pages) return shared - shared / 2;
    if (i + 1 == pages) return shared / 2;
    return capacity;
  }
};

class TBulkLoader {
 public:
  TBulkLoader(TIndexFile& f, TIndexCursor& c, std::uint32_t count) : f_(f), c_(c), count_(count) {}
  TBulkLoader(const TBulkLoader&) = delete;
  TBulkLoader& operator=(const TBulkLoader&) = delete;
  ~TBulkLoader() {
    for (TLevel& l : levels_) f_.ReleasePage(l.page);
  }

  void Add(const std::uint8_t* key, std::uint32_t value) { Append(0, key, value, 1); }

  // Closes every level; the one of a single page is the root.
  void Finish() {
    for (std::size_t level = 0; level < levels_.size(); ++level) {
      TLevel& l = levels_[level];
      if (l.page == nullptr || l.inPage != l.PageSize(l.pageIndex) || l.pageIndex + 1 != l.pages)
        f_.RaiseError(KORVAX_INDEXCORRUPT);
      TPage* page = l.page;
      if (l.pages > 1) {
        l.page = nullptr;
        Push(level, page, l.keys);
        continue;
      }
      page->SetPageType(level == 0 ? ptRootLeaf : ptRootNode);
      f_.SetRootPage(c_.IndexNumber, page->PageNumber);
      f_.ReleasePage(page);
      l.page = nullptr;
      return;
    }
  }

 private:
  // Appends an entry to the page of its level, going on to the level's next
  // page when this one holds its share.
  void Append(std::size_t level, const std::uint8_t* key, std::uint32_t value, std::uint32_t keys) {
    if (level >= levels_.size()) {
      if (level > 0 && levels_[level - 1].pages < 2) f_.RaiseError(KORVAX_INDEXCORRUPT);
      levels_.resize(level + 1);
      TLevel& l = levels_[level];
      l.entries = level == 0 ? count_ : levels_[level - 1].pages;
      l.page = Start(level);
      l.capacity = static_cast<std::uint32_t>(l.page->GetCapacity());
      l.pages = (l.entries + l.capacity - 1) / l.capacity;
    }
    if (levels_[level].inPage == levels_[level].PageSize(levels_[level].pageIndex)) {
      TPage* full = levels_[level].page;
      levels_[level].page = nullptr;
      TPage* next = nullptr;
      try {
        next = Start(level);
      } catch (...) {
        f_.ReleasePage(full);
        throw;
      }
      TLevel& l = levels_[level];
      l.page = next;
      full->SetNextPage(next->PageNumber);
      next->SetPriorPage(full->PageNumber);
      const std::uint32_t below = l.keys;
      l.keys = 0;
      l.inPage = 0;
      ++l.pageIndex;
      Push(level, full, below);
    }
    TLevel& l = levels_[level];
    int pos = l.page->EntryCount;
    l.page->InsertEntryAt(key, pos);
    l.page->SetEntryValue(pos, value);
    l.page->SetEntryKeyCount(pos, keys);
    l.keys += keys;
    ++l.inPage;
  }

  TPage* Start(std::size_t level) {
    TPage* page = nullptr;
    f_.TakeFreePage(c_, page);
    page->SetPageType(level == 0 ? ptLeaf : ptNode);
    if (page->GetCapacity() < 2) {
      f_.ReleasePage(page);
      f_.RaiseError(KORVAX_INDEXCORRUPT);
    }
    return page;
  }

  // The entry of a finished page in the level above; the page is released.
  void Push(std::size_t level, TPage* page, std::uint32_t keys) {
    std::uint8_t first[kMaxIndexKeySize];
    std::memcpy(first, page->GetEntryKey(1), page->KeySize);
    const std::uint32_t number = page->PageNumber;
    f_.ReleasePage(page);
    Append(level + 1, first, number, keys);
  }

  TIndexFile& f_;
  TIndexCursor& c_;
  std::uint32_t count_;
  std::vector<TLevel> levels_;
};

}  // namespace

bool CanBulkLoadIndex(const TIndexFile& f, const TIndexCursor& c) {
  TIndexDescriptor d;
  f.GetIndexDef(c.IndexNumber, d);
  return f.GetRootPage(c.IndexNumber) == 0 && d.Compression == kcNone && d.KeySize > 0 &&
         d.KeySize <= kMaxIndexKeySize;
}

void BulkLoadIndex(TIndexFile& f, TIndexCursor& c, std::uint32_t count, TBulkKeySource source, void* user) {
  if (count == 0) return;
  TIndexDescriptor d;
  f.GetIndexDef(c.IndexNumber, d);
  TBulkLoader loader(f, c, count);
  std::vector<std::uint8_t> key(d.KeySize);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t value = 0;
    std::memset(key.data(), 0, key.size());
    source(user, i, key.data(), value);
    loader.Add(key.data(), value);
  }
  loader.Finish();
}

}  // namespace korvax
