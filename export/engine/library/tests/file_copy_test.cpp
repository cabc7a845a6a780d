#include <cstring>
#include <vector>

#include "engine/errors/engine_error.h"
#include "file_test_support.h"
#include "platform/file.h"

namespace {

using file_tests::Pattern;
using file_tests::RaisedCode;
using korvax::TFileHandler;

class FileCopies : public file_tests::RegistryTest {
 protected:
  std::unique_ptr<TFileHandler> Disk(const std::string& name) {
    auto h = std::make_unique<TFileHandler>();
    h->FileName = Path(name);
    return h;
  }
  std::unique_ptr<TFileHandler> Memory(const std::string& name) {
    auto h = std::make_unique<TFileHandler>();
    h->FileName = name;
    h->InMemory = true;
    return h;
  }
  static std::string ReadAll(TFileHandler& h) {
    std::string s(static_cast<std::size_t>(h.GetFileSize()), '\0');
    h.Seek(0, 0);
    if (!s.empty()) h.ReadBuffer(s.data(), static_cast<std::int32_t>(s.size()));
    return s;
  }
};

TEST_F(FileCopies, PlainCopiesOfSizesAroundTheChunk) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536},
                           std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size);
    WriteDisk("src.dat", bytes);
    auto src = Disk("src.dat");
    src->Open();
    src->SaveToFile(Path("copy.dat"), false);  // a copy of the handler's own kind
    EXPECT_EQ(ReadDisk("copy.dat"), bytes);
    // The target stays registered without a handle until its next use.
    EXPECT_TRUE(Registry().FileExists(Path("copy.dat"), false));
    // Into a memory file and back out through the registry.
    korvax::TAbstractFile* mem = nullptr;
    const std::int32_t id = Registry().CreateFile("m", true, false, mem);
    ASSERT_EQ(Registry().CopyFromFile(mem, id, false, Path("copy.dat"), false, {}, 0), 0);
    EXPECT_EQ(mem->GetSize(), static_cast<std::int64_t>(size));
    ASSERT_EQ(Registry().CopyToFile(mem, id, false, Path("copy2.dat"), false, {}, 0), 0);
    EXPECT_EQ(ReadDisk("copy2.dat"), bytes);
    Registry().CloseFile(mem, true, id);
    src->Close();
    EXPECT_EQ(Registry().DeleteFile("m", true), 0);
    EXPECT_EQ(Registry().DeleteFile(Path("copy.dat"), false), 0);
  }
}

TEST_F(FileCopies, CompressedCopyReadsBack) {
  std::string bytes = Pattern(150000);
  bytes.replace(1000, 60000, 60000, 'a');  // compressible in part
  WriteDisk("table.DAT", bytes);
  auto disk = Disk("table.DAT");
  disk->Open();
  disk->SaveToFile(Path("table.zip"), true);
  const std::string packed = ReadDisk("table.zip");
  EXPECT_LT(packed.size(), bytes.size());
  // Framed: a little-endian length, then a zlib stream.
  ASSERT_GE(packed.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(packed[4]), 0x78);
  disk->Close();

  auto restored = Disk("restored.DAT");
  restored->CreateFile();
  restored->LoadFromFile(Path("table.zip"), true);
  restored->Close();
  EXPECT_EQ(ReadDisk("restored.DAT"), bytes);

  // Memory to memory the same way.
  auto mem = Memory("mem");
  mem->CreateFile();
  mem->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  mem->SaveToFile("mem.zip", true);
  auto again = Memory("again");
  again->CreateFile();
  again->LoadFromFile("mem.zip", true);
  EXPECT_EQ(ReadAll(*again), bytes);
  mem->Close();
  again->Close();

  auto empty = Memory("empty");
  empty->CreateFile();
  empty->SaveToFile("empty.zip", true);
  empty->LoadFromFile("empty.zip", true);
  EXPECT_EQ(empty->GetFileSize(), 0);
  empty->Close();
}

TEST_F(FileCopies, DamagedCompressedCopiesAreRefused) {
  auto mem = Disk("src");
  mem->CreateFile();
  mem->WriteBuffer(Pattern(5000).data(), 5000);
  mem->SaveToFile(Path("good.zip"), true);
  const std::string good = ReadDisk("good.zip");
  const std::string damaged[] = {
      good.substr(0, 2),                         // cut inside the length
      good.substr(0, good.size() - 3),           // cut inside the stream
      std::string("\xFF\xFF\xFF\x7F", 4) + "x",  // length beyond any chunk
      std::string("\0\0\0\0", 4),                // zero length
      good.substr(0, 4) + std::string(good.size() - 4, 'x'),  // not zlib
  };
  int i = 0;
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(i++);
    WriteDisk("bad.zip", bytes);
    EXPECT_EQ(RaisedCode([&] { mem->LoadFromFile(Path("bad.zip"), true); }),
              korvax::KORVAX_UNCOMPRESS);
    // The source handle was closed on the way out: it can be deleted.
    EXPECT_EQ(Registry().DeleteFile(Path("bad.zip"), false), 0);
  }
  mem->Close();
}

TEST_F(FileCopies, ProgressReports) {
  const std::string bytes = Pattern(1 << 20);
  auto mem = Memory("big");
  mem->CreateFile();
  mem->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  std::vector<std::int32_t> seen;
  auto record = [&](std::int32_t p) { seen.push_back(p); };
  mem->SaveToFile("big2", false, record, 25);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{25, 50, 75, 100}));
  seen.clear();
  mem->SaveToFile("big3", false, record, 0);
  EXPECT_EQ(seen.size(), 16u);  // every chunk
  EXPECT_EQ(seen.back(), 100);
  seen.clear();
  mem->Close();

  auto empty = Memory("nothing");
  empty->CreateFile();
  empty->SaveToFile("nothing2", false, record, 0);
  EXPECT_TRUE(seen.empty());
  empty->Close();
}

// A source whose size reads 0 while it still delivers bytes (a file that
// grows during the copy).
class GrowingSource : public korvax::TAbstractFile {
 public:
  std::int64_t Seek(std::int32_t, int, std::int64_t) override { return 0; }
  std::int32_t Read(std::int32_t, void* buffer, std::int32_t count) override {
    if (served_) return 0;
    served_ = true;
    std::memset(buffer, 'g', 10);
    return 10;
  }

 private:
  bool served_ = false;
};

TEST_F(FileCopies, ProgressOfASourceWhoseSizeReadsZero) {
  GrowingSource source;
  std::vector<std::int32_t> seen;
  EXPECT_EQ(Registry().CopyToFile(&source, 1, true, "grown", false,
                                  [&](std::int32_t p) { seen.push_back(p); }, 0),
            0);
  EXPECT_EQ(seen, (std::vector<std::int32_t>{100}));
}

TEST_F(FileCopies, FailedReadsAndWritesAreNotReportedAsSuccess) {
  WriteDisk("src.dat", Pattern(1000));
  auto src = Disk("src.dat");
  src->Open();
  // Pull the OS handle away under the object: every read now fails.
  auto* object = static_cast<korvax::TPhysicalFile*>(src->FileObject);
  ASSERT_TRUE(platform::CloseFile(object->OsHandle));
  object->OsHandle = 0x7FFFFFF0;  // a handle the platform does not know
  EXPECT_EQ(RaisedCode([&] { src->SaveToFile(Path("copy.dat"), false); }),
            korvax::KORVAX_READERR);
  object->OsHandle = 0;  // its real handle is closed already
  src->Close();

  // A target that refuses writes: a file with the read-only attribute.
  WriteDisk("ro.dat", "old");
  chmod(Path("ro.dat").c_str(), 0444);
  WriteDisk("new.dat", "new bytes");
  auto target = Disk("ro.dat");
  target->Open();
  ASSERT_TRUE(target->ReadOnlyOpen);
  EXPECT_EQ(RaisedCode([&] { target->LoadFromFile(Path("new.dat"), false); }),
            korvax::KORVAX_WRITEERR);
  EXPECT_EQ(ReadDisk("ro.dat"), "old");
  target->Close();
  // A copy onto a name that cannot be created hands back the create's code.
  auto src2 = Disk("new.dat");
  src2->Open();
  EXPECT_EQ(Registry().CopyToFile(src2->FileObject, src2->HandleId, false, "C:\\x.dat", false,
                                  {}, 0),
            -korvax::KORVAX_OSENOENT);
  EXPECT_EQ(RaisedCode([&] { src2->LoadFromFile(Path("none.dat"), false); }),
            korvax::KORVAX_OSENOENT);
  src2->Close();
}

}  // namespace
