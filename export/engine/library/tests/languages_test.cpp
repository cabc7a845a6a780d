/*
 * Tests the per-language character maps, which list the 256 byte values in collation order, and
 * the string list that sorts and searches its texts by locale. The map tests go from building one
 * map to caching it by language and sort. The list tests mostly start from SortedList and follow
 * how the duplicate rule, the sorted flag and the start index change what Add, Find and FindPrefix
 * do.
 */
#include "engine/library/languages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "classlib/exceptions.h"
#include "engine/library/locale_routines.h"

namespace korvax {
namespace {

constexpr std::uint16_t kEnglish = 1033;
constexpr std::uint16_t kGerman = 0x0407;

TEST(LanguageCharMaps, LanguageZeroIsTheIdentity) {
  TLanguageCharMap map{};
  TLanguageCharMapsList::BuildMap(0, 0, map);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);
}

TEST(LanguageCharMaps, MapIsAPermutationInCollationOrder) {
  TLanguageCharMap map{};
  TLanguageCharMapsList::BuildMap(kEnglish, 0, map);
  // Sorting a copy and finding 0 to 255 in it proves that no byte is missing or doubled.
  TLanguageCharMap sorted = map;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(sorted[i], i);
  // The map goes from place to character, so the place of a character has to be searched for.
  auto pos = [&](std::uint8_t c) { return std::find(map.begin(), map.end(), c) - map.begin(); };
  EXPECT_LT(pos('a'), pos('b'));
  EXPECT_LT(pos('a'), pos('B'));  // not byte order: 'B' (0x42) sorts after 'a'
  EXPECT_LT(pos('9'), pos('a'));
  // Neighbours may compare equal, since a locale can rank different bytes alike.
  for (int i = 1; i < 256; ++i) {
    ASSERT_LE(CompareCharLocale(MakeLocaleID(kEnglish, 0), map[i - 1], map[i]), 0) << i;
  }
}

TEST(LanguageCharMaps, CacheBuildsEachPairOnce) {
  TLanguageCharMapsList cache;
  TLanguageCharMap first{}, second{}, other{};
  cache.GetMap(kGerman, 0, first);
  EXPECT_EQ(cache.Count(), 1u);
  cache.GetMap(kGerman, 0, second);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(first, second);
  // The sort is part of the cache key: the same language with sort 1 adds a second map.
  cache.GetMap(kGerman, 1, other);
  EXPECT_EQ(cache.Count(), 2u);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0u);
}

TEST(LanguageCharMaps, GetLanguageCharMapOfLanguageZero) {
  TLanguageCharMap map{};
  GetLanguageCharMap(0, 0, map);
  EXPECT_EQ(map[200], 200);
}

TLanguageStringList SortedList(std::initializer_list<const char*> items,
                               TDuplicates d = TDuplicates::dupIgnore) {
  TLanguageStringList list(kEnglish, 0);
  // Both settings come before the first Add, so the duplicate rule applies to each item as it
  // arrives.
  list.SetDuplicates(d);
  list.SetSorted(true);
  for (const char* s : items) list.Add(s);
  return list;
}

TEST(LanguageStringList, SortsInLocaleOrderIgnoringCase) {
  TLanguageStringList list = SortedList({"banana", "Apple", "cherry", "apple"});
  ASSERT_EQ(list.Count(), 3);  // "apple" duplicates "Apple" and is ignored
  EXPECT_EQ(list.Strings(0), "Apple");
  EXPECT_EQ(list.Strings(1), "banana");
  EXPECT_EQ(list.Strings(2), "cherry");
  EXPECT_EQ(LanguageStringListCompare(list, 0, 1), -1);

  TLanguageStringList bytes(0, 0);  // language 0: whole texts in locale 1033 too
  bytes.SetSorted(true);
  bytes.Add("b");
  bytes.Add("B");
  bytes.Add("a");
  // Three Adds leave two items: without SetDuplicates, "B" is dropped as equal to "b".
  EXPECT_EQ(bytes.Count(), 2);
  EXPECT_EQ(bytes.Strings(0), "a");
}

TEST(LanguageStringList, Find) {
  TLanguageStringList empty(kEnglish, 0);
  empty.SetSorted(true);
  // An impossible value, to show that Find sets the index even when it finds nothing.
  int index = -5;
  EXPECT_FALSE(empty.Find("x", index));
  EXPECT_EQ(index, 0);

  TLanguageStringList list = SortedList({"Apple", "banana"});
  EXPECT_TRUE(list.Find("BANANA", index));
  EXPECT_EQ(index, 1);
  // On a miss the index is where the text would be inserted: "zebra" after both items, "avocado"
  // between them at 1.
  EXPECT_FALSE(list.Find("zebra", index));
  EXPECT_EQ(index, list.Count());
  EXPECT_FALSE(list.Find("avocado", index));
  EXPECT_EQ(index, 1);

  // Sorted, the three texts equal to "b" stand at 1 to 3.
  TLanguageStringList dups = SortedList({"b", "a", "b", "B", "c"}, TDuplicates::dupAccept);
  ASSERT_EQ(dups.Count(), 5);
  EXPECT_TRUE(dups.Find("b", index));
  EXPECT_EQ(index, 1);  // the first of the equal items
  TLanguageStringList strict = SortedList({"a"}, TDuplicates::dupError);
  EXPECT_THROW(strict.Add("A"), classlib::Exception);
}

TEST(LanguageStringList, FindPrefix) {
  TLanguageStringList list = SortedList({"Apple", "banana", "bandit"});
  int index = 0;
  EXPECT_TRUE(list.FindPrefix("app", index, 3));
  EXPECT_EQ(index, 0);
  // The index goes in as the place to start from: "Apple" at 0 has the prefix, but a search from 1
  // does not find it.
  index = 1;
  EXPECT_FALSE(list.FindPrefix("app", index, 3));
  index = 0;
  // Only the first 3 characters count, so the '*' is not compared.
  EXPECT_TRUE(list.FindPrefix("BAN*", index, 3));
  // Where duplicates are not accepted, either match will do; the dupAccept list below must give
  // the first.
  EXPECT_TRUE(index == 1 || index == 2);
  TLanguageStringList dups = SortedList({"banana", "bandit", "band"}, TDuplicates::dupAccept);
  index = 0;
  EXPECT_TRUE(dups.FindPrefix("ban", index, 3));
  EXPECT_EQ(index, 0);  // the first item with that prefix
  index = 0;
  EXPECT_TRUE(list.FindPrefix("banana", index, 0));  // n 0: whole texts
  EXPECT_EQ(index, 1);
  index = 0;
  EXPECT_FALSE(list.FindPrefix("ba", index, 4));  // a shorter item is compared whole
}

TEST(LanguageStringList, UnsortedListsKeepOrderAndObjects) {
  TLanguageStringList list(kEnglish, 0);
  list.AddObject("zeta", 7);
  list.Add("alpha");
  list.Insert(1, "mid", 3);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Strings(1), "mid");
  EXPECT_EQ(list.Objects(0), 7);
  // The list is now zeta, mid, alpha; the search ignores case here too.
  EXPECT_EQ(list.IndexOf("ALPHA"), 2);
  list.Delete(0);
  EXPECT_EQ(list.Strings(0), "mid");
  EXPECT_THROW(list.Strings(5), classlib::Exception);
  // Turning the flag on reorders the items already held: mid, alpha becomes alpha, mid. From then
  // on the order fixes each place, so Insert at a chosen index throws.
  list.SetSorted(true);
  EXPECT_EQ(list.Strings(0), "alpha");
  EXPECT_THROW(list.Insert(0, "x"), classlib::Exception);
}

TEST(SameLanguageStrings, ComparesItemByItemInOrder) {
  TLanguageStringList a(kEnglish, 0), b(kEnglish, 0), c(kEnglish, 0);
  a.Add("The");
  a.Add("of");
  b.Add("THE");
  b.Add("OF");
  c.Add("of");
  c.Add("the");
  EXPECT_TRUE(SameLanguageStrings(kEnglish, 0, &a, &b));
  EXPECT_FALSE(SameLanguageStrings(kEnglish, 0, &a, &c));
  EXPECT_TRUE(SameLanguageStrings(kEnglish, 0, nullptr, nullptr));
  EXPECT_FALSE(SameLanguageStrings(kEnglish, 0, &a, nullptr));
  // The first two items still match, so the extra one alone makes the lists differ.
  b.Add("x");
  EXPECT_FALSE(SameLanguageStrings(kEnglish, 0, &a, &b));
}

}  // namespace
}  // namespace korvax
