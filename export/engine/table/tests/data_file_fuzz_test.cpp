// Bounded fuzz run of the data-file reader: a valid table image is mutated
// (mostly in its header and definitions) and opened, checked, read and
// appended to.  Engine errors are the expected way to refuse an input;
// anything else (a crash, a sanitizer report, another exception, a hang) is a
// finding.  The run is bounded by a count and by time.
#include <random>

#include "data_file_test_support.h"
#include "fuzz_rounds.h"

namespace korvax::testing {
namespace {

class DataFileFuzzTest : public TableFileTest {};

// The entry: one input image as a data file.
void FuzzDataFileImage(const std::string& path, const std::vector<std::uint8_t>& image,
                       TTableFileOwner& owner) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  TDataFile f(&owner);
  f.FileName = path;
  try {
    f.Open();
  } catch (const EKORVAXEngineError&) {
    return;
  }
  try {
    f.CheckHeader();
  } catch (const EKORVAXEngineError&) {
  }
  (void)f.GetDescription();
  (void)f.GetPassword();
  TFieldDefinition d;
  for (int i = 1; i <= f.GetFieldCount(); ++i) f.GetFieldDef(i, d);
  const std::int64_t count = std::min<std::int64_t>(f.GetPhysicalRecordCount(), 300);
  for (std::int64_t n = 1; n <= count; ++n) {
    try {
      TRecord* r = nullptr;
      if (f.GetRecord(nullptr, static_cast<std::int32_t>(n), r, n % 2 ? kReadForward : kReadBackward,
                      false, true)) {
        (void)r->IsDeleted();
        f.ReleaseRecord(r);
      }
    } catch (const EKORVAXEngineError&) {
      break;
    }
  }
  try {
    for (int i = 0; i < 3; ++i) {
      TRecord* r = nullptr;
      if (!f.TakeFreeRecord(nullptr, r)) break;
      r->InitBuffer(true);
      r->SetFieldData(r->Data());
      f.ReleaseRecord(r);
    }
    f.FlushRecords();
    f.WriteHeader(false);
  } catch (const EKORVAXEngineError&) {
  }
}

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
  FuzzDataFileImage(path, seed, owner);

  const int rounds = RunFuzzRounds(20240611, 4000, 3.0, [&](std::mt19937& random) {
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
    FuzzDataFileImage(path, image, owner);
    return true;
  });
  EXPECT_GT(rounds, 50);
}

}  // namespace
}  // namespace korvax::testing
