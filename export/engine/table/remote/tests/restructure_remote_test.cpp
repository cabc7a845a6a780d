// Restructuring a table of a remote session: one request with the checked
// definition, byte for byte; the cursor checks come first.
#include <gtest/gtest.h>

#include "engine/table/operations/restructure.h"
#include "remote_test_support.h"

namespace korvax::testing {
namespace {

TNewTableDefinition Definition() {
  TNewTableDefinition d;
  d.Fields = {MakeField(1, "Name", ftString, 20), MakeField(3, "Memo", ftBlob, 0, fstMemo),
              MakeField(2, "Qty", ftInteger)};
  d.Indexes[0].FieldNumbers[0] = 2;
  d.Indexes[1].Name.Assign("ByName");
  d.Indexes[1].FieldNumbers[0] = 1;
  d.SecondaryCount = 1;
  d.Indexes[kSysTextSlot].FieldNumbers[0] = 3;
  d.Encrypted = true;
  d.Password = " secret ";
  d.Description = "Orders";
  d.UserMajorVersion = 2;
  d.BlobBlockSize = 1024;
  d.LastRecordId = -1;
  d.TextParams.HasStopWords = true;
  d.TextParams.StopWords = {"the"};
  return d;
}

using RemoteRestructureTest = RemoteFixture;

TEST_F(RemoteRestructureTest, OneRequestCarriesTheWholeTable) {
  for (const std::int64_t v : {31200, 30300}) {
    SCOPED_TRACE(v);
    Connect(v);
    server.On(REQUEST_RESTRUCTURETABLE, [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {}); });
    TDataCursor c(*dir);
    c.SetTableName("Orders");
    c.SetExclusive(true);
    TNewTableDefinition def = Definition();
    c.RestructureTable(def, true);
    std::vector<std::string> values = {U32(kCursorHandle), "Orders", U8(0), U16(0), U16(0), U16(2), U16(0),
                                       U8(1), "secret", "Orders", U16(1024), U16(3)};
    for (const TFieldDefinition& f : def.Fields) values.push_back(BytesOf(f));
    values = Join(values, {U8(1), BytesOf(def.Indexes[0]), BytesOf(def.Indexes[1])});
    if (v >= 30400) values = Join(values, {BytesOf(def.Indexes[kSysTextSlot]), I32(1), "the", "", ""});
    values = Join(values, {U8(1), I32(-1), U8(1), U8(0), U8(0)});
    ExpectLastRequest(REQUEST_RESTRUCTURETABLE, values);
    EXPECT_FALSE(c.IsOpen());
  }

  // Refused before anything is sent.
  const auto sent = RequestsWithCode(REQUEST_RESTRUCTURETABLE).size();
  TDataCursor shared(*dir);
  shared.SetTableName("Orders");
  TNewTableDefinition def = Definition();
  EXPECT_EQ(EngineCodeOf([&] { shared.RestructureTable(def, false); }), KORVAX_NEEDEXCLACCESS);
  TDataCursor bad(*dir);
  bad.SetTableName("Orders");
  bad.SetExclusive(true);
  def.Fields[0].FieldName.Assign("1st");
  EXPECT_EQ(EngineCodeOf([&] { bad.RestructureTable(def, false); }), KORVAX_INVALIDFIELDNAME);
  EXPECT_EQ(RequestsWithCode(REQUEST_RESTRUCTURETABLE).size(), sent);
}

}  // namespace
}  // namespace korvax::testing
