// Runs the fuzz entry over seeds and over seeded random mutations of them, so
// that every test run covers the parser and the stream reader with hostile
// input (under the sanitizer build as well).  Longer runs: the libFuzzer
// binary of tests/fuzz.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/library/exp_stream.h"
#include "exp_test_support.h"

// Only declared here, so the test has to be linked with the object that defines the fuzz entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace korvax::testing {
namespace {

class ExpFuzzTest : public PoolBalanceTest {};

// Makes two seeds of each text: the byte 0, the flags byte 31 and the text for the parser, and the
// byte 1 followed by the written image of the parsed tree for the stream reader.
std::vector<std::vector<std::uint8_t>> Seeds() {
  const char* texts[] = {
      "a = 1 OR b = 2",
      "UPPER(Name) = 'A' AND Qty BETWEEN 1 AND 5",
      "x IN (SELECT y FROM t WHERE z NOT IN (SELECT w FROM u)) AND ? = 1",
      "IF(a > 1 THEN SUBSTRING(b FROM 1 FOR 2) ELSE CAST(c AS DECIMAL(10,2)))",
      "TRIM(LEADING ' ' FROM n) || #65 || 'it''s' || [Order Date] || t.\"c\"",
      "COUNT(*) + SUM(a) / 2.5e3 - -.5",
      "a LIKE 'x%' AND b IS NOT NULL AND c NOT BETWEEN 1 AND 2 /* note */",
      "EXTRACT(YEAR FROM CURRENT_DATE()) + ROUND(f TO 2) + COALESCE(a, b, NULL)",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  FakeStatement statement;
  for (const char* text : texts) {
    std::vector<std::uint8_t> parse = {0, 31};
    parse.insert(parse.end(), text, text + std::strlen(text));
    seeds.push_back(parse);
    statement.parser.SetText(text);
    statement.parser.NextToken();
    ExpTree tree = statement.parser.ParseExpression(31);
    BlockBuffer image;
    const std::int32_t length = MeasureExpressionStreamV2(tree.get(), image);
    std::vector<std::uint8_t> read = {1};
    read.insert(read.end(), image.Data(), image.Data() + length);
    seeds.push_back(read);
  }
  return seeds;
}

TEST_F(ExpFuzzTest, SeedsAndMutationsAreRefusedOrParsedNeverCrash) {
  const auto seeds = Seeds();
  // The output of mt19937 is fixed by the standard, so each run makes the same mutations and a
  // failure can be repeated.
  std::mt19937 random(20240501);
  const char alphabet[] = "()[]'\"#.,*?+-/|<>= \r\n01239eE_aAzZ\x81\x5D\xFE";
  for (const auto& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
  for (int round = 0; round < 6000; ++round) {
    std::vector<std::uint8_t> input = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && input.size() > 2; ++e) {
      // Position 0 is never chosen, which keeps the byte that tells a text seed from an image
      // seed; the flags byte at 1 may change. The loop condition keeps input.size() - 1 at 2 or
      // more, so the modulus is never zero.
      const std::size_t at = 1 + random() % (input.size() - 1);
      switch (random() % 4) {
        case 0:
          input[at] = static_cast<std::uint8_t>(random());
          break;
        case 1:
          input[at] = static_cast<std::uint8_t>(alphabet[random() % (sizeof alphabet - 1)]);
          break;
        case 2:
          // Removes one to eight bytes, cut off at the end of the input: with 10 bytes and at = 8,
          // no more than the last two can go.
          input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + 1 + random() % 8)));
          break;
        default:
          input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                       static_cast<std::uint8_t>(alphabet[random() % (sizeof alphabet - 1)]));
      }
    }
    // Nothing is compared: a round passes when the entry returns.
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
}

}  // namespace
}  // namespace korvax::testing
