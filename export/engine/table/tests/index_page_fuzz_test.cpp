// Bounded fuzz run of the index page decoder: valid page images of every
// encoding, mutated at random, must decode or be refused with a corruption
// error; what decodes must encode and decode again to the same entries.
// The run is time-boxed (KORVAX_FUZZ_SECONDS, default 2).
#include <random>

#include "fuzz_rounds.h"
#include "index_test_support.h"

namespace index_tests {
namespace {

// One input: 6 attribute bytes (key size low/high, flags, compression, slot,
// unused) and a page image.
int IndexPageFuzzOne(const std::uint8_t* data, std::size_t size) {
  // An input without all six attribute bytes tells nothing about a page, so it is dropped before
  // data[0] to data[4] are read.
  if (size < 6) return 0;
  // The remainder keeps the size within 1 to kMaxIndexKeySize whatever the two bytes hold. Seeds
  // stores the size less one to match: a size of 5 is stored as 4, 0 and comes back as 1 + 4.
  const std::uint16_t ks = static_cast<std::uint16_t>(1 + (data[0] | (data[1] << 8)) % kMaxIndexKeySize);
  const bool unique = data[2] & 1;
  const bool noKeyCounts = data[2] & 2;
  const std::uint8_t compression = data[3] % 4;
  const std::uint8_t slot = data[4] % kIndexSlotCount;
  // ReadFromBuffer gets a full page in every case: a short input leaves zeros at the end, and
  // bytes beyond kIndexPageSize are cut off.
  std::vector<std::uint8_t> image(kIndexPageSize, 0);
  std::copy(data + 6, data + std::min<std::size_t>(size, 6 + kIndexPageSize), image.begin());
  TPage page(nullptr);
  try {
    page.SetAttributes(slot, ks, false, unique, noKeyCounts, compression);
  } catch (const EKORVAXEngineError&) {
    return 0;
  }
  try {
    page.ReadFromBuffer(image.data(), false);
  } catch (const EKORVAXEngineError& e) {
    // Refusing a damaged page is a pass only with the corruption code. ADD_FAILURE does not throw,
    // so the round still returns and the caller's HasFailure check ends the run.
    if (e.ErrorCode() != KORVAX_INDEXCORRUPT) ADD_FAILURE() << "unexpected code " << e.ErrorCode();
    return 0;
  }
  // Exercise the readers of a decoded page.
  (void)page.GetTotalKeys();
  TByteOrderCursor cursor;
  // Entries are numbered from 1, so the first and last keys used below exist only when EntryCount
  // is above zero.
  if (page.EntryCount > 0 && page.PageType != ptRawData) {
    int pos = 0;
    std::int32_t count = 0;
    page.FindKeyPosition(cursor, page.GetEntryKey(page.EntryCount), true, pos, count);
    page.SeekKeyInRange(cursor, page.GetEntryKey(1), false, pos, count, page.GetEntryKey(page.EntryCount));
    if (page.IsLeaf()) (void)page.CountConsecutiveRecords(1000, 1, 1);
  }
  if (page.PageType == ptRawData) return 0;
  page.UpdateCompression();
  std::vector<std::uint8_t> again(kIndexPageSize);
  try {
    page.WriteToBuffer(again.data());
  } catch (const EKORVAXEngineError&) {
    return 0;  // prefixes recomputed over damaged keys may not fit again
  }
  // The attributes are not taken from the image, so the second page must be given the same ones
  // before it reads. This read stands outside any try block: a page that was written but cannot be
  // read back fails the test.
  TPage back(nullptr);
  back.SetAttributes(slot, ks, false, unique, noKeyCounts, compression);
  back.ReadFromBuffer(again.data(), false);
  EXPECT_EQ(back.EntryCount, page.EntryCount);
  // EXPECT_EQ goes on after a mismatch, so the loop is bounded by both counts to stay inside the
  // shorter page.
  for (int i = 1; i <= page.EntryCount && i <= back.EntryCount; ++i) {
    EXPECT_EQ(std::memcmp(back.GetEntryKey(i), page.GetEntryKey(i), ks), 0);
    EXPECT_EQ(back.GetEntryValue(i), page.GetEntryValue(i));
  }
  return 0;
}

// Builds one valid input per kind, in the byte layout IndexPageFuzzOne reads. The fixed generator
// seed gives the same inputs on each run.
std::vector<std::vector<std::uint8_t>> Seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  std::mt19937 rnd(7);
  struct Kind {
    std::uint16_t ks;
    bool unique;
    std::uint8_t compression;
    std::uint8_t type;
  };
  const Kind kinds[] = {{5, true, 0, ptRootLeaf},  {9, false, 1, ptLeaf},  {22, true, 3, ptLeaf},
                        {26, false, 2, ptLeaf},    {26, false, 3, ptLeaf}, {10, true, 0, ptNode},
                        {68, false, 3, ptRootLeaf}};
  for (const Kind& k : kinds) {
    TPage page(nullptr);
    page.SetAttributes(1, k.ks, false, k.unique, false, k.compression);
    page.SetPageType(k.type);
    std::vector<std::vector<std::uint8_t>> keys;
    for (int i = 0; i < 60; ++i) {
      std::vector<std::uint8_t> key(k.ks, 0);
      // The length is 0 to ks - 1, so at least the last byte stays zero. With only the letters A
      // to C, neighbouring keys often share prefixes, which gives the compressed kinds something
      // to work on.
      const int len = static_cast<int>(rnd() % k.ks);
      for (int b = 0; b < len; ++b) key[b] = static_cast<std::uint8_t>('A' + rnd() % 3);
      keys.push_back(key);
    }
    // Entries are added in key order below, so the keys are sorted first; repeated ones are
    // dropped, which can leave fewer than 60.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& key : keys) {
      int pos = page.EntryCount;
      page.InsertEntryAt(key.data(), pos);
      page.SetEntryValue(pos, static_cast<std::uint32_t>(rnd()));
      page.SetEntryKeyCount(pos, 1 + rnd() % 50);
    }
    page.UpdateCompression();
    std::vector<std::uint8_t> input(6 + kIndexPageSize);
    input[0] = static_cast<std::uint8_t>((k.ks - 1) & 0xFF);
    input[1] = static_cast<std::uint8_t>((k.ks - 1) >> 8);
    input[2] = k.unique ? 1 : 0;
    input[3] = k.compression;
    // Must be the slot given to SetAttributes above, as IndexPageFuzzOne sets up its page from
    // this byte.
    input[4] = 1;
    page.WriteToBuffer(input.data() + 6);
    seeds.push_back(input);
  }
  return seeds;
}

// The unchanged seeds run first, so a decoder that fails on valid pages shows up before any
// mutation.
TEST(IndexPageFuzzTest, MutatedPagesDecodeOrAreRefused) {
  const auto seeds = Seeds();
  for (const auto& s : seeds) IndexPageFuzzOne(s.data(), s.size());
  const double seconds = korvax::testing::FuzzSecondsFromEnvironment(2.0);
  // The sequence of inputs is fixed by the seed; only how far the run gets depends on the time
  // limit and the machine.
  const int rounds = korvax::testing::RunFuzzRounds(
      20240612, korvax::testing::kUnlimitedFuzzRounds, seconds, [&](std::mt19937& rnd) {
    std::vector<std::uint8_t> input = seeds[rnd() % seeds.size()];
    const int edits = 1 + static_cast<int>(rnd() % 8);
    for (int e = 0; e < edits; ++e) {
      // Most edits land in the page header and the first entries.
      const std::size_t span = rnd() % 4 == 0 ? input.size() : 80;
      // With a span of 80, three times in four, the edit falls in the six attribute bytes or the
      // first 74 bytes of the page image.
      const std::size_t at = rnd() % std::min(span, input.size());
      // A random byte, a single flipped bit, or an extreme value of 0x00 or 0xFF, which pushes
      // counts and lengths to their limits.
      switch (rnd() % 3) {
        case 0: input[at] = static_cast<std::uint8_t>(rnd()); break;
        case 1: input[at] ^= static_cast<std::uint8_t>(1u << (rnd() % 8)); break;
        default: input[at] = rnd() % 2 ? 0xFF : 0x00; break;
      }
    }
    IndexPageFuzzOne(input.data(), input.size());
    return !HasFailure();
  });
  // Guards against a run that passes because it hardly tested anything; a time limit too short for
  // 101 rounds fails here.
  EXPECT_GT(rounds, 100);
}

}  // namespace
}  // namespace index_tests
