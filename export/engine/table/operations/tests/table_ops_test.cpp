// Table operations: definition checks, create / delete / rename / empty with
// the password check, backups, and the text-index parameter pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/library/text_routines.h"
#include "engine/table/cursor/field_list.h"
#include "engine/table/operations/table_ops.h"
#include "engine/table/session/text_index_params.h"
#include "engine/table/session/tests/table_test_support.h"

namespace korvax::testing {
namespace {

// Name (string 20), Qty (integer), Memo (memo); primary index on Qty, a
// secondary "ByName" on Name, the text index on Memo.
TNewTableDefinition BaseDefinition() {
  TNewTableDefinition d;
  d.Fields = {MakeField(1, "Name", ftString, 20), MakeField(2, "Qty", ftInteger),
              MakeField(3, "Memo", ftBlob, 0, fstMemo)};
  // Index slots hold field numbers, not positions in Fields, and a zero ends the list. Slot 0 is
  // the primary index and the secondaries start at slot 1.
  d.Indexes[0].FieldNumbers[0] = 2;
  d.Indexes[1].Name.Assign("ByName");
  d.Indexes[1].FieldNumbers[0] = 1;
  // Counts the secondary slots alone. The text index has its own slot and is not part of this
  // number, so filling that slot leaves the count at 1.
  d.SecondaryCount = 1;
  d.Indexes[kSysTextSlot].FieldNumbers[0] = 3;
  return d;
}

// Fixture for the table tests. Each call to Ops makes a new TTableOps on the same directory, so
// what one object did is seen by the next through the files and the session, not through state
// left in the object.
class TableOpsTest : public DirectoryTest {
 protected:
  // Exclusive is on by default because CreateTable refuses a shared object with 10253. Pass false
  // to provoke that error.
  std::unique_ptr<TTableOps> Ops(const std::string& name, bool exclusive = true) {
    auto ops = std::make_unique<TTableOps>(*dir, name);
    ops->Exclusive = exclusive;
    return ops;
  }
  // The definition comes in by value, so whatever CreateTable does to it stays out of the caller's
  // copy. The TTableOps is a temporary and is gone when the statement ends.
  void Create(const std::string& name, TNewTableDefinition def = BaseDefinition()) {
    Ops(name)->CreateTable(def);
  }
  bool Exists(const std::string& file) const { return std::filesystem::exists(PathOf(file)); }
};

// Each case changes one thing in a fresh BaseDefinition and names the engine code it must give,
// with 0 for success. Several limits are tested from both sides: a string of 250 passes and 251
// fails, a password of 15 passes and 16 fails.
TEST_F(TableOpsTest, DefinitionChecksGiveTheirErrors) {
  struct Case {
    const char* what;
    std::function<void(TNewTableDefinition&)> change;
    int code;
  };
  const std::vector<Case> cases = {
      {"valid", [](TNewTableDefinition&) {}, 0},
      {"names differing in case", [](auto& d) { d.Fields[1].FieldName.Assign("NAME"); }, 10038},
      {"empty name", [](auto& d) { d.Fields[0].FieldName.Assign("   "); }, 10038},
      {"name starting with a digit", [](auto& d) { d.Fields[0].FieldName.Assign("1st"); }, 10038},
      {"repeated field number", [](auto& d) { d.Fields[1].FieldNo = 1; }, 10000},
      {"type 0", [](auto& d) { d.Fields[1].DataType = 0; }, 10000},
      {"string of 251", [](auto& d) { d.Fields[0].Size = 251; }, 10000},
      {"string of 250", [](auto& d) { d.Fields[0].Size = 250; }, 0},
      {"bad default", [](auto& d) { d.Fields[1].DefaultValue.Assign("abc"); }, 10006},
      {"good bounds", [](auto& d) { d.Fields[1].MinValue.Assign("-5"); d.Fields[1].MaxValue.Assign("12"); }, 0},
      {"primary without fields", [](auto& d) { d.Indexes[0].FieldNumbers[0] = 0; }, 10026},
      {"no primary index", [](auto& d) { d.Indexes[0].FieldNumbers[0] = 0; d.NoPrimaryIndex = true; }, 0},
      {"secondary without fields", [](auto& d) { d.Indexes[1].FieldNumbers[0] = 0; }, 10026},
      {"index on a memo", [](auto& d) { d.Indexes[1].FieldNumbers[0] = 3; }, 12292},
      {"text index on an integer", [](auto& d) { d.Indexes[kSysTextSlot].FieldNumbers[0] = 2; }, 12292},
      {"gap in the field list", [](auto& d) { d.Indexes[1].FieldNumbers[1] = 0; d.Indexes[1].FieldNumbers[2] = 2; }, 10023},
      {"unknown field number", [](auto& d) { d.Indexes[1].FieldNumbers[0] = 9; }, 10023},
      {"repeated index name", [](auto& d) { d.SecondaryCount = 2; d.Indexes[2] = d.Indexes[1]; d.Indexes[2].Name.Assign(" byname "); }, 10027},
      {"index name with a digit first", [](auto& d) { d.Indexes[1].Name.Assign("9x"); }, 10022},
      {"31 secondary indexes", [](auto& d) { d.SecondaryCount = 31; }, 9487},
      {"33 secondary indexes", [](auto& d) { d.SecondaryCount = 33; }, 9487},
      {"key above 522 bytes", [](auto& d) {
         // A string of n takes n + 2 key bytes, as the normalising test shows with 22 for 20.
         // Three strings of 250 therefore make 756 bytes, above the limit of 522, while two would
         // make 504 and still fit.
         for (int i = 0; i < 3; ++i) d.Fields.push_back(MakeField(static_cast<std::uint16_t>(4 + i), ("S" + std::to_string(i)).c_str(), ftString, 250));
         // Overwrites the entry for Name, giving the list 4, 5, 6 without a gap. A gap would be
         // answered with 10023 instead of the key size error.
         for (int i = 0; i < 3; ++i) d.Indexes[1].FieldNumbers[i] = static_cast<std::uint16_t>(4 + i);
       }, 10026},
      {"password of 16", [](auto& d) { d.Encrypted = true; d.Password = "abcdefghijklmnop"; }, 10015},
      {"password of 15", [](auto& d) { d.Encrypted = true; d.Password = "abcdefghijklmno"; }, 0},
      {"blank password", [](auto& d) { d.Encrypted = true; d.Password = "   "; }, 10015},
      {"blob block of 63", [](auto& d) { d.BlobBlockSize = 63; }, 9498},
      {"1,025 fields", [](auto& d) {
         // The indexes of the base definition stay as they are, so the text index now names field
         // 3, a small integer. The expected code is still the one for the field count, so that has
         // to be reported ahead of any complaint about the index.
         d.Fields.clear();
         for (int i = 1; i <= 1025; ++i) d.Fields.push_back(MakeField(static_cast<std::uint16_t>(i), ("F" + std::to_string(i)).c_str(), ftSmallInt));
       }, 9492},
      {"last record id -2", [](auto& d) { d.LastRecordId = -2; }, 9492},
      {"unknown language", [](auto& d) { d.LanguageId = 0x3FF; }, 15878},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TNewTableDefinition def = BaseDefinition();
    c.change(def);
    // A name of its own for each case keeps the files of an earlier successful case from causing
    // 13060 here or from making the Exists check below true.
    const std::string name = "T" + std::to_string(n++);
    EXPECT_EQ(EngineCodeOf([&] { Create(name, def); }), c.code);
    // Nothing is created when a check fails.
    EXPECT_EQ(Exists(name + ".DAT"), c.code == 0);
  }
}

// CheckTableDefinition works on the definition in place: it trims names, clears sizes that a type
// does not use, and fills in offsets and key sizes. Calling it directly shows those values without
// creating a table.
TEST_F(TableOpsTest, ChecksNormaliseTheDefinition) {
  TNewTableDefinition def = BaseDefinition();
  def.Fields[0].FieldName.Assign("  ABCDEFGHIJKLMNOPQRSTUVWXYZab");
  // A date takes no size, so the 12 given here must come back as 0.
  def.Fields.push_back(MakeField(4, "When", ftDate, 12));
  def.Indexes[1].Unique = 0;
  CheckTableDefinition({"T", "Db", false}, def);
  EXPECT_EQ(def.Fields[0].FieldName.Str(), "ABCDEFGHIJKLMNOPQRSTUVWXYZab");
  EXPECT_EQ(int{def.Fields[3].Size}, 0);
  // The first field starts at byte 9 of the record. Name, a string of 20, occupies 22 bytes, so
  // Qty starts at 9 + 22 = 31.
  EXPECT_EQ(int{def.Fields[0].Offset}, 9);
  EXPECT_EQ(int{def.Fields[1].Offset}, 9 + 22);
  EXPECT_EQ(int{def.Indexes[0].KeySize}, 5);
  // Nothing in this test sets Unique for the primary index, yet it must be 1 after the check.
  EXPECT_EQ(int{def.Indexes[0].Unique}, 1);
  EXPECT_EQ(int{def.Indexes[1].KeySize}, 22 + 4);  // not unique: the record id follows
  EXPECT_EQ(int{def.Indexes[kSysTextSlot].KeySize}, 68);
}

TEST_F(TableOpsTest, CreateOpensNothingAndGuardsItsOptions) {
  TNewTableDefinition def = BaseDefinition();
  // The order of the steps matters: both refusals must leave no files behind, or the plain Create
  // further down would fail with 13060 as the second one does.
  EXPECT_EQ(EngineCodeOf([&] { Ops("A", false)->CreateTable(def); }), 10253);
  auto ro = Ops("A");
  ro->ReadOnly = true;
  EXPECT_EQ(EngineCodeOf([&] { ro->CreateTable(def); }), 11013);
  Create("A");
  EXPECT_TRUE(Exists("A.DAT") && Exists("A.IDX") && Exists("A.BLB"));
  EXPECT_EQ(EngineCodeOf([&] { Create("A"); }), 13060);

  // Overwrite makes the table anew.
  auto ops = Ops("A");
  // Creating a table does not open it, so each use needs its own Open. The Close afterwards has to
  // come before another object overwrites the files that this one holds exclusively.
  ops->Open();
  AppendRecord(*ops->Table(), "x", 1);
  ops->Close();
  def.Overwrite = true;
  Ops("A")->CreateTable(def);
  ops->Open();
  EXPECT_EQ(ops->Table()->GetPhysicalRecordCount(), 0);
  // An open table cannot be deleted and answers 10031. EmptyTable, by contrast, is called on an
  // open table in the next test.
  EXPECT_EQ(EngineCodeOf([&] { ops->DeleteTable(); }), 10031);
  ops->Close();
}

TEST_F(TableOpsTest, EmptyRenameDeleteRoundTrip) {
  Create("A");
  auto ops = Ops("A");
  ops->Open();
  for (int i = 1; i <= 5; ++i) AppendRecord(*ops->Table(), "n" + std::to_string(i), i);
  // The braces give a flag, the stop words, the space characters and the include characters, in
  // that order.
  ops->SetTextIndexParams({true, {"alpha", "beta"}, {}, {}});
  ops->Close();
  // Counted after Close, so the five records must have reached the data file and not just a
  // buffer.
  EXPECT_EQ(NamesOnDisk("A").size(), 5u);

  ops->Open();
  ops->EmptyTable();
  ops->Close();
  EXPECT_TRUE(NamesOnDisk("A").empty());
  ops->Open();
  EXPECT_EQ(ops->Table()->GetRecordCount(), 0);
  // The parameters survive the emptying.
  EXPECT_EQ(ops->GetStopWords().Count(), 2);
  ops->Close();

  // The data, index and blob files change their name together. The new name is then reached
  // through a new object, and a second delete finds nothing and gives 11010.
  ops->RenameTable("B");
  EXPECT_FALSE(Exists("A.DAT") || Exists("A.IDX") || Exists("A.BLB"));
  EXPECT_TRUE(Exists("B.DAT") && Exists("B.IDX") && Exists("B.BLB"));
  auto b = Ops("B");
  b->DeleteTable();
  EXPECT_FALSE(Exists("B.DAT") || Exists("B.IDX") || Exists("B.BLB"));
  EXPECT_EQ(EngineCodeOf([&] { b->DeleteTable(); }), 11010);
}

// Password callback that puts the password into the session and returns true once. From the second
// call on it returns false, so a password that was not accepted ends in an error instead of being
// asked for again and again. The counter behind data lets the test see how often it was asked.
bool AddSecret(void* data, TTableOps& ops) {
  auto* calls = static_cast<int*>(data);
  if (++*calls > 1) return false;
  ops.Directory().Session()->AddPassword("secret");
  return true;
}
bool Refuse(void*, TTableOps&) { return false; }

TEST_F(TableOpsTest, EncryptedTablesNeedTheirPassword) {
  TNewTableDefinition def = BaseDefinition();
  def.Encrypted = true;
  // The blanks are deliberate. The callback later supplies "secret" without them, so the password
  // must be trimmed before it is used.
  def.Password = " secret ";
  def.Description = "kept";
  def.UserMajorVersion = 3;
  Create("E", def);
  // The password is not stored in the clear.
  const auto raw = ReadRaw("E.DAT");
  EXPECT_EQ(std::search(raw.begin(), raw.end(), std::begin("secret"), std::end("secret") - 1),
            raw.end());

  auto ops = Ops("E");
  // With no password in the session and no callback, delete, rename and open all give 10498. A
  // callback that returns false gives the same code, and the refused delete must leave the data
  // file in place.
  EXPECT_EQ(EngineCodeOf([&] { ops->DeleteTable(); }), 10498);
  EXPECT_EQ(EngineCodeOf([&] { ops->RenameTable("F"); }), 10498);
  EXPECT_EQ(EngineCodeOf([&] { ops->Open(); }), 10498);
  ops->SetPasswordCallback(Refuse, nullptr);
  EXPECT_EQ(EngineCodeOf([&] { ops->GetUserMajorVersion(); }), 10498);
  EXPECT_TRUE(Exists("E.DAT"));

  int calls = 0;
  ops->SetPasswordCallback(AddSecret, &calls);
  // Reading the version from a closed table needs the password too. One call of the callback is
  // enough to supply it.
  EXPECT_EQ(ops->GetUserMajorVersion(), 3);
  EXPECT_EQ(calls, 1);
  ops->Open();
  EXPECT_EQ(ops->Table()->DataFile().GetDescription(), "kept");
  AppendRecord(*ops->Table(), "hidden", 7);
  ops->Close();
  ops->RenameTable("F");
  // This object has no callback. It can open and delete the renamed table because AddSecret left
  // the password in the session, which both objects share through the directory.
  auto f = Ops("F");
  f->Open();
  EXPECT_EQ(RecordNames(*f->Table()), std::vector<std::string>{"hidden"});
  f->Close();
  f->DeleteTable();
  EXPECT_FALSE(Exists("F.DAT"));
}

TEST_F(TableOpsTest, BackupsOfFilesAndIndex) {
  Create("A");
  auto ops = Ops("A");
  ops->Open();
  AppendRecord(*ops->Table(), "one", 1);
  ops->SaveIndexBackup();
  EXPECT_TRUE(Exists("A.IBK"));
  // Taken after the backup and before the second append, so it is the count that the saved index
  // knows: 1.
  const std::int32_t before = ops->Table()->GetRecordCount();
  AppendRecord(*ops->Table(), "two", 2);
  // After the restore GetRecordCount falls from 2 back to 1, so this count follows the index file.
  // With these arguments the backup file is gone afterwards; with true and false, further down, it
  // stays.
  ops->RestoreIndexBackup(false, true);
  EXPECT_EQ(ops->Table()->GetRecordCount(), before);
  EXPECT_FALSE(Exists("A.IBK"));
  ops->SaveIndexBackup();
  ops->RestoreIndexBackup(true, false);  // kept as the backup
  EXPECT_TRUE(Exists("A.IBK"));
  ops->Close();

  // Works on the closed table and moves its files to their backup names, which is why the later
  // Create needs no Overwrite. A.IBK still exists from the index backup above, as both kinds of
  // backup use that name, so the call must cope with an existing file.
  ops->BackupTableFiles();
  EXPECT_TRUE(Exists("A.DBK") && Exists("A.IBK") && Exists("A.BBK"));
  EXPECT_FALSE(Exists("A.DAT"));
  // A second backup replaces the first.
  Create("A");
  ops->BackupTableFiles();
  EXPECT_TRUE(Exists("A.DBK"));
  EXPECT_FALSE(Exists("A.DAT"));
}

TEST_F(TableOpsTest, RestructureDataRefusesIndexedTables) {
  Create("A");
  auto ops = Ops("A");
  ops->Open();
  TSortRequest r;
  // The key field is one of the table's own definitions, so the request names a real field and the
  // refusal comes from the indexes the table has.
  r.KeyFields = {ops->Table()->DataFile().FieldDefs()[0]};
  EXPECT_EQ(EngineCodeOf([&] { ops->RestructureData(r); }), 9487);
  ops->Close();
}

TEST_F(TableOpsTest, FieldListsLoadAndInstallDefinitions) {
  TNewTableDefinition def = BaseDefinition();
  // A required field is what makes HasValidityChecks true here, and the default on Qty makes
  // HasDefaults true.
  def.Fields[0].Required = 1;
  def.Fields[1].DefaultValue.Assign("4");
  Create("A", def);
  auto ops = Ops("A");
  ops->Open();
  TFieldList loaded;
  loaded.Load(ops->Table()->DataFile(), {"A", "Db", "C:\\data\\", false, false});
  EXPECT_TRUE(loaded.HasValidityChecks());
  EXPECT_TRUE(loaded.HasDefaults());
  EXPECT_FALSE(loaded.HasAutoIncField());
  // At counts from 1, so 2 is Qty. The qualified name joins the table name and the field name with
  // a dot.
  EXPECT_EQ(loaded.At(2)->QualifiedName.Str(), "A.Qty");
  EXPECT_EQ(loaded.RecordBufferSize(), ops->Table()->GetRecordSize());
  ops->Close();

  // A result's list: the computed field gets a slot behind the record, and
  // its expression lives beside the definitions, by position.
  std::vector<TFieldDefinition> result = {MakeField(1, "Qty", ftInteger), MakeField(2, "Twice", ftInteger)};
  // These definitions do not pass through CheckTableDefinition, so the offset is set by hand. An
  // integer takes 5 bytes, so Qty ends at 9 + 5 = 14, the record size passed to Set.
  result[0].Offset = 9;
  result[1].Computed = 1;
  TFieldList list;
  list.Set({"R", "Db", "", true, false}, result.data(), 2, 14);
  EXPECT_TRUE(list.HasComputedFields());
  // The computed field is placed at 14, directly behind the record, and its 5 bytes bring the
  // buffer to 19. SetExpression accepts a tree for this field but returns false for field 1, which
  // is not computed.
  EXPECT_EQ(int{list.At(2)->Offset}, 14);
  EXPECT_EQ(list.RecordBufferSize(), 14 + 5);
  EXPECT_TRUE(list.SetExpression(2, NewExpTree()));
  EXPECT_NE(list.Expression(2), nullptr);
  EXPECT_FALSE(list.SetExpression(1, NewExpTree()));
  for (const TFieldDefinition& d : list.Defs()) EXPECT_EQ(d.Expression(), nullptr);

  // Only a statement's list keeps Computed fields; the checks apply.
  TFieldList plain;
  plain.Set({"R", "Db", "", false, false}, result.data(), 2, 14);
  EXPECT_FALSE(plain.HasComputedFields());
  // Now differs from the first field, "Qty", in case alone, which counts as a repeated name. The
  // refused Set must not leave the list empty.
  result[1].FieldName.Assign("qty");
  EXPECT_EQ(EngineCodeOf([&] { plain.Set({"R", "Db", "", true, false}, result.data(), 2, 14); }), 10038);
  EXPECT_EQ(plain.Count(), 2);
}

TEST_F(TableOpsTest, RestructureComparisonsAndRenumbering) {
  TNewTableDefinition current = BaseDefinition();
  // Run first so that the sizes and offsets compared below are filled in as they would be for a
  // real table.
  CheckTableDefinition({"T", "Db", false}, current);
  struct Case {
    const char* what;
    std::function<void(TFieldDefinition&)> change;
    bool rewrite;
  };
  const std::vector<Case> cases = {
      {"new name", [](auto& d) { d.FieldName.Assign("Title"); }, false},
      {"new description", [](auto& d) { d.Description.Assign("x"); }, false},
      {"default in other case", [](auto& d) { d.DefaultValue.Assign("A"); }, false},
      {"longer", [](auto& d) { d.PhysicalSize = 31; }, true},
      {"required", [](auto& d) { d.Required = 1; }, true},
      {"other type", [](auto& d) { d.DataType = ftInteger; }, true},
      {"other number", [](auto& d) { d.FieldNo = 7; }, true},
      {"minimum", [](auto& d) { d.MinValue.Assign("b"); }, true},
  };
  TFieldDefinition base = current.Fields[0];
  // The case with the default in other case needs "a" here, since it changes it to "A" and expects
  // no rewrite. For the other cases the value is the same on both sides and plays no part.
  base.DefaultValue.Assign("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFieldDefinition changed = base;
    c.change(changed);
    EXPECT_EQ(FieldDefChanged(base, changed), c.rewrite);
  }

  // An index over a changed field, or with a field turned round, is rebuilt.
  const TDefinitionContext ctx{"T", "Db", false};
  // Points into current.Fields, so that vector must not grow or shrink while defs is in use. The
  // changed fields are kept in copies for this reason too.
  const TFieldDefinition* defs = current.Fields.data();
  std::vector<TFieldDefinition> requested = current.Fields;
  EXPECT_FALSE(IndexDefChanged(ctx, current.Indexes[1], current.Indexes[1], defs, 3, requested.data(), 3));
  // Name is the only field changed. The index over Name must be rebuilt though its descriptor is
  // the same, while the primary index over Qty is left alone.
  requested[0].Required = 1;
  EXPECT_TRUE(IndexDefChanged(ctx, current.Indexes[1], current.Indexes[1], defs, 3, requested.data(), 3));
  EXPECT_FALSE(IndexDefChanged(ctx, current.Indexes[0], current.Indexes[0], defs, 3, requested.data(), 3));
  TIndexDescriptor turned = current.Indexes[0];
  // The descending flags go by position in the key, not by field number: entry 0 belongs to the
  // first key field, here Qty.
  turned.FieldDescending[0] = 1;
  EXPECT_TRUE(IndexDefChanged(ctx, current.Indexes[0], turned, defs, 3, requested.data(), 3));
  TIndexDescriptor unknown = current.Indexes[0];
  // With three fields there is no number 9. The comparison then raises 9985 instead of answering
  // yes or no.
  unknown.FieldNumbers[0] = 9;
  EXPECT_EQ(EngineCodeOf([&] { IndexDefChanged(ctx, current.Indexes[0], unknown, defs, 3, requested.data(), 3); }), 9985);

  // Fields in a new order: numbers become positions, in the indexes too.
  std::vector<TFieldDefinition> moved = {current.Fields[2], current.Fields[0], current.Fields[1]};
  TIndexDescriptorSet indexes = current.Indexes;
  // The moved fields still carry their old numbers 3, 1, 2 and get 1, 2, 3. The index lists follow
  // the same mapping: the primary goes from 2 to 3, ByName from 1 to 2, and the text index from 3
  // to 1 although its slot is outside the secondary count.
  RenumberFields(moved.data(), 3, indexes, current.SecondaryCount);
  EXPECT_EQ(int{moved[0].FieldNo}, 1);
  EXPECT_EQ(moved[0].FieldName.Str(), "Memo");
  EXPECT_EQ(int{indexes[0].FieldNumbers[0]}, 3);  // Qty
  EXPECT_EQ(int{indexes[1].FieldNumbers[0]}, 2);  // Name
  EXPECT_EQ(int{indexes[kSysTextSlot].FieldNumbers[0]}, 1);  // Memo
}

// ---- Text-index parameters ----------------------------------------------------

std::vector<std::string> Words(const TLanguageStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
  return out;
}

// 40 words of 200 letters: more than two pages of stream.
std::vector<std::string> LongWords(char base) {
  std::vector<std::string> words;
  // The first letter changes after 20 words and the filler runs from A to T, so all 40 words
  // differ. With their lengths they take 204 bytes each: the first page holds the count and 19
  // words (3,880 bytes, where a twentieth would need 4,084), the second holds 20, and the third
  // the last word and both sets.
  for (int i = 0; i < 40; ++i)
    words.push_back(std::string(1, static_cast<char>(base + i / 20)) +
                    std::string(199, static_cast<char>('A' + i % 20)));
  return words;
}

// The stream as the format describes it, cut into 4,083-byte pages.
std::vector<std::vector<std::uint8_t>> StreamPages(const std::vector<std::string>& words,
                                                   const TCharSet& space, const TCharSet& include) {
  // The pages start as zeros, and the tests compare whole areas, so the unused tail of a written
  // page must be zero as well. 4,083 is a 4,096-byte page without its 13 leading bytes.
  std::vector<std::vector<std::uint8_t>> pages(1, std::vector<std::uint8_t>(4083, 0));
  std::size_t at = 0;
  const auto u32 = [&](std::uint32_t v) {
    // Lowest byte first: 300 is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) pages.back()[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const auto item = [&](const std::uint8_t* b, std::size_t n) {
    // A length and its bytes are never split over two pages. The new page must be added before the
    // length is written, because both writes go to the last page.
    if (at + 4 + n > 4083) {
      pages.emplace_back(4083, 0);
      at = 0;
    }
    u32(static_cast<std::uint32_t>(n));
    std::memcpy(pages.back().data() + at, b, n);
    at += n;
  };
  u32(static_cast<std::uint32_t>(words.size()));
  for (const std::string& w : words) item(reinterpret_cast<const std::uint8_t*>(w.data()), w.size());
  item(space.data(), 32);
  item(include.data(), 32);
  return pages;
}

class TextParamsTest : public TableOpsTest {
 protected:
  // The parameter pages of a table's index file: their numbers in chain order.
  std::vector<std::uint32_t> ParamPageChain(const std::string& table) {
    const auto raw = ReadRaw(table + ".IDX");
    std::vector<std::uint32_t> chain;
    // Byte 3,950 of the index file holds the number of the first parameter page, and zero means
    // there is none. A page number times 4,096 is the page's place in the file.
    std::uint32_t n = GetU32(raw, 14 + 32 * 120 + 96);
    // The limit of 100 pages ends the walk if damaged links form a loop.
    while (n != 0 && chain.size() < 100) {
      chain.push_back(n);
      EXPECT_EQ(raw[n * 4096], 4);  // raw data page
      n = GetU32(raw, n * 4096 + 7);
    }
    return chain;
  }
  std::vector<std::uint8_t> PageArea(const std::string& table, std::uint32_t n) {
    const auto raw = ReadRaw(table + ".IDX");
    return {raw.begin() + n * 4096 + 13, raw.begin() + n * 4096 + 4096};
  }
  void PutPageArea(const std::string& table, std::uint32_t n, const std::vector<std::uint8_t>& area) {
    auto raw = ReadRaw(table + ".IDX");
    // Replaces the area behind the first 13 bytes, so the page type and the link to the next page
    // stay as they were. An area longer than 4,083 bytes would run into the following page.
    std::copy(area.begin(), area.end(), raw.begin() + n * 4096 + 13);
    WriteRaw(table + ".IDX", raw);
  }
};

TEST_F(TextParamsTest, NewTableGetsTheDefaults) {
  Create("A");
  auto ops = Ops("A");
  ops->Open();
  TLanguageStringList defaults;
  TCharSet space, include;
  GetDefaultTextIndexParams(defaults, space, include);
  EXPECT_EQ(ops->GetStopWords().Count(), 22);
  EXPECT_EQ(ops->GetSpaceChars(), space);
  EXPECT_EQ(ops->GetIncludeChars(), include);
  ops->Close();
  // BaseDefinition sets no text parameters, yet the index file must already hold one page with the
  // defaults.
  EXPECT_EQ(ParamPageChain("A").size(), 1u);
}

TEST_F(TextParamsTest, LongListRoundTripsOverPagesBothWays) {
  TCharSet space{}, include{};
  // The two sets must differ. Further down they are written in exchanged places, and equal sets
  // would hide a reader that mixes them up.
  CharSetInclude(space, ' ');
  CharSetInclude(space, ',');
  CharSetInclude(include, 'A');
  TNewTableDefinition def = BaseDefinition();
  def.TextParams = {true, LongWords('a'), space, include};
  Create("A", def);

  // Written: exactly the pages the format gives, linked in order.
  const auto expected = StreamPages(LongWords('a'), space, include);
  const auto chain = ParamPageChain("A");
  // Has to stop the test on a mismatch, since the loop below uses one index for both vectors.
  ASSERT_EQ(chain.size(), expected.size());
  ASSERT_GE(chain.size(), 2u);
  for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(PageArea("A", chain[i]), expected[i]);

  auto ops = Ops("A");
  ops->Open();
  EXPECT_EQ(Words(ops->GetStopWords()), LongWords('a'));
  EXPECT_EQ(ops->GetSpaceChars(), space);
  ops->Close();

  // Read: pages written by hand from the format give their list.
  const auto other = StreamPages(LongWords('p'), include, space);
  ASSERT_EQ(other.size(), chain.size());
  // The pages keep their links, so the new stream must need exactly as many pages as the old one.
  // This is done while the table is closed, and the Open that follows reads the new content.
  for (std::size_t i = 0; i < chain.size(); ++i) PutPageArea("A", chain[i], other[i]);
  ops->Open();
  EXPECT_EQ(Words(ops->GetStopWords()), LongWords('p'));
  EXPECT_EQ(ops->GetSpaceChars(), include);
  EXPECT_EQ(ops->GetIncludeChars(), space);

  // A shorter list gives back the pages it no longer needs.
  ops->SetTextIndexParams({true, {"only"}, {}, {}});
  ops->Close();
  EXPECT_EQ(ParamPageChain("A").size(), 1u);
  ops->Open();
  EXPECT_EQ(Words(ops->GetStopWords()), std::vector<std::string>{"only"});
  ops->Close();
}

TEST_F(TextParamsTest, DamagedStreamsAreIndexCorruption) {
  TNewTableDefinition def = BaseDefinition();
  def.TextParams = {true, LongWords('a'), {}, {}};
  Create("A", def);
  // The chain and the first area are read while the file is still intact. They serve to undo each
  // damage later.
  const auto chain = ParamPageChain("A");
  const auto first = PageArea("A", chain[0]);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  // Bytes 0 to 3 of the area are the word count and bytes 4 to 7 the length of the first word,
  // normally 200. The first case makes that length 0x012C = 300, the second 0x0FFF = 4,095, and
  // the third turns the count of 40 into more than two thousand million.
  const std::vector<Case> cases = {
      {"word longer than 255", [](auto& a) { a[4] = 0x2C; a[5] = 0x01; }},
      {"length of 4,095", [](auto& a) { a[4] = 0xFF; a[5] = 0x0F; }},
      {"count beyond the pages", [](auto& a) { a[3] = 0x7F; }},
      {"link outside the file", [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto area = first;
    c.damage(area);
    PutPageArea("A", chain[0], area);
    // The link lies in front of the area, where the damage function cannot reach it, so this case
    // changes the raw file instead. Page 60,000 is far beyond the end of this file.
    if (std::string(c.what) == "link outside the file") {
      auto raw = ReadRaw("A.IDX");
      PutU32(raw, chain[0] * 4096 + 7, 60000);
      WriteRaw("A.IDX", raw);
    }
    auto ops = Ops("A");
    // Opening must still succeed. The damage shows when the stop words are read, and that call
    // gives 8965.
    ops->Open();
    EXPECT_EQ(EngineCodeOf([&] { ops->GetStopWords(); }), 8965);
    ops->Close();
    // Puts back both the area and the link, whichever was damaged, so that the next case meets its
    // own damage and nothing else.
    PutPageArea("A", chain[0], first);
    auto raw = ReadRaw("A.IDX");
    PutU32(raw, chain[0] * 4096 + 7, chain[1]);
    WriteRaw("A.IDX", raw);
  }
}

}  // namespace
}  // namespace korvax::testing
