// Language-aware structures: the process-wide cache of character collation
// maps and TLanguageStringList, a string list that sorts and searches in the
// collation of its language and sort order.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvax {

// The 256 byte values in a language's collation order: map[0] sorts lowest,
// map[255] highest.  Characters the locale treats as equal keep byte order
// among themselves.
using TLanguageCharMap = std::array<std::uint8_t, 256>;

// One map per language and sort order, built on first use and kept until the
// cache is freed.  Thread-safe: lookup, build and append happen under one
// lock, so a map is built once.
class TLanguageCharMapsList {
 public:
  TLanguageCharMapsList();
  ~TLanguageCharMapsList();
  TLanguageCharMapsList(const TLanguageCharMapsList&) = delete;
  TLanguageCharMapsList& operator=(const TLanguageCharMapsList&) = delete;

  void GetMap(std::uint16_t languageId, std::uint16_t sortId, TLanguageCharMap& map);
  // Language 0 gives the identity map.
  static void BuildMap(std::uint16_t languageId, std::uint16_t sortId, TLanguageCharMap& map);
  void Clear();
  std::size_t Count() const;  // maps built so far
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

 private:
  struct Entry {
    std::uint16_t LanguageId;
    std::uint16_t SortId;
    TLanguageCharMap Map;
  };
  mutable std::recursive_mutex lock_;
  std::vector<Entry> entries_;
};

// The process-wide cache: created by InitializeEngineLibrary, freed by
// FinalizeEngineLibrary; null outside that time.
TLanguageCharMapsList* LanguageCharMaps();
void CreateLanguageCharMaps();
void FreeLanguageCharMaps();

// The collation map of a language and sort order, from the cache (built
// without caching when the library is not started).
void GetLanguageCharMap(std::uint16_t languageId, std::uint16_t sortId, TLanguageCharMap& map);

enum class TDuplicates { dupIgnore, dupAccept, dupError };

// A list of strings (code-page bytes) with an integer object value each
// (the text index keeps occurrence counts there).  In sorted mode items are
// kept in the locale order of LanguageId / SortId, compared without regard to
// case; the duplicates policy decides what Add does with an equal item.  Not
// thread-safe; owned by its creator.
class TLanguageStringList {
 public:
  explicit TLanguageStringList(std::uint16_t languageId = 0, std::uint16_t sortId = 0);
  virtual ~TLanguageStringList() = default;

  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);  // turning it on sorts the list
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates d) { duplicates_ = d; }

  int Count() const { return static_cast<int>(items_.size()); }
  int Capacity() const { return static_cast<int>(items_.capacity()); }
  void SetCapacity(int capacity);
  const std::string& Strings(int index) const;
  std::intptr_t Objects(int index) const;
  void SetObject(int index, std::intptr_t object);

  // Sorted: inserts at the item's place (an equal item is ignored with
  // dupIgnore, returning its index; dupError raises classlib::Exception).
  // Unsorted: appends.  Returns the item's index.
  int Add(std::string_view text);
  int AddObject(std::string_view text, std::intptr_t object);
  // Unsorted lists only (classlib::Exception on a sorted one).
  void Insert(int index, std::string_view text, std::intptr_t object = 0);
  void Delete(int index);
  void Clear();
  // Index of an item equal to text, -1 when none.
  int IndexOf(std::string_view text) const;

  // Binary search of a sorted list (Algorithms: the first of equal items with
  // dupAccept).  index is the match or the insertion point.
  virtual bool Find(std::string_view text, int& index) const;
  // As Find, starting at index and comparing only the first n characters of
  // item and text (n 0: whole texts).
  bool FindPrefix(std::string_view text, int& index, int n) const;
  virtual void Sort();

 private:
  struct Item {
    std::string Text;
    std::intptr_t Object;
  };
  void CheckIndex(int index) const;
  int Compare(const std::string& item, const std::string& text, int n) const;

  std::vector<Item> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;

  friend int LanguageStringListCompare(const TLanguageStringList& list, int i, int j);
};

// The list's sort comparison: items i and j in its locale, ignoring case.
int LanguageStringListCompare(const TLanguageStringList& list, int i, int j);

// Both absent: true; one absent: false; else the same count and each item
// equal (ignoring case, in the locale) to the item at the same index.
bool SameLanguageStrings(std::uint16_t languageId, std::uint16_t sortId,
                         const TLanguageStringList* a, const TLanguageStringList* b);

}  // namespace korvax
