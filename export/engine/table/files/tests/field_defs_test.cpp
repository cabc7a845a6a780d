/*
 * Pins the byte layout of stored field definitions and record headers, and tests the sizing,
 * record layout and checking built on them. Def starts from a zeroed definition, EveryTypeTable
 * gathers one field per type, and LayoutRecord fills in the offsets and returns the record size.
 * That size and the laid-out definitions then go to CheckFieldDefinitions, so a table has to be
 * laid out before it can pass the check. StoredTable performs both steps and gives each refusal
 * case a valid table to spoil. The tests share no state; each builds its own definitions.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/errors/korvax_engine_error.h"
#include "engine/table/files/field_defs.h"

namespace korvax {
namespace {

TEST(FieldDefinitionLayout, OffsetsAndSizesOfEveryMember) {
  // The size is kept beside the offset because an offset alone would not show a last member that
  // had grown.
  struct Member {
    const char* name;
    std::size_t offset, size;
  };
// Takes name, offset and size from one token, so the three cannot drift apart. sizeof on the
// qualified member needs no object.
#define MEMBER(m) Member{#m, offsetof(TFieldDefinition, m), sizeof(TFieldDefinition::m)}
  const Member members[] = {
      MEMBER(FieldNo),       MEMBER(FieldName),     MEMBER(Description),   MEMBER(DataType),
      MEMBER(SubType),       MEMBER(Size),          MEMBER(Scale),         MEMBER(PhysicalSize),
      MEMBER(PhysicalScale), MEMBER(Offset),        MEMBER(Required),      MEMBER(CharCase),
      MEMBER(MinValue),      MEMBER(MaxValue),      MEMBER(DefaultValue),  MEMBER(Computed),
      MEMBER(ExpressionRef), MEMBER(HiddenColumn),  MEMBER(Descending),    MEMBER(QualifiedName),
      MEMBER(SourceFieldNo), MEMBER(Position),      MEMBER(SourcePath),
  };
#undef MEMBER
  // Each offset is the previous offset plus the previous size, so there is no padding: 2 + 31 =
  // 33, 33 + 51 = 84, and so on until 359 + 101 = 460. The rows must stay in the order of the
  // members above, because they are matched by index only.
  const std::size_t expected[][2] = {
      {0, 2},    {2, 31},   {33, 51},  {84, 1},   {85, 1},   {86, 1},   {87, 1},   {88, 1},
      {89, 1},   {90, 2},   {92, 1},   {93, 1},   {94, 51},  {145, 51}, {196, 51}, {247, 1},
      {248, 4},  {252, 1},  {253, 1},  {254, 101}, {355, 2}, {357, 2},  {359, 101},
  };
  // A member added to one list and not to the other stops the build instead of being compared with
  // the wrong row.
  static_assert(std::size(members) == std::size(expected));
  for (std::size_t i = 0; i < std::size(members); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(members[i].offset, expected[i][0]);
    EXPECT_EQ(members[i].size, expected[i][1]);
  }
  EXPECT_EQ(sizeof(TFieldDefinition), 768u);
  // The in-memory expression pointer lives in the unused tail.
  EXPECT_GE(offsetof(TFieldDefinition, ExpressionPointer), 460u);
}

TEST(FieldDefinitionLayout, BytesOnDiskAreLittleEndianShortStrings) {
  // Starting from zero leaves the bytes that are not set below in a known state.
  TFieldDefinition d = ZeroFieldDefinition();
  // The two bytes differ, so a swapped byte order shows up: 0x0102 must be stored as 02 01.
  d.FieldNo = 0x0102;
  d.FieldName.Assign("Name");
  d.DataType = ftString;
  d.Size = 20;
  d.Offset = 0x0A0B;
  d.DefaultValue.Assign("abc");
  d.SourceFieldNo = 0x0304;
  // Copying the object out gives the bytes just as they lie in memory, which is what the offsets
  // below index.
  unsigned char b[768];
  std::memcpy(b, &d, sizeof b);
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x01);
  // A short string is a length byte followed by its characters, so the text of the name starts at
  // 3, not 2.
  EXPECT_EQ(b[2], 4);
  EXPECT_EQ(std::memcmp(b + 3, "Name", 4), 0);
  EXPECT_EQ(b[84], ftString);
  EXPECT_EQ(b[86], 20);
  EXPECT_EQ(b[90], 0x0B);
  EXPECT_EQ(b[91], 0x0A);
  EXPECT_EQ(b[196], 3);
  EXPECT_EQ(std::memcmp(b + 197, "abc", 3), 0);
  EXPECT_EQ(b[355], 0x04);
  EXPECT_EQ(b[356], 0x03);

  // Cut to capacity; a damaged length byte reads no further than capacity.
  d.FieldName.Assign(std::string(40, 'x'));
  // FieldName takes 31 bytes, one for the length and 30 for text, so 40 characters are cut to 30.
  EXPECT_EQ(d.FieldName.Length, 30);
  d.FieldName.Length = 200;
  EXPECT_EQ(d.FieldName.View().size(), 30u);

  // Only the address of token matters. The cast pointer is compared and never followed.
  int token = 0;
  d.SetExpression(reinterpret_cast<TExpToken*>(&token));
  EXPECT_EQ(d.Expression(), reinterpret_cast<TExpToken*>(&token));
  // An address means nothing once it is stored, so the pointer has to read back as null after this
  // call.
  ClearExpressionForStorage(d);
  EXPECT_EQ(d.Expression(), nullptr);
}

TEST(RecordHeader, NineBytes) {
  std::uint8_t record[9];
  // The status is one byte, followed by two little-endian 32-bit numbers. Counting the bytes 1 to
  // 8 through both numbers makes a swapped order or a shifted field visible.
  WriteRecordHeader(record, {kRecordDeleted, 0x04030201, 0x08070605});
  const std::uint8_t expected[9] = {1, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(record, expected, 9), 0);
  TRecordHeader h = ReadRecordHeader(expected);
  // Packed members are read by value, never bound to references.
  const std::uint32_t link = h.RecordLink, id = h.RecordId;
  EXPECT_EQ(h.RecordStatus, 1);
  EXPECT_EQ(link, 0x04030201u);
  EXPECT_EQ(id, 0x08070605u);
  EXPECT_EQ(offsetof(TRecordHeader, RecordLink), 1u);
  EXPECT_EQ(offsetof(TRecordHeader, RecordId), 5u);
}

TEST(FieldPhysicalSize, EveryTypeCode) {
  // type code, physical size with a declared size of 7
  const int cases[][2] = {{0, 7},  {1, 8},  {2, 4},   {3, 8},  {4, 2},  {5, 2},  {6, 4},
                          {7, 8},  {8, 34}, {9, 7},   {10, 4}, {11, 8}, {12, 2}, {13, 4},
                          {14, 10}, {15, 7}, {16, 7}, {17, 7}, {18, 8}, {19, 7}, {200, 7}};
  // A declared size of 7 tells the rules apart: code 1 gives 7 + 1 = 8, fixed types ignore the 7,
  // and codes with no size of their own, such as 0 and 200, return it unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    TFieldDefinition d = ZeroFieldDefinition();
    d.DataType = static_cast<std::uint8_t>(c[0]);
    d.Size = 7;
    d.PhysicalSize = 99;  // a caller's value never counts
    CalcFieldPhysicalSize(d);
    EXPECT_EQ(d.PhysicalSize, c[1]);
  }
  // The physical size of a BCD value is 34 bytes but its key takes only 8, so key lengths cannot
  // be taken from the physical size.
  TFieldDefinition bcd = ZeroFieldDefinition();
  bcd.DataType = ftBCD;
  bcd.Scale = 4;
  CalcFieldPhysicalSize(bcd);
  CalcFieldPhysicalScale(bcd);
  EXPECT_EQ(bcd.PhysicalScale, 4);
  EXPECT_EQ(bcd.PhysicalSize, 34);
  EXPECT_EQ(GetFieldKeyLength(bcd), 8);
  TFieldDefinition str = ZeroFieldDefinition();
  str.DataType = ftString;
  // 250 characters plus one byte make 251, which still fits the one-byte physical size.
  str.Size = 250;
  CalcFieldPhysicalSize(str);
  EXPECT_EQ(str.PhysicalSize, 251);
  EXPECT_EQ(GetFieldKeyLength(str), 251);
}

TFieldDefinition Def(int no, const char* name, std::uint8_t type, std::uint8_t size = 0,
                     std::uint8_t subType = 0) {
  // Offset and the physical sizes stay zero here, so whatever a test later finds in them came from
  // the layout.
  TFieldDefinition d = ZeroFieldDefinition();
  d.FieldNo = static_cast<std::uint16_t>(no);
  d.FieldName.Assign(name);
  d.DataType = type;
  d.Size = size;
  d.SubType = subType;
  return d;
}

// One field of every type, with an auto-increment and a computed field among
// them, and a last field of code 16 that only the layout (not a stored table)
// allows a declared size.
std::vector<TFieldDefinition> EveryTypeTable() {
  // Field numbers run from 1 without gaps, so the field at index i has number i + 1. The tests
  // below rely on this when they pick fields by index, such as defs[16] for number 17.
  std::vector<TFieldDefinition> defs = {
      Def(1, "S", ftString, 10),     Def(2, "D", ftDate),          Def(3, "B", ftBlob, 0, fstMemo),
      Def(4, "L", ftBoolean),        Def(5, "SI", ftSmallInt),     Def(6, "I", ftInteger),
      Def(7, "F", ftFloat),          Def(8, "N", ftBCD),           Def(9, "BY", ftBytes, 5),
      Def(10, "T", ftTime),          Def(11, "TS", ftTimeStamp),   Def(12, "W", ftWord),
      Def(13, "U", ftUInt32),        Def(14, "TB", ftTenByte),     Def(15, "VB", ftVarBytes, 3),
      Def(16, "LI", ftLargeInt),     Def(17, "AI", ftInteger, 0, fstAutoInc),
      Def(18, "C", ftInteger),       Def(19, "X", 16, 6),
  };
  defs[7].Scale = 2;
  defs[17].Computed = 1;
  // An offset that no layout would produce, so that a test can see that computed fields are left
  // alone.
  defs[17].Offset = 777;
  return defs;
}

TEST(RecordLayout, OffsetsOfEveryFieldType) {
  std::vector<TFieldDefinition> defs = EveryTypeTable();
  // Each stored field takes a null byte plus its physical size. The first starts at 9, after the
  // record header, and takes 1 + 11, so the second starts at 21. The auto-increment field gets 5,
  // the place of the record id in the header, and the computed field keeps its 777; neither moves
  // the fields after it.
  const int offsets[] = {9,   21,  26,  35,  38,  41,  46,  55, 90, 96,
                         101, 110, 113, 118, 129, 133, 5,   777, 142};
  ASSERT_EQ(std::size(offsets), defs.size());
  // The last field starts at 142 and takes 1 + 6 bytes, which gives 149.
  EXPECT_EQ(LayoutRecord(defs.data(), static_cast<int>(defs.size()), "T", "D"), 149);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(defs[i].FieldName.Str());
    EXPECT_EQ(defs[i].Offset, offsets[i]);
  }
  EXPECT_EQ(defs[7].PhysicalScale, 2);
  // A stored table gives only strings and bytes a declared size.
  EXPECT_FALSE(CheckFieldDefinitions(defs.data(), static_cast<int>(defs.size()), 149));
  // Without the last field the record ends where that field began, so the size to check against
  // falls from 149 to 142 and the other offsets stay valid.
  defs.pop_back();
  EXPECT_TRUE(CheckFieldDefinitions(defs.data(), static_cast<int>(defs.size()), 142));

  // Values sit after their null byte; the auto-increment field reads the id.
  std::vector<std::uint8_t> record(149, 0);
  // The id is written into the header only. The auto-increment field has no bytes of its own in
  // the record.
  WriteRecordHeader(record.data(), {kRecordLive, 1, 4242});
  EXPECT_EQ(FieldValueOffset(defs[0]), 10);
  EXPECT_EQ(FieldValueOffset(defs[16]), 5);
  EXPECT_FALSE(FieldHasValue(record.data(), defs[5]));
  // 41 is the offset of the null byte of defs[5]. A nonzero byte there means that the field has a
  // value.
  record[41] = 1;
  EXPECT_TRUE(FieldHasValue(record.data(), defs[5]));
  EXPECT_TRUE(FieldHasValue(record.data(), defs[16]));
  std::uint32_t id;
  // The id lies at the odd offset 5, so it is copied out rather than read through a cast pointer.
  std::memcpy(&id, record.data() + FieldValueOffset(defs[16]), 4);
  EXPECT_EQ(id, 4242u);
}

TEST(RecordLayout, SizeLimits) {
  TFieldDefinition onlyAuto = Def(1, "ID", ftInteger, 0, fstAutoInc);
  // An auto-increment field adds nothing, so the record is just the header of 9 bytes.
  EXPECT_EQ(LayoutRecord(&onlyAuto, 1, "T", "D"), 9);
  EXPECT_TRUE(CheckFieldDefinitions(&onlyAuto, 1, 9));

  // 261 bytes fields of 250 (251 each with the null byte) give 65,520.
  auto table = [](std::uint8_t lastSize) {
    // All 261 fields may share the name F because the layout does not look at names; only the
    // check of stored definitions does.
    std::vector<TFieldDefinition> defs;
    for (int i = 1; i <= 261; ++i) defs.push_back(Def(i, "F", ftBytes, 250));
    defs.push_back(Def(262, "G", ftBytes, lastSize));
    return defs;
  };
  // The last field adds 14 + 1 to 65,520 and reaches 65,535, the largest size that 16 bits can
  // hold.
  std::vector<TFieldDefinition> fits = table(14);
  EXPECT_EQ(LayoutRecord(fits.data(), static_cast<int>(fits.size()), "T", "D"), 65535);
  // One byte more gives 65,536.
  std::vector<TFieldDefinition> over = table(15);
  try {
    LayoutRecord(over.data(), static_cast<int>(over.size()), "Big", "D");
    // Without this line a layout that raised nothing would pass the test unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_RECTOOBIG);
    EXPECT_EQ(e.Message(),
              "KORVAX Engine Error # 9477 Maximum record size exceeded in the table 'Big'");
  }

  // 256 value bytes do not fit the physical size byte.
  TFieldDefinition wide = Def(1, "Wide", ftString, 255);
  try {
    LayoutRecord(&wide, 1, "T", "D");
    ADD_FAILURE() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_INVALIDFLDTYPE);
    EXPECT_EQ(e.FieldName(), "Wide");
  }
}

// EveryTypeTable as a stored table: laid out, without the code-16 field.
std::vector<TFieldDefinition> StoredTable() {
  std::vector<TFieldDefinition> defs = EveryTypeTable();
  defs.pop_back();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(LayoutRecord(defs.data(), static_cast<int>(defs.size()), "T", "D"), 142);
  return defs;
}

TEST(StoredDefinitions, EveryRuleBreachIsRefused) {
  using Mutation = std::function<void(std::vector<TFieldDefinition>&, std::uint16_t&)>;
  // Each change breaks one rule. Number 5 at index 3 stands where 4 is due, and "s  " counts as a
  // duplicate of "S" because names compare without regard to case and trailing blanks.
  const struct {
    const char* what;
    Mutation change;
  } cases[] = {
      {"field number out of order", [](auto& d, auto&) { d[3].FieldNo = 5; }},
      {"empty name", [](auto& d, auto&) { d[0].FieldName.Assign(""); }},
      {"name of 31", [](auto& d, auto&) { d[0].FieldName.Length = 31; }},
      {"name starts with a digit", [](auto& d, auto&) { d[1].FieldName.Assign("1D"); }},
      {"name starts with a blank", [](auto& d, auto&) { d[1].FieldName.Assign(" D"); }},
      {"duplicate name", [](auto& d, auto&) { d[2].FieldName.Assign("s  "); }},
      {"type 0", [](auto& d, auto&) { d[4].DataType = 0; }},
      {"string of 251", [](auto& d, auto&) { d[0].Size = 251; }},
      {"size on a fixed type", [](auto& d, auto&) { d[5].Size = 4; }},
      {"scale on a float", [](auto& d, auto&) { d[6].Scale = 1; }},
      {"auto-increment offset", [](auto& d, auto&) { d[16].Offset = 9; }},
      {"field offset", [](auto& d, auto&) { d[10].Offset += 1; }},
      {"record size", [](auto&, auto& size) { size = 143; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case, so that a refusal can only come from the change made in that
    // case.
    std::vector<TFieldDefinition> defs = StoredTable();
    std::uint16_t size = 142;
    c.change(defs, size);
    EXPECT_FALSE(CheckFieldDefinitions(defs.data(), static_cast<int>(defs.size()), size));
  }

  // 1,024 fields are allowed, 1,025 are not.
  auto manyFields = [](int count) {
    // The names have to differ here, since a duplicate would be refused whatever the count. With 3
    // bytes a field, 1,025 fields take only 3,084 bytes, so the record size limit plays no part.
    std::vector<TFieldDefinition> many;
    for (int i = 1; i <= count; ++i)
      many.push_back(Def(i, ("F" + std::to_string(i)).c_str(), ftSmallInt));
    return many;
  };
  for (int count : {1024, 1025}) {
    std::vector<TFieldDefinition> many = manyFields(count);
    std::uint16_t size = LayoutRecord(many.data(), count, "T", "D");
    EXPECT_EQ(CheckFieldDefinitions(many.data(), count, size), count == 1024) << count;
  }

  // Names: a high byte starts an identifier, and stored physical sizes are
  // recomputed rather than trusted.
  std::vector<TFieldDefinition> defs = StoredTable();
  defs[1].FieldName.Assign("\xD7\xD6\xB6\xCE");
  defs[2].PhysicalSize = 0;
  EXPECT_TRUE(CheckFieldDefinitions(defs.data(), static_cast<int>(defs.size()), 142));

  // Value texts go through the caller's check.
  defs[5].MinValue.Assign("abc");
  EXPECT_TRUE(CheckFieldDefinitions(defs.data(), static_cast<int>(defs.size()), 142));
  // Counting the calls shows that empty texts are not handed over: only the minimum of defs[5] is
  // set, and the fields before it cause no call.
  int asked = 0;
  auto numbersOnly = [&](const TFieldDefinition& d, std::string_view text) {
    ++asked;
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  EXPECT_FALSE(CheckFieldDefinitions(defs.data(), static_cast<int>(defs.size()), 142, numbersOnly));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace korvax
