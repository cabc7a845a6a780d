// Index file header: layout on disk, open and check, definitions, locks and
// key segments.
#include <array>
#include <functional>
#include <stdexcept>
#include <fstream>
#include <iterator>

#include "engine/library/conversions.h"
#include "engine/library/key_encodings.h"
#include "engine/library/number_routines.h"
#include "engine/library/scramble.h"
#include "index_test_support.h"

namespace index_tests {
namespace {

// Stream buffer iterators take the bytes as they are, while formatted input would skip blanks. A
// file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Opening truncates, so a shortened vector really shortens the file. The stream is a temporary
// that is flushed and closed at the end of the statement, so the file can be opened again straight
// after the call.
void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}
// Writes the lowest byte first whatever the machine's own order, so that expected bytes do not
// depend on the host. The caller must leave four bytes from at on; nothing is checked.
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Offset of an index descriptor in the header. Slot 0 is the primary index, 1 to 30 are the
// secondary ones, and 31 and 32 are the two system indexes. The 33 slots of 120 bytes end at 14 +
// 3960 = 3974, where the record count follows.
constexpr std::size_t Slot(int s) { return 14 + 120 * static_cast<std::size_t>(s); }

// The header of a new file, built from the layout table.
std::vector<std::uint8_t> GoldenNewHeader() {
  // Everything not set below must be zero on disk, so the comparison also catches stray bytes in
  // unused slots.
  std::vector<std::uint8_t> g(4096, 0);
  Put32(g, 0, 1);  // first header write
  g[8] = 5;
  Put32(g, 9, 1);
  const char* deleted = "Sys Deleted";
  // Names are stored as a length byte and the characters, with no terminator.
  g[Slot(31)] = 11;
  std::memcpy(&g[Slot(31) + 1], deleted, 11);
  Put16(g, Slot(31) + 31, 5);
  const char* text = "Sys Text";
  g[Slot(32)] = 8;
  std::memcpy(&g[Slot(32) + 1], text, 8);
  Put16(g, Slot(32) + 31, 68);
  g[Slot(32) + 36] = 3;
  g[3979] = 1;  // header-changed flag as it was when written
  return g;
}

using IndexHeaderTest = IndexFileTest;

TEST_F(IndexHeaderTest, NewFileIsTheGoldenHeaderAndReopens) {
  CreateIndexFile(false);
  // The file is closed first so that the comparison reads what is left on disk.
  file_->Close();
  EXPECT_EQ(ReadAll(Path("T.IDX")), GoldenNewHeader());

  // A new object has nothing in memory from the creation, so what follows rests on what Open
  // reads.
  file_ = std::make_unique<TIndexFile>(&owner_);
  file_->FileName = Path("T.IDX");
  file_->Open();
  EXPECT_FALSE(file_->HeaderChangedFlag());
  // Until the table settles its primary index slot 0 is not valid.
  EXPECT_EQ(RaisedCode([&] { file_->CheckHeader(); }), KORVAX_HEADERCORRUPT);
  // An empty field list is enough to settle slot 0: a table without a primary index is valid once
  // that has been stated.
  file_->AddPrimaryIndex(MakeIndexDef("", {}, owner_, true));
  EXPECT_NO_THROW(file_->CheckHeader());
  // Still the count of the first header write. Adding the definition has changed only the header
  // in memory.
  EXPECT_EQ(file_->GetChangeCount(), 1u);
  EXPECT_EQ(file_->GetNextPageNumber(0), 1);
  EXPECT_FALSE(file_->HeaderChanged());
}

TEST_F(IndexHeaderTest, EncryptedHeaderIsScrambledWithTheTableSeeds) {
  // Set before the file is created, because the header is already written during creation.
  owner_.encrypted = true;
  CreateIndexFile(false);
  file_->Close();
  auto bytes = ReadAll(Path("T.IDX"));
  // Once the scrambling is undone the bytes must equal the plain header, so encryption changes
  // nothing else in it.
  UnscrambleBuffer(bytes.data(), 4096, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_EQ(bytes, GoldenNewHeader());
  file_->Open();
  // The version reads as 5 only if Open has unscrambled the header.
  EXPECT_EQ(file_->Header().Version, 5);
}

TEST_F(IndexHeaderTest, DamagedHeadersAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // The error expected from Open, or 0 when Open has to succeed.
    int openCode;
    // The error expected from CheckHeader, which is looked at only when openCode is 0.
    int checkCode;
  };
  // Open refuses only what it cannot load, a short file or 33 indexes; the rest is left to
  // CheckHeader. The file consists of the header page alone, so page 1 is already beyond it and
  // the only valid next page number is 1. In a descriptor the field numbers start at 54, two bytes
  // each, so writing 54 and 58 leaves a zero between them.
  const Case cases[] = {
      {"version 4", [](auto& b) { b[8] = 4; }, 0, KORVAX_OLDVERSION},
      {"33 secondary indexes", [](auto& b) { b[13] = 33; }, KORVAX_HEADERCORRUPT, 0},
      {"31 secondary indexes", [](auto& b) { b[13] = 31; }, 0, KORVAX_HEADERCORRUPT},
      {"root page beyond the file", [](auto& b) { Put32(b, Slot(0) + 86, 1); }, 0, KORVAX_HEADERCORRUPT},
      {"free page head beyond the file", [](auto& b) { Put32(b, Slot(0) + 90, 1); }, 0,
       KORVAX_HEADERCORRUPT},
      {"parameter page beyond the file", [](auto& b) { Put32(b, Slot(0) + 96, 1); }, 0,
       KORVAX_HEADERCORRUPT},
      {"text index parameter page beyond the file", [](auto& b) { Put32(b, Slot(32) + 96, 2); }, 0,
       KORVAX_HEADERCORRUPT},
      {"primary index with a name", [](auto& b) { b[Slot(0)] = 1; b[Slot(0) + 1] = 'X'; }, 0,
       KORVAX_HEADERCORRUPT},
      {"field numbers 1, 0, 7", [](auto& b) { Put16(b, Slot(0) + 54, 1); Put16(b, Slot(0) + 58, 7); }, 0,
       KORVAX_HEADERCORRUPT},
      {"blob field in the primary index", [](auto& b) { Put16(b, Slot(0) + 54, 3); }, 0,
       KORVAX_HEADERCORRUPT},
      {"text index over an integer", [](auto& b) { Put16(b, Slot(32) + 54, 1); }, 0, KORVAX_HEADERCORRUPT},
      {"short file", [](auto& b) { b.resize(100); }, KORVAX_READERR, 0},
      {"next page number past the file", [](auto& b) { Put32(b, 9, 2); }, 0, KORVAX_HEADERCORRUPT},
      {"next page number far past the file", [](auto& b) { Put32(b, 9, 0xFF000000u); }, 0,
       KORVAX_HEADERCORRUPT},
      {"next page number 0", [](auto& b) { Put32(b, 9, 0); }, 0, KORVAX_HEADERCORRUPT},
      {"negative record count", [](auto& b) { Put32(b, 3974, 0xFFFFFFFFu); }, 0, KORVAX_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateIndexFile(false);
    // With a valid primary index in place CheckHeader would pass, so a refusal comes from the
    // damage alone.
    TIndexDescriptor primary = MakeIndexDef("", {1}, owner_, true);
    file_->AddPrimaryIndex(primary);
    // Brings the new descriptor to the file before its bytes are read back and damaged.
    file_->WriteHeader(true);
    file_->Close();
    auto bytes = ReadAll(Path("T.IDX"));
    c.damage(bytes);
    WriteAll(Path("T.IDX"), bytes);
    file_ = std::make_unique<TIndexFile>(&owner_);
    file_->FileName = Path("T.IDX");
    EXPECT_EQ(RaisedCode([&] { file_->Open(); }), c.openCode);
    if (c.openCode == 0) {
      EXPECT_EQ(RaisedCode([&] { file_->CheckHeader(); }), c.checkCode);
    }
    // Drops the damaged file before the next case creates a new one under the same name.
    file_.reset();
  }
}

TEST_F(IndexHeaderTest, SegmentTotalOf522PassesAnd523Fails) {
  // Two strings of 250 take 252 key bytes each; a string of 16 adds 18.
  owner_.fields.push_back(MakeField(8, "Pad", ftString, 16));   // 522 in all
  // One character more than the field before it, which moves the total from 522 to 523. Each
  // string costs its size plus a length byte and a null byte, hence 250 + 2 and 17 + 2.
  owner_.fields.push_back(MakeField(9, "Pad2", ftString, 17));  // 523
  CreateIndexFile(false);
  // CheckHeader refuses an unsettled slot 0, so the primary index is needed even though the test
  // is about the secondary one.
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  file_->AddSecondaryIndex(MakeIndexDef("Wide", {5, 6, 8}, owner_, true));
  Reopen();
  EXPECT_NO_THROW(file_->CheckHeader());
  // Creation refuses what the check would refuse ...
  EXPECT_EQ(RaisedCode([&] { file_->AddSecondaryIndex(MakeIndexDef("Wider", {5, 6, 9}, owner_, true)); }),
            KORVAX_INDEXLIMIT);
  // ... and a stored descriptor of 523 bytes fails the check.
  file_->Close();
  auto bytes = ReadAll(Path("T.IDX"));
  // Overwrites the third field number of the first secondary index, 8 with 9. This gets a total
  // past the creation check that AddSecondaryIndex has just refused.
  Put16(bytes, Slot(1) + 54 + 4, 9);
  WriteAll(Path("T.IDX"), bytes);
  file_ = std::make_unique<TIndexFile>(&owner_);
  file_->FileName = Path("T.IDX");
  file_->Open();
  EXPECT_EQ(RaisedCode([&] { file_->CheckHeader(); }), KORVAX_HEADERCORRUPT);
}

TEST_F(IndexHeaderTest, EveryIndexTheEngineCreatesReopens) {
  // Small fields 8..23, so that up to 17 fit the key limit.
  for (std::uint16_t no = 8; no < 24; ++no)
    owner_.fields.push_back(MakeField(no, ("F" + std::to_string(no)).c_str(), ftSmallInt));
  const auto fields = [](int n, std::uint16_t from) {
    std::vector<std::uint16_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<std::uint16_t>(from + i));
    return v;
  };
  // Goes one past the 16 entries of a descriptor. A small integer takes 3 key bytes, so even 16
  // fields need only 48 and the limit met here is the number of fields, not the key length.
  for (int n = 1; n <= 17; ++n) {
    for (bool primary : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (primary ? " fields, primary" : " fields, secondary"));
      CreateIndexFile(false);
      // The list itself never gets more than 16 numbers, since the descriptor has room for no
      // more. For n = 17 only the count set below claims the extra field.
      TIndexDescriptor d = MakeIndexDef(primary ? "" : "Many", fields(std::min(n, 16), 8), owner_, true);
      d.FieldCount = static_cast<std::uint8_t>(n);
      // A caller's stale numbers after the fields do not reach the header.
      if (n < 16) d.FieldNumbers[n] = 3;
      const int created = RaisedCode([&] {
        if (primary) {
          file_->AddPrimaryIndex(d);
        } else {
          // The secondary case needs a primary index too, or the check after reopening would fail
          // for that reason.
          file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
          file_->AddSecondaryIndex(d);
        }
      });
      EXPECT_EQ(created, n <= 16 ? 0 : int(KORVAX_INDEXLIMIT));
      // A refused index leaves nothing to reopen and compare.
      if (created != 0) continue;
      Reopen();
      EXPECT_NO_THROW(file_->CheckHeader());
      const TIndexDescriptor& stored = file_->Header().Descriptors[primary ? 0 : 1];
      EXPECT_EQ(int{stored.FieldCount}, n);
      // Looks at all 16 entries, so the stale 3 placed after the fields would be found if it had
      // been stored.
      for (int i = 0; i < 16; ++i)
        EXPECT_EQ(int{stored.FieldNumbers[i]}, i < n ? 8 + i : 0) << "entry " << i + 1;
    }
  }
  // A secondary index needs a field.
  CreateIndexFile();
  EXPECT_EQ(RaisedCode([&] { file_->AddSecondaryIndex(MakeIndexDef("None", {}, owner_, true)); }),
            KORVAX_INDEXLIMIT);
}

// A forced header write kept in memory (KeepForcedHeaderWrite) puts the
// same bytes on the file as the write it stands for, whatever happens to
// the header between it and the write that follows.
TEST_F(IndexHeaderTest, AKeptForcedWriteWritesWhatTheForcedWriteWouldHave) {
  struct Case {
    const char* what;
    std::function<void(TIndexFile&)> between;
  };
  const Case cases[] = {
      {"nothing", [](TIndexFile&) {}},
      {"the same record count again", [](TIndexFile& f) { f.SetRecordCount(3); }},
      {"another record count", [](TIndexFile& f) { f.SetRecordCount(4); }},
      {"a marked change", [](TIndexFile& f) { f.MarkHeaderChanged(); }},
      {"a forced write", [](TIndexFile& f) { f.WriteHeader(true); }},
      {"an unforced write", [](TIndexFile& f) { f.WriteHeader(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entry 0 holds the run with the real forced write and entry 1 the run that keeps it in
    // memory.
    std::vector<std::uint8_t> bytes[2];
    std::uint32_t counts[2] = {};
    for (int kept = 0; kept < 2; ++kept) {
      TIndexFile& f = CreateIndexFile(false);
      // Gives the header a change to write, and makes the later cases with 3 and 4 records an
      // unchanged and a changed count.
      f.SetRecordCount(3);
      if (kept)
        f.KeepForcedHeaderWrite();
      else
        f.WriteHeader(true);
      // Read before anything else happens: a kept write must raise the change count at once, as a
      // real one does.
      counts[kept] = f.GetChangeCount();
      c.between(f);
      // The unforced write that has to bring a kept write to the file.
      f.WriteHeader(false);
      f.Close();
      // Has to be read in this round, because the next one creates its file under the same name.
      bytes[kept] = ReadAll(Path("T.IDX"));
    }
    EXPECT_EQ(counts[1], counts[0]);
    EXPECT_EQ(bytes[1], bytes[0]);
  }
}

TEST_F(IndexHeaderTest, FieldListEndsAtTwoZeros) {
  CreateIndexFile();
  TIndexDescriptor d = MakeIndexDef("ByName", {2}, owner_, true);
  // The secondary index goes in before the primary one and takes slot 1, as slot 0 is reserved.
  // Its list is a single number followed by zeros, which the check must take as the end and not as
  // a gap.
  file_->AddSecondaryIndex(d);
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  EXPECT_NO_THROW(file_->CheckHeader());
}

TEST_F(IndexHeaderTest, DefinitionErrorsLeaveTheHeaderAlone) {
  CreateIndexFile();
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  // Fills slots 1 to 30, so the next definition finds no free slot.
  for (int i = 0; i < 30; ++i) {
    const std::string name = "Ix" + std::to_string(i);
    file_->AddSecondaryIndex(MakeIndexDef(name.c_str(), {2}, owner_, false));
  }
  const TIndexHeader before = file_->Header();
  EXPECT_EQ(RaisedCode([&] { file_->AddSecondaryIndex(MakeIndexDef("More", {2}, owner_, false)); }),
            KORVAX_INDEXLIMIT);
  // Frees one slot. Otherwise each definition below could be refused for the full header instead
  // of its own error.
  file_->DeleteIndexDef(30, true);
  struct Case {
    TIndexDescriptor def;
    int code;
  };
  TIndexDescriptor seventeen = MakeIndexDef("Many", {1}, owner_, true);
  // Only the count is wrong; the list holds one field.
  seventeen.FieldCount = 17;
  // "ix3  " collides with Ix3, since index names compare without regard to case and trailing
  // blanks. Field 3 is a memo and cannot be part of a key.
  const Case cases[] = {
      {seventeen, KORVAX_INDEXLIMIT},
      {MakeIndexDef("", {2}, owner_, false), KORVAX_INDEXNAMEREQUIRED},
      {MakeIndexDef("9Lives", {2}, owner_, false), KORVAX_INVALIDINDEXNAME},
      {MakeIndexDef("ix3  ", {2}, owner_, false), KORVAX_INDEXEXISTS},
      {MakeIndexDef("ByMemo", {3}, owner_, false), KORVAX_SEARCHCOLREQD},
  };
  // Taken after the deletion, which itself changes the header.
  const TIndexHeader mid = file_->Header();
  for (const Case& c : cases) {
    EXPECT_EQ(RaisedCode([&] { file_->AddSecondaryIndex(c.def); }), c.code);
    // Compares the whole header, so a refused definition that had filled part of a slot or raised
    // a count would be noticed.
    EXPECT_EQ(std::memcmp(&mid, &file_->Header(), sizeof mid), 0);
  }
  EXPECT_EQ(RaisedCode([&] { file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true)); }),
            KORVAX_PRIMARYKEYREDEFINE);
  (void)before;
}

TEST_F(IndexHeaderTest, PrimaryWithoutFieldsSetsTheFlag) {
  CreateIndexFile();
  file_->AddPrimaryIndex(MakeIndexDef("", {}, owner_, true));
  // The flag tells a table declared without a primary index from a file whose slot 0 has not been
  // settled yet.
  EXPECT_TRUE(file_->GetNoPrimaryIndex());
  EXPECT_EQ(int{file_->Header().Descriptors[0].KeySize}, 0);
  EXPECT_NO_THROW(file_->CheckHeader());
}

TEST_F(IndexHeaderTest, DeletingSlotTwoOfThirtyParksItInSlotThirty) {
  CreateIndexFile();
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  for (int i = 1; i <= 30; ++i) {
    const std::string name = "Ix" + std::to_string(i);
    file_->AddSecondaryIndex(MakeIndexDef(name.c_str(), {2}, owner_, false));
  }
  // The slots above 2 move down by one, so slot 2 then holds Ix3 and slot 29 holds Ix30. The
  // deleted descriptor goes to slot 30, which the count of 29 no longer covers.
  file_->DeleteIndexDef(2, true);
  EXPECT_EQ(file_->GetIndexCount(), 29);
  for (int s = 2; s <= 29; ++s)
    EXPECT_EQ(file_->Header().Descriptors[s].Name.Str(), "Ix" + std::to_string(s + 1));
  EXPECT_EQ(file_->Header().Descriptors[30].Name.Str(), "Ix2");
}

TEST_F(IndexHeaderTest, TemporaryDescriptorsNeverReachTheDiskNorHidePermanentOnes) {
  CreateIndexFile(false);
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  file_->AddSecondaryIndex(MakeIndexDef("A", {2}, owner_, false));
  TIndexDescriptor temp = MakeIndexDef("Temp", {7}, owner_, false);
  // Has to be set before the call, which then opens a second file for the temporary index.
  temp.Temporary = 1;
  file_->AddSecondaryIndex(temp);
  // ASSERT, because the pointer is followed further down.
  ASSERT_NE(file_->TemporaryFile(), nullptr);
  // Puts a permanent index behind the temporary one: memory has A, Temp, B in slots 1 to 3.
  file_->AddSecondaryIndex(MakeIndexDef("B", {7}, owner_, true));
  file_->WriteHeader(true);
  EXPECT_EQ(file_->GetIndexCount(), 3);  // memory keeps all three
  auto bytes = ReadAll(Path("T.IDX"));
  // On disk the permanent descriptors close up, so B moves from slot 3 to slot 2 and the count is
  // 2. Leaving a hole, or only lowering the count, would lose B on the next open.
  EXPECT_EQ(bytes[13], 2);
  EXPECT_EQ(bytes[Slot(1) + 1], 'A');
  EXPECT_EQ(bytes[Slot(2) + 1], 'B');
  EXPECT_TRUE(std::all_of(&bytes[Slot(3)], &bytes[Slot(4)], [](std::uint8_t b) { return b == 0; }));

  // The plain case: the temporary one last of three.
  file_->DeleteIndexDef(3, true);
  // Deleted from the highest slot down, so that the first deletion does not shift the second
  // target.
  file_->DeleteIndexDef(2, true);
  file_->AddSecondaryIndex(MakeIndexDef("B", {7}, owner_, true));
  file_->AddSecondaryIndex(temp);
  file_->WriteHeader(true);
  bytes = ReadAll(Path("T.IDX"));
  EXPECT_EQ(bytes[13], 2);
  EXPECT_TRUE(std::all_of(&bytes[Slot(3)], &bytes[Slot(4)], [](std::uint8_t b) { return b == 0; }));

  // Copied before Close, which drops the temporary file object together with its name.
  const std::string tempName = file_->TemporaryFile()->FileName;
  file_->Close();
  EXPECT_EQ(file_->TemporaryFile(), nullptr);
  // The temporary file must be gone from the disk as well, not just closed.
  EXPECT_NE(access(tempName.c_str(), F_OK), 0);
}

TEST_F(IndexHeaderTest, EmptyFileKeepsDefinitionsAndDropsPages) {
  CreateIndexFile(false);
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  // Pages, root and record count get values that differ from those of an empty file, so that the
  // reset below can be seen.
  file_->SetNextPageNumber(0, 5);
  file_->SetRootPage(0, 3);
  file_->SetRecordCount(7);
  file_->EmptyFile();
  EXPECT_EQ(file_->GetRootPage(0), 0u);
  EXPECT_EQ(file_->GetNextPageNumber(0), 1);
  EXPECT_EQ(file_->GetRecordCount(), 0);
  // The definition survives: 5 is the null byte plus the 4 bytes of an integer key.
  EXPECT_EQ(int{file_->Header().Descriptors[0].KeySize}, 5);
  // The reset has happened in memory only, and the flag marks that it still has to be written.
  EXPECT_TRUE(file_->HeaderChangedFlag());
}

// A page change keeps the header as it found it and puts it back when it
// fails, whichever header field it changed, also through a nested change;
// a change before it that committed (or touched no header field) is kept.
TEST_F(IndexHeaderTest, FailedPageChangePutsTheHeaderBackAsItFoundIt) {
  CreateIndexFile(false);
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  // Puts the page numbers 4, 6 and 2 used by the edits below the next page number.
  file_->SetNextPageNumber(0, 9);
  const std::vector<std::pair<const char*, std::function<void(TIndexFile&)>>> edits = {
      {"root page", [](TIndexFile& f) { f.SetRootPage(0, 4); }},
      {"free page head", [](TIndexFile& f) { f.SetFreePageHead(31, 6); }},
      {"parameter page", [](TIndexFile& f) { f.SetParamsPage(32, 2); }},
      {"next page number", [](TIndexFile& f) { f.SetNextPageNumber(0, f.GetNextPageNumber(0) + 3); }},
      {"record count up", [](TIndexFile& f) { f.IncRecordCount(); }},
      {"record count down", [](TIndexFile& f) { f.DecRecordCount(); }},
      {"record count set", [](TIndexFile& f) { f.SetRecordCount(f.GetRecordCount() + 11); }},
      {"change counter", [](TIndexFile& f) { f.MarkHeaderChanged(); }},
      {"no primary index", [](TIndexFile& f) { f.SetNoPrimaryIndex(true); }},
  };
  // Compares every byte, so a header field that the rollback missed shows up whichever one it is.
  const auto same = [&](const TIndexHeader& h) {
    return std::memcmp(&h, &file_->Header(), sizeof h) == 0;
  };
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    // A change that commits. Its 5 records have to survive the failure below, so a rollback may
    // only go back to the start of the failing change.
    file_->InPageChange([&] { file_->SetRecordCount(file_->GetRecordCount() + 5); });
    file_->InPageChange([] {});
    file_->WriteHeader(false);
    // The state the failing changes must return to, taken after the committed ones.
    const TIndexHeader before = file_->Header();
    EXPECT_THROW(file_->InPageChange([&] {
      edit(*file_);
      throw std::runtime_error("the change fails");
    }),
                 std::runtime_error);
    EXPECT_TRUE(same(before));
    // The inner change ends well, but it is part of the outer one and has to be undone with it.
    EXPECT_THROW(file_->InPageChange([&] {
      file_->InPageChange([&] { edit(*file_); });
      edit(*file_);
      throw std::runtime_error("the outer change fails");
    }),
                 std::runtime_error);
    EXPECT_TRUE(same(before));
    // The same edit, now committed. If it did not alter the header, the two comparisons above
    // would have proved nothing.
    file_->InPageChange([&] { edit(*file_); });
    EXPECT_FALSE(same(before));
    // Restores a primary index after the edit that declares there is none. In the other rounds one
    // is still defined, and adding another would raise an error.
    if (file_->GetNoPrimaryIndex()) file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  }
}

TEST_F(IndexHeaderTest, HeaderChangedSeesAnotherWriter) {
  CreateIndexFile(false);
  // Both objects then start from the same header on disk.
  Reopen();
  TIndexFile other(&owner_);
  other.FileName = Path("T.IDX");
  other.Open();
  other.SetRecordCount(42);
  other.WriteHeader(false);
  // The call also takes over the changed header: the new record count is there without another
  // read, and a second call reports no change.
  EXPECT_TRUE(file_->HeaderChanged());
  EXPECT_EQ(file_->GetRecordCount(), 42);
  EXPECT_FALSE(file_->HeaderChanged());
}

TEST_F(IndexHeaderTest, WriterExcludesReaders) {
  CreateIndexFile(false);
  Reopen();
  TIndexFile other(&owner_);
  other.FileName = Path("T.IDX");
  other.Open();
  int sleeps = 0;
  // A lambda without captures cannot reach the local counter but can use a static pointer. The
  // pointer is set on every run because sleeps is a new variable each time.
  static int* counter = nullptr;
  counter = &sleeps;
  // Counts instead of waiting, so the refused lock costs no time.
  other.LockSleep = [](int) { ++*counter; };
  ASSERT_TRUE(file_->WriteLock());
  std::uint16_t slot = 0;
  EXPECT_FALSE(other.ReadLock(slot));
  // One sleep for each retry, so the reader gave up only after using them all.
  EXPECT_EQ(sleeps, kIndexLockRetries);
  EXPECT_TRUE(file_->WriteUnlock());
  // The call reports the slot it locked through its argument, and the same number is needed to
  // unlock it.
  ASSERT_TRUE(other.ReadLock(slot));
  EXPECT_GE(slot, 1);
  EXPECT_TRUE(other.ReadUnlock(slot));
}

// ---- Key segments ------------------------------------------------------------

TEST(FieldValueToKeyTest, IntegerAndDescending) {
  const TFieldDefinition def = MakeField(1, "I", ftInteger);
  std::int32_t v = -1;
  // The caller sets the null byte, 1 for a value that is present. The other four bytes take the
  // value.
  std::uint8_t seg[5] = {1};
  FieldValueToKey(def, reinterpret_cast<std::uint8_t*>(&v), seg, false, false, 0, 0);
  // The sign bit is flipped and the high byte goes first: -1 is FF FF FF FF and becomes 7F FF FF
  // FF, below the 80 00 00 00 of zero. Keys can then be compared byte by byte.
  EXPECT_EQ((std::vector<std::uint8_t>(seg, seg + 5)), (std::vector<std::uint8_t>{1, 0x7F, 0xFF, 0xFF, 0xFF}));
  seg[0] = 1;
  FieldValueToKey(def, reinterpret_cast<std::uint8_t*>(&v), seg, false, true, 0, 0);
  EXPECT_EQ((std::vector<std::uint8_t>(seg, seg + 5)), (std::vector<std::uint8_t>{0xFE, 0x80, 0, 0, 0}));
  // The descending call has inverted the null byte as well, so it is set again before each use.
  seg[0] = 1;
  FieldValueToKey(def, reinterpret_cast<std::uint8_t*>(&v), seg, false, true, 1033, 0);
  EXPECT_EQ(seg[1], 0x7F);  // with a language the comparison orders descending
}

TEST(FieldValueToKeyTest, CaseInsensitiveStringLeavesTheCallersValue) {
  const TFieldDefinition def = MakeField(1, "S", ftString, 5);
  // A string of 5 takes 6 bytes with its closing zero; the segment has one more for the null byte.
  std::uint8_t value[6] = {'a', 'b', 'c', 0, 0, 0};
  std::uint8_t seg[7] = {1};
  FieldValueToKey(def, value, seg, true, false, 0, 0);
  EXPECT_EQ(std::memcmp(seg + 1, "ABC\0\0\0", 6), 0);
  EXPECT_EQ(value[0], 'a');
  // Descending inverts the null byte and the text area less its last byte.
  seg[0] = 1;
  FieldValueToKey(def, value, seg, false, true, 0, 0);
  EXPECT_EQ(seg[0], 0xFE);
  // The inverted bytes make smaller characters sort later. The unused zero at seg[5] turns into
  // 0xFF, while the last byte of the text stays 0.
  EXPECT_EQ(seg[1], 255 - 'a');
  EXPECT_EQ(seg[5], 0xFF);
  EXPECT_EQ(seg[6], 0x00);
}

// A BCD record of the given digits with places decimal places.
TBcd MakeBcd(const std::string& digits, int places, bool negative) {
  // Zeroed first, because the digits are merged in with OR.
  TBcd bcd{};
  bcd.Precision = 32;
  // The top bit holds the sign and the low bits the number of decimal places.
  bcd.SignSpecialPlaces = static_cast<std::uint8_t>(places | (negative ? 0x80 : 0));
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Right-aligns the digits in 32 half bytes, an even position being the high half. The five
    // digits of "12300" take positions 27 to 31, so the first goes to the low half of byte 13.
    // More than 32 digits would give a negative position.
    const int at = 32 - static_cast<int>(digits.size()) + static_cast<int>(i);
    const std::uint8_t nib = static_cast<std::uint8_t>(digits[i] - '0');
    bcd.Fraction[at / 2] |= (at % 2 == 0) ? static_cast<std::uint8_t>(nib << 4) : nib;
  }
  return bcd;
}

std::vector<std::uint8_t> BcdKey(const TBcd& bcd, int scale) {
  const TFieldDefinition def = MakeField(1, "B", ftBCD, 0, 0, static_cast<std::uint8_t>(scale));
  // One null byte and an 8-byte number, much shorter than the BCD record itself.
  std::vector<std::uint8_t> seg(9, 0);
  seg[0] = 1;
  FieldValueToKey(def, reinterpret_cast<const std::uint8_t*>(&bcd), seg.data(), false, false, 0, 0);
  return seg;
}

TEST(FieldValueToKeyTest, BcdKeysAreTheMoneyValueInTenThousandths) {
  // Stored indexes hold the money value whatever the field's scale; digits
  // beyond four places round half away from zero.
  struct Case {
    const char* what;
    const char* digits;
    int places;
    bool negative;
    // The scale of the field, as against places, which belongs to the value. The last case sets
    // them apart, 8 and 4, with no effect on the key.
    int scale;
    // The value times 10,000 as a whole number: 1.00005 is 10000.5 and rounds to 10001, while
    // 1.000049 is 10000.49 and stays at 10000.
    Currency money;
  };
  const Case cases[] = {
      {"123 at scale 2", "12300", 2, false, 2, 1230000},
      {"-1.2345 at scale 4", "12345", 4, true, 4, -12345},
      {"0", "0", 0, false, 0, 0},
      {"1.000001 at scale 6", "1000001", 6, false, 6, 10000},
      {"1.000049 at scale 6", "1000049", 6, false, 6, 10000},
      {"1.00005 at scale 6", "1000050", 6, false, 6, 10001},
      {"-1.00005 at scale 6", "1000050", 6, true, 6, -10001},
      {"largest money value", "9223372036854775807", 4, false, 4, 9223372036854775807LL},
      {"smallest money value", "9223372036854775808", 4, true, 8, -9223372036854775807LL - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> expected(9, 0);
    expected[0] = 1;
    // The expected key is built from the whole number directly, so the test covers the conversion
    // from BCD and not the byte encoding itself.
    EncodeInt64KeyAlt(c.money, expected.data() + 1);
    EXPECT_EQ(BcdKey(MakeBcd(c.digits, c.places, c.negative), c.scale), expected);
  }
  // Keys order as the values do.
  EXPECT_LT(BcdKey(MakeBcd("12345", 4, true), 4), BcdKey(MakeBcd("12345", 4, false), 4));
  // 0.100049 gives 1000 and 0.100050 gives 1001, so the two keys lie just one unit apart.
  EXPECT_LT(BcdKey(MakeBcd("100049", 6, false), 6), BcdKey(MakeBcd("100050", 6, false), 6));
  // Beyond the money range there is no key.
  EXPECT_THROW(BcdKey(MakeBcd("9223372036854775808", 4, false), 4), EConvertError);
}

}  // namespace
}  // namespace index_tests
