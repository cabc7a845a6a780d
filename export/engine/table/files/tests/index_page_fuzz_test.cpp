// Bounded fuzz run of the index page decoder (the fuzz entry of
// fuzz/table_fuzz_entries.h): valid page images of every
// encoding, mutated at random, must decode or be refused with a corruption
// error; what decodes must encode and decode again to the same entries.
// The run has a fixed number of rounds (KORVAX_FUZZ_ROUNDS, default 10000).
#include <random>

#include "fuzz_rounds.h"
#include "index_test_support.h"
#include "table_fuzz_entries.h"

namespace index_tests {
namespace {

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
      const int len = static_cast<int>(rnd() % k.ks);
      for (int b = 0; b < len; ++b) key[b] = static_cast<std::uint8_t>('A' + rnd() % 3);
      keys.push_back(key);
    }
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
    input[4] = 1;
    page.WriteToBuffer(input.data() + 6);
    seeds.push_back(input);
  }
  return seeds;
}

TEST(IndexPageFuzzTest, MutatedPagesDecodeOrAreRefused) {
  const auto seeds = Seeds();
  for (const auto& s : seeds) EXPECT_TRUE(korvax::fuzz::IndexPageFuzzOneInput(s.data(), s.size()));
  const int planned = korvax::testing::FuzzRoundsFromEnvironment(10000);
  const int rounds = korvax::testing::RunFuzzRounds(
      20240612, planned, [&](std::mt19937& rnd) {
    std::vector<std::uint8_t> input = seeds[rnd() % seeds.size()];
    const int edits = 1 + static_cast<int>(rnd() % 8);
    for (int e = 0; e < edits; ++e) {
      // Most edits land in the page header and the first entries.
      const std::size_t span = rnd() % 4 == 0 ? input.size() : 80;
      const std::size_t at = rnd() % std::min(span, input.size());
      switch (rnd() % 3) {
        case 0: input[at] = static_cast<std::uint8_t>(rnd()); break;
        case 1: input[at] ^= static_cast<std::uint8_t>(1u << (rnd() % 8)); break;
        default: input[at] = rnd() % 2 ? 0xFF : 0x00; break;
      }
    }
    EXPECT_TRUE(korvax::fuzz::IndexPageFuzzOneInput(input.data(), input.size()));
    return !HasFailure();
  });
  EXPECT_EQ(rounds, planned);
}

}  // namespace
}  // namespace index_tests
