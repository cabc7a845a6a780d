// Bounded fuzz run of the data-file reader (the fuzz entry of
// fuzz/table_fuzz_entries.h): a valid table image is mutated (mostly in its
// header and definitions) and opened, checked, read and appended to.  Engine errors are the expected way to refuse an input;
// anything else (a crash, a sanitizer report, another exception, a hang) is a
// finding.  The run has a fixed number of rounds.
#include <random>

#include "data_file_test_support.h"
#include "engine/table/files/tests/fuzz_rounds.h"
#include "table_fuzz_entries.h"

namespace korvax::testing {
namespace {

class DataFileFuzzTest : public TableFileTest {};

TEST_F(DataFileFuzzTest, MutatedHeadersAndDefinitionsAreRefusedOrReadNeverCrash) {
  TDataSession session(false);
  FakeTableOwner owner;
  owner.session = &session;
  const std::string path = PathOf("FUZZ.DAT");
  std::vector<std::uint8_t> seed;
  {
    std::vector<TFieldDefinition> defs = {MakeField(1, "Name", ftString, 12),
                                          MakeField(2, "Qty", ftInteger),
                                          MakeField(3, "Memo", ftBlob, 0, fstMemo)};
    LayoutRecord(defs.data(), 3, "Fuzz", "");
    TDataFile f(&owner);
    f.FileName = path;
    TDataFileCreateInfo info;
    info.Description = "fuzz";
    f.InitHeader(info, defs.data(), 3);
    f.CreateFile();
    for (int i = 0; i < 40; ++i) {
      TRecord* r = nullptr;
      ASSERT_TRUE(f.TakeFreeRecord(nullptr, r));
      r->InitBuffer(true);
      r->Data()[10] = static_cast<std::uint8_t>('a' + i % 26);
      r->SetFieldData(r->Data());
      if (i % 7 == 3) f.FreeRecord(r);
      f.ReleaseRecord(r);
    }
    f.FlushRecords();
    f.WriteHeader(true);
    f.WriteFieldDefs();
    f.Close();
    seed = ReadRaw("FUZZ.DAT");
  }
  EXPECT_TRUE(fuzz::DataFileFuzzOneInput(dir_, seed.data(), seed.size()));

  const int planned = FuzzRoundsFromEnvironment(600);
  const int rounds = RunFuzzRounds(20240611, planned, [&](std::mt19937& random) {
    std::vector<std::uint8_t> image = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // Mostly the header, then the definitions, rarely the records.
      const std::uint32_t area = random() % 10;
      const std::size_t limit = area < 6 ? 127 : area < 9 ? 127 + 3 * 768 : image.size();
      const std::size_t at = random() % limit;
      switch (random() % 4) {
        case 0: image[at] = static_cast<std::uint8_t>(random()); break;
        case 1: image[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
        case 2: image[at] = random() % 2 ? 0xFF : 0; break;
        default: image.resize(random() % image.size()); break;
      }
      if (image.empty()) break;
    }
    return fuzz::DataFileFuzzOneInput(dir_, image.data(), image.size());
  });
  EXPECT_EQ(rounds, planned);
}

}  // namespace
}  // namespace korvax::testing
