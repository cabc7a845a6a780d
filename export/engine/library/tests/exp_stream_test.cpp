/*
 * Checks the writer and reader of expression tree images and the step that moves function
 * arguments into node links. In the argument layout a node is eighteen items, each a four-byte
 * length and its bytes, and the nodes follow depth first. Tests parse a text, write the tree, then
 * walk the image by hand or read it back and compare. Others damage an image or build a false one
 * and expect one error code. The last ones cover the link layout for older servers, where some
 * trees are refused and the caller's tree must stay as it was.
 */
#include "engine/library/exp_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "exp_test_support.h"

namespace korvax::testing {
namespace {

constexpr std::uint8_t kAll = AllowAggregates | AllowAllColumns | AllowExtendedPredicates |
                              AllowParameters | AllowSubSelects;

class ExpStreamTest : public PoolBalanceTest {
 protected:
  ExpTree Parse(const std::string& text) {
    statement_.parser.SetText(text);
    statement_.parser.NextToken();
    return statement_.parser.ParseExpression(kAll);
  }
  FakeStatement statement_;
};

std::uint32_t U32At(const BlockBuffer& b, std::int32_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.Data() + at, 4);
  return v;
}

// Items of the argument-layout node at offset `at`: {offset of item, length}.
std::vector<std::pair<std::int32_t, std::uint32_t>> Items(const BlockBuffer& b, std::int32_t at,
                                                          int count = 18) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> items;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t n = U32At(b, at);
    items.emplace_back(at, n);
    // Steps over the length prefix and the body: a first item of three bytes at 0 puts the second
    // at 7.
    at += 4 + static_cast<std::int32_t>(n);
  }
  return items;
}

std::string TextAt(const BlockBuffer& b, std::int32_t at) {
  return std::string(reinterpret_cast<const char*>(b.Data() + at + 4), U32At(b, at));
}

// Fields the stream carries, compared over the whole tree.
void ExpectSameCarriedTree(const TExpToken* a, const TExpToken* b) {
  // ASSERT returns from this call only; the callers up the recursion go on. It guards the lines
  // below from a null pointer on one side.
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  EXPECT_EQ(a->Text, b->Text);
  EXPECT_EQ(a->Kind, b->Kind);
  EXPECT_EQ(a->Code, b->Code);
  EXPECT_EQ(a->OptimizeLevel, b->OptimizeLevel);
  EXPECT_EQ(a->ColumnName, b->ColumnName);
  EXPECT_EQ(a->FieldNumber, b->FieldNumber);
  EXPECT_EQ(a->IsNull, b->IsNull);
  EXPECT_EQ(a->PartialLength, b->PartialLength);
  EXPECT_EQ(a->PartialNoCase, b->PartialNoCase);
  EXPECT_EQ(a->DataType, b->DataType);
  EXPECT_EQ(a->SubType, b->SubType);
  EXPECT_EQ(a->Scale, b->Scale);
  // A size mismatch has to stop here, or memcmp would read past the shorter value.
  ASSERT_EQ(a->DataSize(), b->DataSize());
  if (a->DataSize()) {
    EXPECT_EQ(std::memcmp(a->Value(), b->Value(), a->DataSize()), 0);
  }
  ExpectSameCarriedTree(a->Left, b->Left);
  ExpectSameCarriedTree(a->Right, b->Right);
  ASSERT_EQ(a->Arguments.size(), b->Arguments.size());
  for (std::size_t i = 0; i < a->Arguments.size(); ++i)
    ExpectSameCarriedTree(a->Arguments[i], b->Arguments[i]);
}

TEST_F(ExpStreamTest, OneNodeImageLayout) {
  ExpTree n = NewExpTree();
  n->Text = "Qty";
  n->Kind = ekColumn;
  n->ColumnName = "Qty";
  n->FieldNumber = 0x0102;
  n->OptimizeLevel = 2;
  BlockBuffer image;
  const std::int32_t length = MeasureExpressionStreamV2(n.get(), image);
  // Eighteen length prefixes take 72 bytes and the fixed items 34, together 106; the text and the
  // column name, each Qty, add 3 + 3 for 112.
  EXPECT_EQ(length, 106 + 3 + 3);
  EXPECT_EQ(image.Capacity(), length);
  const auto items = Items(image, 0);
  const std::uint32_t widths[] = {3, 1, 1, 1, 3, 2, 4, 0, 1, 4, 1, 1, 1, 1, 4, 4, 4, 4};
  for (int i = 0; i < 18; ++i) EXPECT_EQ(items[i].second, widths[i]) << "item " << i + 1;
  EXPECT_EQ(image.Data()[items[1].first + 4], ekColumn);
  EXPECT_EQ(image.Data()[items[3].first + 4], 2);
  EXPECT_EQ(image.Data()[items[5].first + 4], 0x02);  // little-endian
  EXPECT_EQ(image.Data()[items[5].first + 5], 0x01);
  // The last four items are left offset, right offset, argument count and arguments offset, each 0
  // in a leaf.
  for (int i = 14; i < 18; ++i) EXPECT_EQ(U32At(image, items[i].first + 4), 0u);

  ExpTree back;
  EXPECT_EQ(ReadExpressionStream(image.Data(), length, back), length);
  ExpectSameCarriedTree(n.get(), back.get());
  EXPECT_TRUE(back->Arguments.empty());
  EXPECT_EQ(back->Left, nullptr);

  EXPECT_EQ(MeasureExpressionStreamV2(nullptr, image), 0);
  EXPECT_EQ(MeasureExpressionStream(nullptr, image), 0);
  // With no data the reader returns 0 and leaves the tree it was given, instead of raising an
  // error or clearing it.
  ExpTree untouched = NewExpTree();
  TExpToken* before = untouched.get();
  EXPECT_EQ(ReadExpressionStream(nullptr, 10, untouched), 0);
  EXPECT_EQ(untouched.get(), before);
}

TEST_F(ExpStreamTest, NullConstantCarriesNoValueBytes) {
  ExpTree n = Parse("NULL");
  BlockBuffer image;
  MeasureExpressionStreamV2(n.get(), image);
  const auto items = Items(image, 0);
  EXPECT_EQ(U32At(image, items[6].first + 4), 0u);  // data size
  // The value item is still written with length 0, so the node keeps its eighteen items and later
  // positions do not shift.
  EXPECT_EQ(items[7].second, 0u);                   // value item
  EXPECT_EQ(image.Data()[items[8].first + 4], 1);   // null flag
}

TEST_F(ExpStreamTest, FilterImageHoldsNodesDepthFirst) {
  ExpTree tree = Parse("a = 1 OR b = 2");
  BlockBuffer image;
  const std::int32_t length = MeasureExpressionStreamV2(tree.get(), image);
  const char* order[] = {"OR", "=", "a", "1", "=", "b", "2"};
  std::int32_t at = 0;
  for (const char* text : order) {
    ASSERT_LT(at, length);
    EXPECT_EQ(TextAt(image, at), text);
    const auto items = Items(image, at);
    at = items[17].first + 8;  // after the arguments offset item
  }
  EXPECT_EQ(at, length);
  // The OR node's LeftOffset is its own image size.
  const auto orItems = Items(image, 0);
  EXPECT_EQ(U32At(image, orItems[14].first + 4), tree->StreamSizeArgs());
}

TEST_F(ExpStreamTest, EveryNodeKindRoundTrips) {
  const char* texts[] = {
      "NOT a",
      "-a * 2.5 + 'x' || #65",
      "a = ? AND b IS NULL",
      "[Order Date] >= CURRENT_DATE",
      "x IN (SELECT y FROM t)",
      "Name LIKE 'A%' OR Qty BETWEEN 1 AND 5 OR c NOT IN (1, 2, 3)",
      "SUBSTRING(a FROM 1 FOR 2) = REPLACE('a' WITH 'b' IN c)",
      "CAST(a AS DECIMAL(10,2)) + ROUND(f TO 2) + COALESCE(a, b, c)",
      "IF(a > 1 THEN TRIM(BOTH ' ' FROM n) ELSE LOWER(n)) = UPPER(m)",
      "EXTRACT(YEAR FROM d) + POS('a' IN b) + OCCURS('a' IN b) + LENGTH(c) + ABS(d)",
      "TEXTSEARCH('w' IN Notes) AND TEXTOCCURS('w' IN Notes) > LASTAUTOINC('t') + IDENT_CURRENT('t')",
      "COUNT(*) + SUM(a) + RUNSUM(a) + AVG(a) + MIN(a) + MAX(a) + 2147483648",
      "TRUE OR FALSE",
  };
  for (const char* text : texts) {
    ExpTree tree = Parse(text);
    BlockBuffer image;
    const std::int32_t length = MeasureExpressionStreamV2(tree.get(), image);
    ExpTree back;
    ASSERT_EQ(ReadExpressionStream(image.Data(), length, back), length) << text;
    ExpectSameCarriedTree(tree.get(), back.get());
    // Writing the copy again gives the same bytes.
    BlockBuffer again;
    ASSERT_EQ(MeasureExpressionStreamV2(back.get(), again), length);
    EXPECT_EQ(std::memcmp(image.Data(), again.Data(), length), 0) << text;
  }
  // The partial-match comparison is made only for execution, by hand here.
  ExpTree partial = NewExpTree();
  partial->Kind = ekPartial;
  partial->Code = ecEqual;
  partial->PartialLength = 3;
  partial->PartialNoCase = 1;
  // release() keeps the temporary ExpTree from freeing the operand that partial now points to.
  partial->Left = Parse("Name").release();
  partial->Right = Parse("'abc'").release();
  BlockBuffer image;
  const std::int32_t length = MeasureExpressionStreamV2(partial.get(), image);
  ExpTree back;
  ReadExpressionStream(image.Data(), length, back);
  ExpectSameCarriedTree(partial.get(), back.get());
}

TEST_F(ExpStreamTest, ArgumentLayoutTrimsTrailingEmptyArgumentsAndRefusesGaps) {
  ExpTree cast = Parse("CAST(a AS INTEGER)");
  // Puts an empty entry at index 4, behind the one argument of the CAST; the image drops it and
  // the copy has one argument again.
  cast->SetArgument(4, nullptr);
  BlockBuffer image;
  const std::int32_t length = MeasureExpressionStreamV2(cast.get(), image);
  ExpTree back;
  ReadExpressionStream(image.Data(), length, back);
  EXPECT_EQ(back->Arguments.size(), 1u);

  ExpTree gap = Parse("COALESCE(a, b, c)");
  TExpToken* middle = gap->Arguments[1];
  // The slot is cleared before the node is freed, so the tree does not keep a pointer to it.
  // Leaving out a gap between filled slots would shift the later argument, so the writer raises an
  // error instead.
  gap->Arguments[1] = nullptr;
  FreeExpression(middle);
  EXPECT_EQ(CatchEngineError([&] { MeasureExpressionStreamV2(gap.get(), image); }).code,
            kExpressionNotWritableError);
}

TEST_F(ExpStreamTest, DamagedImagesRaiseAndKeepNoNodes) {
  ExpTree tree = Parse("Name LIKE 'A%' OR Qty BETWEEN 1 AND 5 OR COALESCE(a, b) IN (1, ?)");
  BlockBuffer image;
  const std::int32_t length = MeasureExpressionStreamV2(tree.get(), image);

  // Every truncation.
  for (std::int32_t cut = 0; cut < length; ++cut) {
    std::vector<std::uint8_t> part(image.Data(), image.Data() + length);
    ExpTree back;
    EXPECT_EQ(CatchEngineError([&] { ReadExpressionStream(part.data(), cut, back); }).code,
              kExpressionStreamDamagedError)
        << cut;
    EXPECT_EQ(back, nullptr);
  }

  // Every item length of the first nodes inflated, shrunk or made huge.
  std::int32_t at = 0;
  for (int node = 0; node < 3; ++node) {
    const auto items = Items(image, at);
    for (const auto& [offset, n] : items) {
      // One too long, one too short (2 for an empty item), the largest signed value, and
      // 0xFFFFFFFF, which is -1 when read as signed.
      for (std::uint32_t wrong : {n + 1, n ? n - 1 : 2u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::vector<std::uint8_t> bad(image.Data(), image.Data() + length);
        std::memcpy(bad.data() + offset, &wrong, 4);
        ExpTree back;
        try {
          // A wrong length may still give a readable image, so success is accepted; what is
          // checked is that a failure is the damage error. Another exception type fails the test.
          ReadExpressionStream(bad.data(), length, back);
        } catch (const EKORVAXEngineError& e) {
          EXPECT_EQ(e.ErrorCode(), kExpressionStreamDamagedError);
        }
      }
    }
    at = items[17].first + 8;
  }

  // Every byte flipped: either a tree or an engine error, never a crash.
  std::mt19937 random(7);
  for (std::int32_t i = 0; i < length; ++i) {
    std::vector<std::uint8_t> bad(image.Data(), image.Data() + length);
    // The mask is 1 to 255, never 0, so the byte really changes.
    bad[i] ^= static_cast<std::uint8_t>(1 + random() % 255);
    ExpTree back;
    try {
      ReadExpressionStream(bad.data(), length, back);
    } catch (const EKORVAXEngineError& e) {
      EXPECT_EQ(e.ErrorCode(), kExpressionStreamDamagedError);
    }
  }
}

// Hand-built images for the checks a writer never trips.
class ImageBuilder {
 public:
  // Appends one item, the length low byte first and then the body, so data must point to at least
  // n bytes.
  ImageBuilder& Item(const void* data, std::uint32_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    bytes.insert(bytes.end(), len, len + 4);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  ImageBuilder& U8(std::uint8_t v) { return Item(&v, 1); }
  ImageBuilder& I32(std::int32_t v) { return Item(&v, 4); }
  // A node with the given kind, column name length, links and argument count.
  ImageBuilder& Node(std::uint8_t kind, std::uint32_t nameLength = 0, std::int32_t left = 0,
                     std::int32_t right = 0, std::int32_t count = 0, std::int32_t argsAt = 0) {
    // Writes the eighteen items in the writer's order, with a one-byte text and no value: 107
    // bytes plus the name. Links, count and offset go in as given, even when no such node follows.
    std::string name(nameLength, 'n');
    const std::uint16_t field = 0;
    Item("t", 1).U8(kind).U8(0).U8(0).Item(name.data(), nameLength).Item(&field, 2).I32(0).Item("", 0);
    U8(0).I32(0).U8(0).U8(0).U8(0).U8(0).I32(left).I32(right).I32(count).I32(argsAt);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

TEST_F(ExpStreamTest, HostileImagesAreRefused) {
  struct Case {
    const char* what;
    ImageBuilder image;
  };
  // The length prefixes in these images are true; what is wrong is the content, such as a count of
  // 1000000 arguments or an operand that is not there.
  std::vector<Case> cases;
  cases.push_back({"unknown kind", ImageBuilder().Node(7)});
  cases.push_back({"name of 256 bytes", ImageBuilder().Node(ekColumn, 256)});
  cases.push_back({"argument count beyond the image", ImageBuilder().Node(ekFunction, 0, 0, 0, 1000000, 109)});
  cases.push_back({"empty entries without end", ImageBuilder().Node(ekFunction, 0, 0, 0, 0x7FFFFFFF, 0)});
  cases.push_back({"negative count", ImageBuilder().Node(ekFunction, 0, 0, 0, -1, 0)});
  cases.push_back({"unary without operand", ImageBuilder().Node(ekUnary)});
  cases.push_back({"binary without right operand", ImageBuilder().Node(ekBinary, 0, 1).Node(ekColumn)});
  {
    ImageBuilder deep;
    // Each unary node says it has an operand, and the next node takes that place, so the depth
    // grows by one per node.
    for (int i = 0; i < kMaxStreamDepth + 10; ++i) deep.Node(ekUnary, 0, 1);
    cases.push_back({"nesting deeper than the limit", deep});
  }
  for (const Case& c : cases) {
    ExpTree back;
    const auto& bytes = c.image.bytes;
    EXPECT_EQ(CatchEngineError([&] {
                ReadExpressionStream(bytes.data(), static_cast<std::int32_t>(bytes.size()), back);
              }).code,
              kExpressionStreamDamagedError)
        << c.what;
  }
  // A string that lost its terminator still has a zero behind it.
  ImageBuilder s;
  const std::string text(256, 'x');
  const std::uint16_t field = 0;
  s.Item("s", 1).U8(ekConstant).U8(0).U8(0).Item("", 0).Item(&field, 2).I32(256).Item(text.data(), 256);
  s.U8(0).I32(0).U8(0).U8(1).U8(0).U8(0).I32(0).I32(0).I32(0).I32(0);
  ExpTree back;
  ReadExpressionStream(s.bytes.data(), static_cast<std::int32_t>(s.bytes.size()), back);
  // Index 256 is the first byte behind the 256 in the image, so the capacity is asserted before it
  // is read.
  ASSERT_GT(back->ValueCapacity(), 256);
  EXPECT_EQ(back->Value()[256], 0);
}

TEST_F(ExpStreamTest, LinkingMovesArgumentsIntoLinks) {
  ExpTree ifNode = Parse("IF(c, x, y)");
  TExpToken* c = ifNode->Arguments[0];
  TExpToken* x = ifNode->Arguments[1];
  TExpToken* y = ifNode->Arguments[2];
  LinkFunctionArguments(ifNode.get());
  EXPECT_EQ(ifNode->Left, c);
  EXPECT_EQ(ifNode->Right, x);
  EXPECT_EQ(ifNode->Third, y);
  EXPECT_TRUE(ifNode->Arguments.empty());

  struct Case {
    const char* text;
    const char* links;  // L/R/T of the root, then each Right chain
  };
  auto show = [](const TExpToken* n) {
    std::string s;
    // Follows the Right links only, so 1>2 means that node 1 has node 2 as its Right.
    for (const TExpToken* r = n; r; r = r->Right) s += (s.empty() ? "" : ">") + r->Text;
    return s;
  };
  // Left gets the value worked on, whatever its place in the text: REPLACE('s' WITH 'r' IN a)
  // gives Left a, with s in Right and r as the Right of s. The list of an IN becomes the same kind
  // of chain.
  const Case cases[] = {
      {"SUBSTRING(a FROM 1 FOR 2)", "L=a R=1>2"},
      {"REPLACE('s' WITH 'r' IN a)", "L=a R=s>r"},
      {"POS('s' IN a)", "L=a R=s"},
      {"TRIM(LEADING 'x' FROM a)", "L=a R=x"},
      {"CAST(a AS CHAR(5))", "L=a R=5"},
      {"ROUND(a TO 2)", "L=a R=2"},
      {"UPPER(SUBSTRING(a FROM 1))", "L=SUBSTRING R="},
      {"a BETWEEN 1 AND 2", "L=a R=1>2"},
      {"a NOT IN (1, 2, 3)", "L=a R=1>2>3"},
      {"a LIKE 'x%'", "L=a R=x%"},
  };
  for (const Case& k : cases) {
    ExpTree tree = Parse(k.text);
    LinkFunctionArguments(tree.get());
    const std::string links =
        "L=" + std::string(tree->Left ? tree->Left->Text : "") + " R=" + show(tree->Right);
    EXPECT_EQ(links, k.links) << k.text;
    EXPECT_TRUE(tree->Arguments.empty()) << k.text;
  }
}

TEST_F(ExpStreamTest, LinkLayoutWorksOnACopyAndKeepsTheCallersTree) {
  // Parses to 16 nodes: seven operators and functions (OR, AND, two =, UPPER, BETWEEN, SUBSTRING)
  // and nine columns or constants. The link image is therefore 128 bytes shorter.
  ExpTree tree = Parse("UPPER(Name) = 'A' AND Qty BETWEEN 1 AND 5 OR SUBSTRING(a FROM 1 FOR 2) = 'x'");
  BlockBuffer before;
  const std::int32_t v2Length = MeasureExpressionStreamV2(tree.get(), before);
  BlockBuffer links;
  const std::int32_t length = MeasureExpressionStream(tree.get(), links);
  EXPECT_EQ(links.Capacity(), length);
  // 16 nodes of 98 instead of 106 bytes plus their texts, names and values.
  EXPECT_EQ(length, v2Length - 16 * 8);
  BlockBuffer after;
  ASSERT_EQ(MeasureExpressionStreamV2(tree.get(), after), v2Length);
  EXPECT_EQ(std::memcmp(before.Data(), after.Data(), v2Length), 0);
  // Left of OR is AND, whose Right is the BETWEEN; its three arguments would be gone if linking
  // had run on the caller's tree.
  EXPECT_EQ(tree->Left->Right->Arguments.size(), 3u);
}

// A chained argument needs its own Right link for the next one: in a BETWEEN b + 1 AND 5, the +
// already uses Right for 1, so hanging 5 there would lose it. Both calls must leave the tree
// unchanged when they refuse; LinkFunctionArguments works on the tree itself, so the byte
// comparison would show a half-linked one.
TEST_F(ExpStreamTest, TreesAnOlderServerCannotReadAreRefusedUnchanged) {
  const char* texts[] = {
      "COALESCE(a, b) = 1",                // keeps its argument list
      "IFNULL(a, 1, 2)",
      "TEXTSEARCH('w' IN Notes)",
      "a LIKE 'x' || y",                   // pattern is no plain value
      "a BETWEEN b + 1 AND 5",             // bound would lose its own links
      "a IN (1, b * 2)",
      "SUBSTRING(a FROM 1 FOR LENGTH(b))",
      "x IN (SELECT y FROM t)",
  };
  for (const char* text : texts) {
    ExpTree tree = Parse(text);
    BlockBuffer before;
    const std::int32_t length = MeasureExpressionStreamV2(tree.get(), before);
    BlockBuffer image;
    EXPECT_EQ(CatchEngineError([&] { MeasureExpressionStream(tree.get(), image); }).code,
              kExpressionNotForOldServerError)
        << text;
    EXPECT_EQ(CatchEngineError([&] { LinkFunctionArguments(tree.get()); }).code,
              kExpressionNotForOldServerError)
        << text;
    BlockBuffer after;
    ASSERT_EQ(MeasureExpressionStreamV2(tree.get(), after), length) << text;
    EXPECT_EQ(std::memcmp(before.Data(), after.Data(), length), 0) << text;
  }
}

}  // namespace
}  // namespace korvax::testing
