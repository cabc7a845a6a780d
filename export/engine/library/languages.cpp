/*
 * Builds byte collation maps, caches them for the process, and implements a string list that can
 * be kept in locale order. GetLanguageCharMap goes through the cache while one exists and
 * otherwise calls BuildMap directly. Once sorted_ is set, AddObject and IndexOf rely on the binary
 * search in FindPrefix, so the items must already be in the order of Compare, which reads
 * LanguageId and SortId at each call.
 */
#include "engine/library/languages.h"

#include <algorithm>
#include <atomic>

#include "classlib/exceptions.h"
#include "engine/library/locale_routines.h"

namespace korvax {

namespace {
std::atomic<TLanguageCharMapsList*> gCharMaps{nullptr};
}  // namespace

// ---- character maps -----------------------------------------------------

TLanguageCharMapsList::TLanguageCharMapsList() { entries_.reserve(256); }

TLanguageCharMapsList::~TLanguageCharMapsList() { Clear(); }

void TLanguageCharMapsList::Clear() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  while (!entries_.empty()) entries_.pop_back();
}

std::size_t TLanguageCharMapsList::Count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return entries_.size();
}

void TLanguageCharMapsList::GetMap(std::uint16_t languageId, std::uint16_t sortId,
                                   TLanguageCharMap& map) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const Entry& e : entries_) {
    if (e.LanguageId == languageId && e.SortId == sortId) {
      // The map is copied out, so the caller holds no reference into entries_, whose storage can
      // move when a later map is appended.
      map = e.Map;
      return;
    }
  }
  BuildMap(languageId, sortId, map);
  entries_.push_back(Entry{languageId, sortId, map});
}

void TLanguageCharMapsList::BuildMap(std::uint16_t languageId, std::uint16_t sortId,
                                     TLanguageCharMap& map) {
  const std::uint32_t localeId = MakeLocaleID(languageId, sortId);
  std::array<TCharItem, 256> items;
  // Each item carries the locale id because the sort's comparison sees nothing but its two items.
  for (int c = 0; c < 256; ++c) items[c] = TCharItem{static_cast<std::uint8_t>(c), localeId};
  if (languageId != 0) {
    // Stable, so characters that compare equal keep byte order.
    std::stable_sort(items.begin(), items.end(), [](const TCharItem& a, const TCharItem& b) {
      return CompareCharItems(a, b) < 0;
    });
  }
  for (int i = 0; i < 256; ++i) map[i] = items[i].Char;
}

TLanguageCharMapsList* LanguageCharMaps() { return gCharMaps.load(); }

void CreateLanguageCharMaps() {
  if (!gCharMaps.load()) gCharMaps.store(new TLanguageCharMapsList());
}

// The exchange clears the pointer before the delete, so a repeated call deletes null and does
// nothing. No thread may still be using the cache at this point.
void FreeLanguageCharMaps() { delete gCharMaps.exchange(nullptr); }

void GetLanguageCharMap(std::uint16_t languageId, std::uint16_t sortId, TLanguageCharMap& map) {
  if (TLanguageCharMapsList* maps = gCharMaps.load()) {
    maps->GetMap(languageId, sortId, map);
  } else {
    TLanguageCharMapsList::BuildMap(languageId, sortId, map);
  }
}

// ---- string list --------------------------------------------------------

TLanguageStringList::TLanguageStringList(std::uint16_t languageId, std::uint16_t sortId)
    : LanguageId(languageId), SortId(sortId) {}

void TLanguageStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw classlib::Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
}

int TLanguageStringList::Compare(const std::string& item, const std::string& text, int n) const {
  return CompareStringLocale(LanguageId, SortId, item.c_str(), text.c_str(), n, true);
}

void TLanguageStringList::SetSorted(bool sorted) {
  // Sorts only on the change from unsorted to sorted. After changing LanguageId or SortId on a
  // sorted list, call Sort directly, since SetSorted(true) would leave the old order. Duplicates
  // already present stay, because the policy is applied only when adding.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

void TLanguageStringList::SetCapacity(int capacity) {
  if (capacity > Count()) items_.reserve(static_cast<std::size_t>(capacity));
}

const std::string& TLanguageStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].Text;
}

std::intptr_t TLanguageStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].Object;
}

void TLanguageStringList::SetObject(int index, std::intptr_t object) {
  CheckIndex(index);
  items_[static_cast<std::size_t>(index)].Object = object;
}

int TLanguageStringList::Add(std::string_view text) { return AddObject(text, 0); }

int TLanguageStringList::AddObject(std::string_view text, std::intptr_t object) {
  if (!sorted_) {
    items_.push_back(Item{std::string(text), object});
    return Count() - 1;
  }
  int index = 0;
  if (Find(text, index)) {
    // The object passed in is dropped here and the existing item keeps its own; a caller that
    // wants to change it uses SetObject with the returned index.
    if (duplicates_ == TDuplicates::dupIgnore) return index;
    if (duplicates_ == TDuplicates::dupError) {
      throw classlib::Exception("String list does not allow duplicates");
    }
  }
  // With dupAccept, Find gives the first of the equal items, so a new duplicate goes in front of
  // the older ones.
  items_.insert(items_.begin() + index, Item{std::string(text), object});
  return index;
}

void TLanguageStringList::Insert(int index, std::string_view text, std::intptr_t object) {
  if (sorted_) throw classlib::Exception("Operation not allowed on sorted list");
  // Unlike CheckIndex this allows index == Count(), which appends.
  if (index < 0 || index > Count()) {
    throw classlib::Exception("List index out of bounds (" + std::to_string(index) + ")");
  }
  items_.insert(items_.begin() + index, Item{std::string(text), object});
}

void TLanguageStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TLanguageStringList::Clear() { items_.clear(); }

int TLanguageStringList::IndexOf(std::string_view text) const {
  const std::string t(text);
  if (sorted_) {
    int index = 0;
    return Find(t, index) ? index : -1;
  }
  for (int i = 0; i < Count(); ++i) {
    if (Compare(items_[static_cast<std::size_t>(i)].Text, t, 0) == 0) return i;
  }
  return -1;
}

bool TLanguageStringList::Find(std::string_view text, int& index) const {
  index = 0;
  return FindPrefix(text, index, 0);
}

// index is both input and output: items before the starting index are not looked at, so the result
// is never below it, and a negative start counts as 0. With n above 0, the match is on the prefix
// alone. If the start is at or past the end, the loop is skipped and the result is false.
bool TLanguageStringList::FindPrefix(std::string_view text, int& index, int n) const {
  const std::string t(text);
  int low = index < 0 ? 0 : index;
  int high = Count() - 1;
  bool found = false;
  while (low <= high) {
    int mid = low + (high - low) / 2;
    int c = Compare(items_[static_cast<std::size_t>(mid)].Text, t, n);
    if (c < 0) {
      low = mid + 1;
    } else {
      high = mid - 1;
      if (c == 0) {
        found = true;
        // Setting low above high ends the search at this match. With dupAccept the search goes on
        // to the left instead: for b in a, b, b, b, c it hits index 2, moves past index 0, hits
        // index 1 and stops with low at 1, the first b.
        if (duplicates_ != TDuplicates::dupAccept) low = mid;
      }
    }
  }
  index = low;
  return found;
}

void TLanguageStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return Compare(a.Text, b.Text, 0) < 0;
  });
}

int LanguageStringListCompare(const TLanguageStringList& list, int i, int j) {
  return list.Compare(list.Strings(i), list.Strings(j), 0);
}

bool SameLanguageStrings(std::uint16_t languageId, std::uint16_t sortId,
                         const TLanguageStringList* a, const TLanguageStringList* b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  if (a->Count() != b->Count()) return false;
  // Items are compared by position, so a, b and b, a differ. The locale is the one passed in, not
  // that of either list.
  for (int i = 0; i < a->Count(); ++i) {
    if (CompareStringLocale(languageId, sortId, a->Strings(i).c_str(), b->Strings(i).c_str(), 0,
                            true) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace korvax
