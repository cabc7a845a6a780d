// Fuzz entry for the expression parser and the stream reader.
//
// The first input byte chooses the target: even bytes feed the rest to the
// parser as SQL text (the second byte gives the parse flags), odd bytes feed
// it to the stream reader as an image.  A tree that was read is written again
// in both layouts and read back.  Engine errors are the expected way to
// refuse input; anything else (a crash, a sanitizer report, another
// exception, a leaked node) is a finding.
//
// The same entry runs inside library_tests over seeds and generated inputs;
// tests/fuzz/CMakeLists.txt builds it as a libFuzzer binary with clang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/exp_stream.h"
#include "engine/library/exp_token.h"
#include "engine/library/expression_parser.h"
#include "engine/library/tests/exp_test_support.h"

namespace {

void FuzzParser(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  korvax::testing::FakeStatement statement;
  korvax::TExpressionParser& p = statement.parser;
  p.SetText(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  p.NextToken();
  korvax::ExpTree tree = p.ParseExpression(data[0] & 31);
  korvax::BlockBuffer image;
  const std::int32_t length = korvax::MeasureExpressionStreamV2(tree.get(), image);
  korvax::ExpTree back;
  if (korvax::ReadExpressionStream(image.Data(), length, back) != length) std::abort();
  p.TextSinceMark();
  while (!p.TokenKindIs(korvax::tkEnd)) p.NextToken();
}

void FuzzReader(const std::uint8_t* data, std::size_t size) {
  korvax::ExpTree tree;
  korvax::ReadExpressionStream(data, static_cast<std::int32_t>(size), tree);
  korvax::BlockBuffer image;
  const std::int32_t length = korvax::MeasureExpressionStreamV2(tree.get(), image);
  korvax::ExpTree back;
  if (korvax::ReadExpressionStream(image.Data(), length, back) != length) std::abort();
  korvax::BlockBuffer links;
  korvax::MeasureExpressionStream(tree.get(), links);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  korvax::InitializeExpTokenPool();
  const std::int64_t inUse = korvax::ExpTokenPool()->InUseCount();
  try {
    if (data[0] % 2 == 0) {
      FuzzParser(data + 1, size - 1);
    } else {
      FuzzReader(data + 1, size - 1);
    }
  } catch (const korvax::EKORVAXEngineError&) {
  }
  if (korvax::ExpTokenPool()->InUseCount() != inUse) std::abort();
  return 0;
}
