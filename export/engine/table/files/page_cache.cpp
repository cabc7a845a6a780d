// The index file's page pool, its per-slot page caches, page allocation and
// the journal that undoes a failed tree change.
#include <algorithm>
#include <cstring>

#include "engine/table/files/index_file.h"
#include "engine/table/files/table_file_common.h"

namespace korvax {

namespace {
constexpr std::uint32_t kMaxIndexPageNumber = 2000000000u;
constexpr std::uint64_t kMaxIndexFileBytes = 4000000000ull;
constexpr int kPoolSpares = 4;
// Changed stretches of a run of pages closer than this are kept as one,
// with the unchanged bytes between them, for the journal: a piece of its
// own costs its header there.  The write in place joins stretches up to a
// page apart anyway, with the bytes between as they are given here (see
// TFileHandler::WriteBufferPartsAt), so that more of them only grow the
// journal: the bench's scattered DELETE of 10 % at 1,000,000 rows wrote
// 293 MB of journal with 2,048 here, 209 MB with 64.
constexpr std::int64_t kJoinGap = 64;

// Bytes compared in one step before the search narrows down: eight words
// folded into one test, so that the unchanged bulk of a page (a change of a
// few keys moves a part of it) costs a branch per block, not a call.
constexpr int kCompareBlock = 64;

std::uint64_t Word(const std::uint8_t* at) {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}

bool BlockEqual(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x = 0;
  for (int i = 0; i < kCompareBlock; i += 8) x |= Word(a + i) ^ Word(b + i);
  return x == 0;
}

// The first offset in [from, to) at which a and b differ; to when none.
int FirstDifference(const std::uint8_t* a, const std::uint8_t* b, int from, int to) {
  while (to - from >= kCompareBlock && BlockEqual(a + from, b + from)) from += kCompareBlock;
  while (to - from >= 8 && Word(a + from) == Word(b + from)) from += 8;
  while (from < to && a[from] == b[from]) ++from;
  return from;
}

// One past the last offset in [from, to) at which a and b differ; from when
// none.
int DifferenceEnd(const std::uint8_t* a, const std::uint8_t* b, int from, int to) {
  while (to - from >= kCompareBlock && BlockEqual(a + to - kCompareBlock, b + to - kCompareBlock))
    to -= kCompareBlock;
  while (to - from >= 8 && Word(a + to - 8) == Word(b + to - 8)) to -= 8;
  while (to > from && a[to - 1] == b[to - 1]) --to;
  return to;
}

// One past the last difference of the stretch of a and b that differs at
// from: the stretch ends where kJoinGap bytes in a row are equal, or at to.
int StretchEnd(const std::uint8_t* a, const std::uint8_t* b, int from, int to) {
  static_assert(kCompareBlock == kJoinGap, "a block of equal bytes ends a stretch");
  int last = from + 1;
  while (to - last >= kCompareBlock) {
    if (BlockEqual(a + last, b + last)) return last;
    last = DifferenceEnd(a, b, last, last + kCompareBlock);
  }
  return std::max(last, DifferenceEnd(a, b, last, to));
}
}  // namespace

// ---- Pool --------------------------------------------------------------------

TPage* TPageStack::Pop(bool keepEntries) {
  TPage* page;
  if (!spares_.empty()) {
    page = spares_.back();
    spares_.pop_back();
  } else {
    page = new TPage(file_);
  }
  page->Clear(keepEntries);
  page->ResetUseCount();
  page->Journaled = false;
  page->snapshotted_ = false;
  page->partRecords_ = 0;
  page->ChainPrior = page->ChainNext = nullptr;
  page->cached_ = false;
  return page;
}

void TPageStack::Push(TPage*& page) {
  if (!page) return;
  page->cached_ = false;
  page->Journaled = false;
  page->snapshotted_ = false;
  page->partRecords_ = 0;
  page->ChainPrior = page->ChainNext = nullptr;
  if (static_cast<int>(spares_.size()) < kPoolSpares)
    spares_.push_back(page);
  else
    delete page;
  page = nullptr;
}

void TPageStack::Clear() {
  for (TPage* p : spares_) delete p;
  spares_.clear();
}

// ---- Slots -------------------------------------------------------------------

int TIndexFile::SlotLimit() const {
  const std::int32_t bytes = owner_ ? owner_->RecordCacheBytes() : 16384;
  return std::max<std::int32_t>(bytes, 0) / 8192;
}

TFileHandler& TIndexFile::SlotFile(int slot) {
  if (IsTemporarySlot(slot)) {
    if (!tempFile_) RaiseError(KORVAX_INDEXCORRUPT);
    return *tempFile_;
  }
  return *this;
}

bool TIndexFile::InGroup(int slot, bool temporary) const {
  if (slot >= kSysDeletedSlot) return !temporary;
  return IsTemporarySlot(slot) == temporary;
}

int TIndexFile::CachedPageCount(int slot) const {
  return slot >= 0 && slot < kIndexSlotCount ? static_cast<int>(caches_[slot].pages.size()) : 0;
}
int TIndexFile::CacheCapacity(int slot) const {
  return slot >= 0 && slot < kIndexSlotCount ? caches_[slot].capacity : 0;
}
TPage* TIndexFile::CachedPage(int slot, std::uint32_t n) const {
  if (slot < 0 || slot >= kIndexSlotCount) return nullptr;
  const CacheSlot& cs = caches_[slot];
  const std::size_t at = CachePlace(cs, n);
  return at < cs.numbers.size() && cs.numbers[at] == n ? cs.pages[at] : nullptr;
}

std::size_t TIndexFile::CachePlace(const CacheSlot& cs, std::uint32_t n) {
  return static_cast<std::size_t>(std::lower_bound(cs.numbers.begin(), cs.numbers.end(), n) -
                                  cs.numbers.begin());
}

void TIndexFile::InsertCached(CacheSlot& cs, std::size_t at, TPage* page) {
  cs.pages.insert(cs.pages.begin() + static_cast<std::ptrdiff_t>(at), page);
  try {
    cs.numbers.insert(cs.numbers.begin() + static_cast<std::ptrdiff_t>(at), page->PageNumber);
  } catch (...) {
    cs.pages.erase(cs.pages.begin() + static_cast<std::ptrdiff_t>(at));
    throw;
  }
}

void TIndexFile::MoveCached(CacheSlot& cs, std::size_t from, std::size_t at, TPage* page) {
  // The pages between the two places move up or down by one: a cache full
  // of pages read at random would otherwise move half its list out of the
  // victim's place and half of it again into the new page's.
  const auto pages = cs.pages.begin();
  const auto numbers = cs.numbers.begin();
  const auto f = static_cast<std::ptrdiff_t>(from);
  const auto a = static_cast<std::ptrdiff_t>(at);
  if (f < a) {
    std::move(pages + f + 1, pages + a, pages + f);
    std::move(numbers + f + 1, numbers + a, numbers + f);
    pages[a - 1] = page;
    numbers[a - 1] = page->PageNumber;
  } else {
    std::move_backward(pages + a, pages + f, pages + f + 1);
    std::move_backward(numbers + a, numbers + f, numbers + f + 1);
    pages[a] = page;
    numbers[a] = page->PageNumber;
  }
}

void TIndexFile::EraseCached(CacheSlot& cs, std::size_t at) {
  cs.pages.erase(cs.pages.begin() + static_cast<std::ptrdiff_t>(at));
  cs.numbers.erase(cs.numbers.begin() + static_cast<std::ptrdiff_t>(at));
}

void TIndexFile::ChainUnlink(CacheSlot& cs, TPage* p) {
  if (cs.dirtyFromTail == p) cs.dirtyFromTail = p->ChainNext;
  if (p->ChainPrior)
    p->ChainPrior->ChainNext = p->ChainNext;
  else if (cs.head == p)
    cs.head = p->ChainNext;
  if (p->ChainNext)
    p->ChainNext->ChainPrior = p->ChainPrior;
  else if (cs.tail == p)
    cs.tail = p->ChainPrior;
  p->ChainPrior = p->ChainNext = nullptr;
}

void TIndexFile::ChainPushHead(CacheSlot& cs, TPage* p) {
  p->ChainPrior = nullptr;
  p->ChainNext = cs.head;
  if (cs.head) cs.head->ChainPrior = p;
  cs.head = p;
  if (!cs.tail) cs.tail = p;
}

TPage* TIndexFile::Lookup(int slot, std::uint32_t n, std::size_t& insertAt) {
  CacheSlot& cs = caches_[slot];
  // A descent from the root to a leaf uses the same few pages again (every
  // insert of ascending keys walks one path): the most recently used
  // pages are tried first, before the search by number.
  constexpr int kRecentTried = 4;
  TPage* found = nullptr;
  TPage* p = cs.head;
  for (int i = 0; p && i < kRecentTried; ++i, p = p->ChainNext)
    if (p->PageNumber == n) {
      found = p;
      break;
    }
  if (!found) {
    insertAt = CachePlace(cs, n);
    if (insertAt < cs.numbers.size() && cs.numbers[insertAt] == n) found = cs.pages[insertAt];
  }
  if (found && found != cs.head) {
    ChainUnlink(cs, found);
    ChainPushHead(cs, found);
  }
  return found;
}

TPage* TIndexFile::FindVictim(CacheSlot& cs) {
  // Inside a transaction dirty pages pile up at the tail; passing them again
  // for every page read made a long change quadratic.
  bool dirtyRun = true;
  for (TPage* p = cs.dirtyFromTail ? cs.dirtyFromTail->ChainPrior : cs.tail; p; p = p->ChainPrior) {
    if (!p->Dirty && p->PinCount == 0 && !p->Journaled) return p;
    if (!p->Dirty) dirtyRun = false;
    if (dirtyRun) cs.dirtyFromTail = p;
  }
  return nullptr;
}

void TIndexFile::ForgetDirtyRuns() {
  for (CacheSlot& cs : caches_) cs.dirtyFromTail = nullptr;
}

void TIndexFile::AttachToSlot(TPage* page, int slot) {
  const TIndexDescriptor d = header_.Descriptors[slot];
  page->EntryCount = 0;
  page->SetAttributes(static_cast<std::uint8_t>(slot), d.KeySize, d.Descending != 0, d.Unique != 0,
                      d.NoKeyCounts != 0, d.Compression);
}

TPage* TIndexFile::ObtainCachePage(int slot, std::uint32_t n, std::size_t insertAt, bool decoded) {
  CacheSlot& cs = caches_[slot];
  TPage* page = nullptr;
  constexpr std::size_t kNoPlace = ~std::size_t{0};
  std::size_t vacated = kNoPlace;
  if (static_cast<int>(cs.pages.size()) >= cs.capacity) {
    TPage* victim = FindVictim(cs);
    if (!victim && !(owner_ && owner_->TransactionLocked()) && !PageChangeActive()) {
      FlushPages(IsTemporarySlot(slot));
      victim = FindVictim(cs);
    }
    if (victim) {
      const std::size_t at = CachePlace(cs, victim->PageNumber);
      if (at >= cs.pages.size() || cs.pages[at] != victim) RaiseError(KORVAX_INDEXCORRUPT);
      vacated = at;
      ChainUnlink(cs, victim);
      victim->cached_ = false;
      victim->Clear(decoded);
      victim->ResetUseCount();
      page = victim;
    } else {
      cs.capacity += 4;
    }
  }
  try {
    if (!page) page = pool_->Pop(decoded);
    AttachToSlot(page, slot);
    page->PageNumber = n;
    if (vacated != kNoPlace)
      MoveCached(cs, vacated, insertAt, page);
    else
      InsertCached(cs, insertAt, page);
  } catch (...) {
    if (vacated != kNoPlace) EraseCached(cs, vacated);
    if (page) pool_->Push(page);
    throw;
  }
  page->cached_ = true;
  ChainPushHead(cs, page);
  return page;
}

TPage* TIndexFile::ReadPage(int slot, std::uint32_t n, std::size_t insertAt, bool free) {
  TFileHandler& file = SlotFile(slot);
  // The page is read into a spare image that becomes the page's image on
  // disk (the victim's goes spare): no copy of it is made for the diff of
  // the page's next write.
  if (!spareImage_) spareImage_.reset(new std::uint8_t[kIndexPageSize]);
  std::uint8_t* image = spareImage_.get();
  const std::int64_t at = static_cast<std::int64_t>(n) * kIndexPageSize;
  const std::int32_t got = MapsPageReads(slot, file) ? file.ReadBufferAtMapped(at, image, kIndexPageSize, true)
                                                     : file.ReadBufferAt(at, image, kIndexPageSize, true);
  if (got < kIndexPageSize) {
    const bool tolerated =
        got >= 0 && owner_ && owner_->Written() &&
        (IsTemporarySlot(slot) || ExclusiveOpen || owner_->TransactionLocked());
    if (!tolerated) RaiseError(KORVAX_READERR);
    std::memset(image + std::max(got, 0), 0, kIndexPageSize - std::max(got, 0));
  }
  TPage* page = ObtainCachePage(slot, n, insertAt, true);
  if (got == kIndexPageSize) {
    page->disk_.swap(spareImage_);
    page->diskNumber_ = page->PageNumber;
    page->diskGeneration_ = pageImageGeneration_;
    page->diskKnown_ = true;
    image = page->disk_.get();
  }
  // The decode unscrambles a scrambled image in place: it works on a copy,
  // the image on disk stays as the file holds it.
  if (Encrypted()) {
    readBuffer_.ResizeForOverwrite(kIndexPageSize, kIndexPageSize);
    std::memcpy(readBuffer_.Data(), image, kIndexPageSize);
    image = readBuffer_.Data();
  }
  try {
    page->ReadFromBuffer(image, free);
  } catch (...) {
    DropCachedPage(slot, page);
    throw;
  }
  if (got == kIndexPageSize) page->KeepStoredEntries(page->disk_.get());
  return page;
}

bool TIndexFile::MapsPageReads(int slot, TFileHandler& file) {
  // A statement that misses many pages of a large index (a DELETE of
  // records spread over the table) reads each far cheaper as a copy out of
  // a mapping of the file than with a system call: for a tenth of
  // 1,000,000 records deleted, some 85,000 pages of 4 KiB, 0.5 to 1.5 us a
  // read against 0.18 us a copy.  A short statement is left its reads: the
  // begin costs a status read, and a mapping made anew (after a park) an
  // mmap and a fault for each stretch of pages it touches.
  constexpr std::uint32_t kMappedReadMisses = 64;
  if (IsTemporarySlot(slot) || !owner_ || !owner_->TransactionLocked()) return false;
  // The transaction lock keeps every other process from cutting the file;
  // the size the begin read holds while the lock is held (this handle's
  // own cuts lower it), and is read anew under the next hold.
  const std::uint64_t hold = owner_->TransactionLockHold();
  if (hold != mappedReadHold_) {
    mappedReadHold_ = hold;
    mappedReadMisses_ = 0;
    mappedReads_ = false;
  }
  if (mappedReads_ || mappedReadMisses_ == kMappedReadMisses) return mappedReads_;
  if (++mappedReadMisses_ == kMappedReadMisses) mappedReads_ = file.BeginMappedReads();
  return mappedReads_;
}

bool TIndexFile::PageImageOnDisk(const TPage* page) const {
  return page->diskKnown_ && page->disk_ && page->diskNumber_ == page->PageNumber &&
         page->diskGeneration_ == pageImageGeneration_;
}

void TIndexFile::KeepPageImage(TPage* page, const std::uint8_t* image) {
  // Filled whole right away: no zeroing first.
  if (!page->disk_) page->disk_.reset(new std::uint8_t[kIndexPageSize]);
  std::memcpy(page->disk_.get(), image, kIndexPageSize);
  page->diskNumber_ = page->PageNumber;
  page->diskGeneration_ = pageImageGeneration_;
  page->diskKnown_ = true;
}

void TIndexFile::DropCachedPage(int slot, TPage* page) {
  CacheSlot& cs = caches_[slot];
  std::size_t at = CachePlace(cs, page->PageNumber);
  if (at >= cs.pages.size() || cs.pages[at] != page)
    at = static_cast<std::size_t>(std::find(cs.pages.begin(), cs.pages.end(), page) - cs.pages.begin());
  if (at < cs.pages.size()) EraseCached(cs, at);
  ChainUnlink(cs, page);
  pool_->Push(page);
}

void TIndexFile::DropSlot(int slot) {
  CacheSlot& cs = caches_[slot];
  if (SlotEmpty(cs)) return;
  for (TPage* p : cs.pages) {
    p->ChainPrior = p->ChainNext = nullptr;
    TPage* q = p;
    pool_->Push(q);
  }
  cs.pages.clear();
  cs.numbers.clear();
  cs.head = cs.tail = cs.dirtyFromTail = nullptr;
}

// ---- Fetching ------------------------------------------------------------------

bool TIndexFile::GetPage(TIndexCursor& c, std::uint32_t n, TPage*& page, bool free) {
  page = nullptr;
  if (!pool_) RaiseError(KORVAX_INDEXCORRUPT);
  const int slot = c.IndexNumber;
  if (slot < 0 || slot >= kIndexSlotCount || n == 0) RaiseError(KORVAX_INDEXCORRUPT);
  const std::uint32_t next = static_cast<std::uint32_t>(GetNextPageNumber(slot));
  if (n == next) {
    if (n > kMaxIndexPageNumber ||
        static_cast<std::uint64_t>(n) * kIndexPageSize + kIndexPageSize > kMaxIndexFileBytes)
      RaiseError(KORVAX_TABLEFULL);
    TPage* fresh = ObtainCachePage(slot, n, caches_[slot].pages.size(), false);
    fresh->Dirty = true;
    if (PageChangeActive()) {  // dropped again by a rollback
      fresh->Journaled = true;
      fresh->snapshotted_ = true;
      marked_.push_back(fresh);
    }
    SetNextPageNumber(slot, static_cast<std::int32_t>(n + 1));
    EditHeader().HeaderChanged = 1;
    fresh->AddRef();
    page = fresh;
    return true;
  }
  // A link beyond the end of the file names no page.
  if (n > next) RaiseError(KORVAX_INDEXCORRUPT);
  std::size_t insertAt = 0;
  TPage* found = Lookup(slot, n, insertAt);
  if (!found) {
    if (!PageChangeActive() && !(owner_ && owner_->StrictChangeDetection()) && c.SyncWithTable())
      return false;
    found = ReadPage(slot, n, insertAt, free);
  }
  if (found->PageNumber != n) RaiseError(KORVAX_INDEXCORRUPT);
  found->AddRef();
  page = found;
  return true;
}

bool TIndexFile::ReadRootPage(TIndexCursor& c, TPage*& page, bool& retry) {
  retry = false;
  page = nullptr;
  const std::uint32_t root = GetRootPage(c.IndexNumber);
  if (root == 0) return false;
  if (!GetPage(c, root, page, false)) {
    retry = true;
    return false;
  }
  return true;
}

bool TIndexFile::ReadParamsPage(TIndexCursor& c, TPage*& page, bool& retry) {
  retry = false;
  page = nullptr;
  const std::uint32_t params = GetParamsPage(c.IndexNumber);
  if (params == 0) return false;
  if (!GetPage(c, params, page, false)) retry = true;
  return true;
}

void TIndexFile::TakeFreePage(TIndexCursor& c, TPage*& page) {
  page = nullptr;
  const int slot = c.IndexNumber;
  CheckSlot(slot);
  const std::uint32_t head = GetFreePageHead(slot);
  const std::uint32_t n = head ? head : static_cast<std::uint32_t>(GetNextPageNumber(slot));
  if (!GetPage(c, n, page, head != 0) || !page) RaiseError(KORVAX_INDEXCORRUPT);
  if (head) {
    if (!page->Free) {
      // The chain's head is a page in use.
      ReleasePage(page);
      page = nullptr;
      RaiseError(KORVAX_INDEXCORRUPT);
    }
    const std::uint32_t after = page->NextPage;
    if (after != 0 && after >= static_cast<std::uint32_t>(GetNextPageNumber(slot))) {
      ReleasePage(page);
      page = nullptr;
      RaiseError(KORVAX_INDEXCORRUPT);
    }
    SetFreePageHead(slot, after);
  }
  page->Touch();
  AttachToSlot(page, slot);
  page->Clear();
  page->Dirty = true;
}

void TIndexFile::FreePage(TIndexCursor& c, TPage* page) {
  if (!page) return;
  const int slot = c.IndexNumber;
  CheckSlot(slot);
  page->SetNextPage(GetFreePageHead(slot));
  page->MarkDirty();
  page->Free = true;
  SetFreePageHead(slot, page->PageNumber);
}

// ---- Writing and dropping ----------------------------------------------------------

bool TIndexFile::FlushPages(bool temporary) {
  if (!pool_ || PageChangeActive()) return false;
  scratch_.clear();
  for (int s = 0; s < kIndexSlotCount; ++s) {
    if (!InGroup(s, temporary)) continue;
    for (TPage* p : caches_[s].pages)
      if (p->Dirty && p->PinCount == 0) scratch_.push_back(p);
  }
  if (scratch_.empty()) return false;
  ForgetDirtyRuns();
  std::sort(scratch_.begin(), scratch_.end(),
            [](const TPage* a, const TPage* b) { return a->PageNumber < b->PageNumber; });
  TFileHandler& file = temporary ? (tempFile_ ? *tempFile_ : *this) : *this;
  if (temporary && !tempFile_) RaiseError(KORVAX_INDEXCORRUPT);
  std::size_t i = 0;
  while (i < scratch_.size()) {
    std::size_t j = i + 1;
    while (j < scratch_.size() && scratch_[j]->PageNumber == scratch_[j - 1]->PageNumber + 1) ++j;
    const std::int32_t pages = static_cast<std::int32_t>(j - i);
    writeBuffer_.ResizeForOverwrite(pages * kIndexPageSize, kIndexPageSize);
    std::uint8_t* const run = writeBuffer_.Data();
    // Of a page whose image on disk is known only the bytes that differ from
    // it are written (a change of a few keys moves a part of a page), the
    // others whole; stretches of the run, in order, [from, to).
    writeParts_.clear();
    changedPages_.clear();
    const auto add = [this](std::int64_t from, std::int64_t to) {
      if (from >= to) return;
      if (!writeParts_.empty() && from - writeParts_.back().second < kJoinGap)
        writeParts_.back().second = to;
      else
        writeParts_.emplace_back(from, to);
    };
    for (std::size_t k = i; k < j; ++k) {
      TPage* p = scratch_[k];
      const bool known = PageImageOnDisk(p);
      const std::int64_t base = static_cast<std::int64_t>(k - i) * kIndexPageSize;
      std::uint8_t* image = run + base;
      if (!known) {
        p->WriteToBuffer(image);
        add(base, base + kIndexPageSize);
        continue;
      }
      const std::uint8_t* was = p->disk_.get();
      int from = kIndexPageHeaderSize, end = kIndexPageSize;
      const bool changed = p->WriteChangedToBuffer(image, from, end);
      if (!changed) p->WriteToBuffer(image);
#ifndef NDEBUG
      {
        std::vector<std::uint8_t> whole(kIndexPageSize);
        const bool dirty = p->Dirty;
        p->WriteToBuffer(whole.data());
        p->Dirty = dirty;
        const bool same = std::memcmp(whole.data(), image, kIndexPageHeaderSize) == 0 &&
                          std::memcmp(whole.data() + kIndexPageHeaderSize, was + kIndexPageHeaderSize,
                                      from - kIndexPageHeaderSize) == 0 &&
                          std::memcmp(whole.data() + from, image + from, kIndexPageSize - from) == 0;
        if (!same) RaiseError(KORVAX_INDEXCORRUPT);
      }
#endif
      if (changed) changedPages_.push_back({k - i, from, end});
      const int h = FirstDifference(image, was, 0, kIndexPageHeaderSize);
      if (h < kIndexPageHeaderSize) add(base + h, base + DifferenceEnd(image, was, h, kIndexPageHeaderSize));
      // Past the image's entries and those on disk both hold zeros.
      const int limit = changed ? std::max(end, p->StoredEnd()) : kIndexPageSize;
      const int e = FirstDifference(image, was, from, limit);
      if (e < limit && p->IsNode()) {
        // A node's changes are mostly key counts here and there (a delete
        // or insert under each of its entries): each stretch of them goes
        // into the journal alone, not the node from the first to the last.
        for (int at = e; at < limit;) {
          const int stop = StretchEnd(image, was, at, limit);
          add(base + at, base + stop);
          at = FirstDifference(image, was, stop, limit);
        }
      } else if (e < limit) {
        add(base + e, base + DifferenceEnd(image, was, e, limit));
      }
    }
    // A stretch written whole, and the bytes between stretches that go in
    // one write with them (TFileHandler::WriteBufferPartsAt), may take in
    // bytes between a changed page's header and its changed entries: those
    // are the image on disk's.
    if (!changedPages_.empty()) {
      joinedParts_.clear();
      for (const auto& part : writeParts_) {
        if (part.second <= part.first) continue;
        if (!joinedParts_.empty() && part.first >= joinedParts_.back().second &&
            part.first - joinedParts_.back().second <= TWriteCapture::kJoinedGapBytes)
          joinedParts_.back().second = part.second;
        else
          joinedParts_.push_back(part);
      }
      for (const TChangedPage& c : changedPages_) {
        const std::int64_t lo = static_cast<std::int64_t>(c.index) * kIndexPageSize + kIndexPageHeaderSize;
        const std::int64_t hi = static_cast<std::int64_t>(c.index) * kIndexPageSize + c.from;
        const std::uint8_t* was = scratch_[i + c.index]->disk_.get();
        for (const auto& [a, b] : joinedParts_) {
          const std::int64_t x = std::max(a, lo), y = std::min(b, hi);
          if (x < y)
            std::memcpy(run + x, was + (x - static_cast<std::int64_t>(c.index) * kIndexPageSize),
                        static_cast<std::size_t>(y - x));
        }
      }
    }
    const std::int64_t start = static_cast<std::int64_t>(scratch_[i]->PageNumber) * kIndexPageSize;
    file.BeginAccess();
    try {
      // The bytes between the stretches are those on disk.
      file.WriteBufferPartsAt(start, run, writeParts_);
    } catch (...) {
      file.EndAccess();
      // What did not reach the disk stays dirty, and what is on disk of
      // the run is not known any more.
      ForgetPageImages();
      for (std::size_t k = i; k < scratch_.size(); ++k) scratch_[k]->Dirty = true;
      scratch_.clear();
      throw;
    }
    file.EndAccess();
    std::size_t next = 0;
    for (std::size_t k = i; k < j; ++k) {
      TPage* p = scratch_[k];
      const std::uint8_t* image = run + static_cast<std::ptrdiff_t>(k - i) * kIndexPageSize;
      if (next < changedPages_.size() && changedPages_[next].index == k - i) {
        p->KeepWrittenChange(image, changedPages_[next].from, changedPages_[next].end);
        ++next;
        continue;
      }
      KeepPageImage(p, image);
      p->KeepStoredEntries(p->disk_.get());
    }
    if (owner_) owner_->SetWritten();
    i = j;
  }
  scratch_.clear();
  return true;
}

void TIndexFile::ClearCache(bool temporary) {
  ForgetPageImages();
  if (!pool_) return;
  // Most of a table's slots hold no page: those are passed at once.
  for (int s = 0; s < kIndexSlotCount; ++s)
    if (!SlotEmpty(caches_[s]) && InGroup(s, temporary)) DropSlot(s);
}

void TIndexFile::TrimCache() {
  if (!pool_) return;
  const int limit = SlotLimit();
  for (int s = 0; s < kIndexSlotCount; ++s) {
    CacheSlot& cs = caches_[s];
    while (static_cast<int>(cs.pages.size()) > limit) {
      TPage* victim = FindVictim(cs);
      if (!victim && !PageChangeActive()) {
        FlushPages(IsTemporarySlot(s) && s < kSysDeletedSlot);
        victim = FindVictim(cs);
      }
      if (!victim) break;
      auto it = std::find(cs.pages.begin(), cs.pages.end(), victim);
      if (it == cs.pages.end()) RaiseError(KORVAX_INDEXCORRUPT);
      DropCachedPage(s, victim);
    }
    cs.capacity = std::max(static_cast<int>(cs.pages.size()), limit);
  }
}

// ---- Change journal ----------------------------------------------------------------

void TIndexFile::BeginPageChange() {
  if (changeDepth_++ > 0) return;
  // The header is kept by its first change (EditHeader): most changes
  // leave it as it is.
  journalHeaderSaved_ = false;
  journalTempNextPage_ = tempNextPage_;
  journal_.clear();
  journalBytes_.clear();
  marked_.clear();
}

void TIndexFile::JournalPage(TPage* page) {
  if (changeDepth_ == 0 || page->snapshotted_) return;
  TPage* copy;
  if (!journalSpares_.empty()) {
    copy = journalSpares_.back();
    journalSpares_.pop_back();
  } else {
    copy = new TPage(this);
  }
  try {
    copy->CopyFrom(*page, false);
    journal_.push_back({copy, page->Slot, page->PageNumber, JournalKind::kPage, 0, 0, 0, {}});
  } catch (...) {
    RecycleSnapshot(copy);
    throw;
  }
  page->snapshotted_ = true;
  if (!page->Journaled) {
    page->Journaled = true;
    marked_.push_back(page);
  }
}

void TIndexFile::JournalPart(TPage* page, JournalKind kind, int at, const std::uint8_t* bytes,
                             int length) {
  // A page changed in many places (a bulk of changes in one) is cheaper to
  // copy once than to record piece by piece.
  constexpr int kMaxPartRecords = 8;
  if (changeDepth_ == 0 || page->snapshotted_) return;
  if (page->partRecords_ >= kMaxPartRecords) {
    JournalPage(page);
    return;
  }
  const std::size_t saved = journalBytes_.size();
  journalBytes_.insert(journalBytes_.end(), bytes, bytes + length);
  try {
    journal_.push_back(
        {nullptr, page->Slot, page->PageNumber, kind, at, length, saved, page->SaveState()});
  } catch (...) {
    journalBytes_.resize(saved);
    throw;
  }
  ++page->partRecords_;
  if (!page->Journaled) {
    page->Journaled = true;
    marked_.push_back(page);
  }
}

void TIndexFile::JournalBytes(TPage* page, int offset, int length) {
  JournalPart(page, JournalKind::kBytes, offset, page->entries_.Data() + offset, length);
}

void TIndexFile::JournalInsert(TPage* page, int index) {
  // The shift overwrites the slot after the last entry.
  JournalPart(page, JournalKind::kInserted, index,
              page->entries_.Data() + page->EntryCount * page->Stride(), page->Stride());
}

void TIndexFile::JournalRemove(TPage* page, int index) {
  JournalPart(page, JournalKind::kRemoved, index, page->entries_.Data() + index * page->Stride(),
              page->Stride());
}

void TIndexFile::UndoPart(TPage* page, const JournalEntry& j) {
  std::uint8_t* base = page->entries_.Data();
  const std::uint8_t* saved = journalBytes_.data() + j.saved;
  const int stride = page->Stride();
  const int count = j.state.EntryCount;  // entries before the change
  switch (j.kind) {
    case JournalKind::kBytes:
      if (j.length > 0) std::memcpy(base + j.at, saved, j.length);
      break;
    case JournalKind::kInserted:
      std::memmove(base + j.at * stride, base + (j.at + 1) * stride,
                   static_cast<std::size_t>(count - j.at) * stride);
      std::memcpy(base + count * stride, saved, stride);
      break;
    case JournalKind::kRemoved:
      std::memmove(base + (j.at + 1) * stride, base + j.at * stride,
                   static_cast<std::size_t>(count - 1 - j.at) * stride);
      std::memcpy(base + j.at * stride, saved, stride);
      break;
    case JournalKind::kPage:
      break;
  }
  page->RestoreState(j.state);
}

void TIndexFile::RecycleSnapshot(TPage* snapshot) {
  // Every change journals a few pages; their copies are kept for the next.
  if (journalSpares_.size() < kJournalSpares)
    journalSpares_.push_back(snapshot);
  else
    delete snapshot;
}

void TIndexFile::CommitPageChange() {
  if (changeDepth_ == 0 || --changeDepth_ > 0) return;
  journalHeaderSaved_ = false;
  for (auto& j : journal_)
    if (j.snapshot) RecycleSnapshot(j.snapshot);
  journal_.clear();
  journalBytes_.clear();
  // Marked pages cannot have left the cache: they are never chosen as
  // victims and nothing drops pages while a change is open.
  for (TPage* p : marked_) {
    p->Journaled = false;
    p->snapshotted_ = false;
    p->partRecords_ = 0;
  }
  marked_.clear();
}

void TIndexFile::RollbackPageChange() {
  if (changeDepth_ == 0 || --changeDepth_ > 0) return;
  ForgetDirtyRuns();
  // Newest first, so that each record finds the page as it left it.
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    TPage* p = CachedPage(it->slot, it->number);
    if (it->snapshot) {
      if (p) p->Assign(*it->snapshot);
      RecycleSnapshot(it->snapshot);
    } else if (p) {
      UndoPart(p, *it);
    }
  }
  journal_.clear();
  journalBytes_.clear();
  if (journalHeaderSaved_) {
    headerImage_ = journalHeader_;
    headerCounted_ = journalHeaderCounted_;
  }
  journalHeaderSaved_ = false;
  tempNextPage_ = journalTempNextPage_;
  // Pages appended during the change leave the cache again.
  for (TPage* p : marked_) {
    p->Journaled = false;
    p->snapshotted_ = false;
    p->partRecords_ = 0;
    if (p->PageNumber >= static_cast<std::uint32_t>(GetNextPageNumber(p->Slot))) {
      p->ResetUseCount();
      DropCachedPage(p->Slot, p);
    }
  }
  marked_.clear();
}

}  // namespace korvax
