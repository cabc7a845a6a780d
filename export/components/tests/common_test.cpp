// The engine exception, the code of foreign exceptions, path names and the
// parameter conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "classlib/db_errors.h"
#include "components/korvax_common.h"
#include "engine/errors/engine_error.h"

namespace korvax::components {
namespace {

// Checks the component layer's helper functions against exact values, with no fixture and no table
// on disk. The exception tests fill the engine's last-error context, raise an error and read each
// item back from the caught object. Path names and parameter conversions run as tables of cases.
// The last test goes on from types and sizes to the bytes GetParamData writes, which for long text
// and memos refer to memory held by a keeper object.
TEST(EngineExceptionTest, CarriesCodeContextAndMessage) {
  try {
    // The context has to be set before the raise: KORVAXError is given only the code, so the names
    // and the OS and socket codes checked below come from this call.
    korvax::SetLastErrorContext(KORVAX_EOF, 5, 10054, "srv", "ann", "Db", "Orders", "Amount", "ByNo", "x");
    KORVAXError(KORVAX_EOF);
    FAIL() << "nothing raised";
  } catch (const classlib::EDatabaseError& e) {
    // Catching the base class shows that a handler for EDatabaseError also receives engine errors.
    // The ASSERT guards the dereferences of k that follow.
    const auto* k = dynamic_cast<const EKORVAXEngineError*>(&e);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->EngineCode(), 8706);
    EXPECT_EQ(k->OSCode(), 5);
    EXPECT_EQ(k->SocketCode(), 10054);
    EXPECT_EQ(k->ContextServer(), "srv");
    EXPECT_EQ(k->ContextUser(), "ann");
    EXPECT_EQ(k->ContextDatabase(), "Db");
    EXPECT_EQ(k->ContextTable(), "Orders");
    EXPECT_EQ(k->ContextField(), "Amount");
    EXPECT_EQ(k->ContextIndex(), "ByNo");
    EXPECT_EQ(k->ContextExtra(), "x");
    EXPECT_EQ(e.Message(), "KORVAX Engine Error # 8706 " + korvax::GetEngineErrorMessage(8706));
    EXPECT_EQ(GetEngineErrorCode(e), 8706);
  }
  // The code is printed unsigned whatever its size.
  try {
    // 65535 would print as -1 if the code passed through a signed 16-bit value. rfind with
    // position 0 matches only at the start of the message.
    korvax::RaiseEngineError(65535);
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.Message().rfind("KORVAX Engine Error # 65535 ", 0), 0u);
  }
}

TEST(EngineExceptionTest, ForeignExceptionsReadAsUnknownOsError) {
  EXPECT_EQ(GetEngineErrorCode(classlib::EDatabaseError("x")), 11047);
  EXPECT_EQ(GetEngineErrorCode(std::runtime_error("x")), 11047);
}

TEST(IsPathNameTest, Cases) {
  struct Case {
    std::string name;
    bool path;
  };
  // An empty name counts as a path; a forward slash alone does not make one. The byte 5C after 81
  // belongs to that character, while the next case has a second 5C that is a real backslash.
  const std::vector<Case> cases = {
      {"", true},           {"C:", true},         {"C:\\Data", true},   {"a\\b", true},
      {"Memory", false},    {"KORVAXdb", false},  {"data/6", false},
      {"\x81\x5C", false},  // a double-byte character whose trail byte is "\"
      {"\x81\x5C\\x", true}, {"\xB1\xED:", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPathName(c.name), c.path) << c.name;
}

TEST(ParamConversionTest, TypesSizesAndValues) {
  struct Case {
    classlib::TFieldType type;
    std::string value;
    std::uint8_t engineType;
    std::int32_t size;
  };
  // The lengths straddle the limit for text stored in place: 250 characters plus the closing zero
  // take 251 bytes as type 1, while 251 characters become type 3 with the reference size.
  // ftWideString does not switch here: 251 characters stay type 1 with 252 bytes.
  const std::string s250(250, 'a');
  const std::string s251(251, 'b');
  const std::int32_t ref = kParamBlobReferenceSize;
  const std::vector<Case> cases = {
      {classlib::ftString, s250, 1, 251},    {classlib::ftString, s251, 3, ref},
      {classlib::ftFixedChar, s250, 1, 251}, {classlib::ftFixedChar, s251, 3, ref},
      {classlib::ftWideString, s251, 1, 252}, {classlib::ftMemo, "memo", 3, ref},
      {classlib::ftBlob, "bytes", 3, ref},   {classlib::ftOraBlob, "ora", 3, ref},
      {classlib::ftOraClob, "clob", 3, ref}, {classlib::ftInteger, "7", 6, 4},
      {classlib::ftSmallint, "7", 5, 2},     {classlib::ftWord, "7", 12, 2},
      {classlib::ftBoolean, "True", 4, 2},   {classlib::ftFloat, "1.5", 7, 8},
      {classlib::ftCurrency, "1.5", 7, 8},   {classlib::ftBCD, "1.5", 8, 34},
      {classlib::ftDate, "2", 2, 4},         {classlib::ftTime, "0.5", 10, 4},
      {classlib::ftDateTime, "2", 11, 8},    {classlib::ftLargeint, "9", 18, 8},
      {classlib::ftGuid, "g", 1, 2},         {classlib::ftVariant, "v", 0, 0},
      {classlib::ftUnknown, "", 0, 0},
  };
  for (const Case& c : cases) {
    classlib::TParam p("p", c.type);
    if (!c.value.empty()) p.SetValue(classlib::Variant::FromString(c.value));  // else: never assigned
    EXPECT_EQ(GetParamFieldType(p), c.engineType) << int(c.type) << " " << c.value.size();
    EXPECT_EQ(GetParamDataSize(p), c.size) << int(c.type) << " " << c.value.size();
  }
}

TEST(ParamConversionTest, BlobReferencesPointIntoTheKeeper) {
  // One keeper serves both parameters, so keeping the second text must not move the first: the
  // address in a is followed only after b is filled.
  TParamTextKeeper keeper;
  classlib::TParam longText("t", classlib::ftString);
  longText.SetAsString(std::string(300, 'z'));
  classlib::TParam memo("m", classlib::ftMemo);
  memo.SetAsMemo("hello");
  std::uint8_t a[kParamBlobReferenceSize];
  std::uint8_t b[kParamBlobReferenceSize];
  GetParamData(longText, a, keeper);
  GetParamData(memo, b, keeper);
  longText.SetAsString("changed");  // the kept copy stays for the execution
  std::uint32_t length;
  const char* address;
  // A reference is a 4-byte length followed by an address. memcpy reads the address because offset
  // 4 need not be aligned for a pointer.
  std::memcpy(&length, a, 4);
  std::memcpy(&address, a + 4, sizeof address);
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(std::string(address, length), std::string(300, 'z'));
  std::memcpy(&length, b, 4);
  std::memcpy(&address, b + 4, sizeof address);
  EXPECT_EQ(std::string(address, length), "hello");

  classlib::TParam text("s", classlib::ftString);
  text.SetAsString("abc");
  // Short text is written in place, so four bytes are exactly enough for "abc" and its closing
  // zero.
  char value[4];
  GetParamData(text, reinterpret_cast<std::uint8_t*>(value), keeper);
  EXPECT_STREQ(value, "abc");
}

}  // namespace
}  // namespace korvax::components
