#include <cstring>

#include "engine/errors/engine_error.h"
#include "file_test_support.h"

namespace {

using file_tests::RaisedCode;
using korvax::TFileHandler;

class MemoryFiles : public file_tests::RegistryTest {
 protected:
  std::unique_ptr<TFileHandler> Handler(const std::string& name) {
    auto h = std::make_unique<TFileHandler>();
    h->FileName = name;
    h->InMemory = true;
    return h;
  }
};

TEST_F(MemoryFiles, HandlesHaveTheirOwnPositions) {
  auto writer = Handler("mem.DAT");
  writer->CreateFile();
  writer->WriteBuffer(file_tests::Pattern(150).data(), 150);
  writer->Close();  // stays registered with its contents
  auto a = Handler("MEM.dat");
  auto b = Handler("mem.dat");
  a->Open();
  b->Open();
  ASSERT_EQ(a->FileObject, b->FileObject);
  EXPECT_EQ(a->HandleId, 2);  // ids count on per object
  EXPECT_EQ(b->HandleId, 3);
  a->Seek(0, 90);
  char buf[100];
  EXPECT_EQ(b->ReadBuffer(buf, 10), 10);  // b is still at 0
  EXPECT_EQ(std::memcmp(buf, file_tests::Pattern(10).data(), 10), 0);
  EXPECT_EQ(a->ReadBuffer(buf, 100, true), 60);
  EXPECT_EQ(a->Seek(1, 0), 150);
  EXPECT_EQ(a->ReadBuffer(buf, 10, true), 0);
  EXPECT_EQ(RaisedCode([&] { a->ReadBuffer(buf, 10); }), korvax::KORVAX_READERR);
  EXPECT_EQ(a->GetFileSize(), 150);
  a->Close();
  b->Close();
  EXPECT_TRUE(korvax::FileExistsInList("mem.dat", true));
  EXPECT_FALSE(korvax::FileExistsInList("mem.dat", false));  // another kind
}

TEST_F(MemoryFiles, OpenNeedsACreateAndTemporaryFilesGoAtLastClose) {
  EXPECT_EQ(RaisedCode([&] { Handler("never")->Open(); }), korvax::KORVAX_OSENOENT);
  auto tmp = Handler("sort.TMP");
  tmp->TemporaryFile = true;
  tmp->CreateFile();
  tmp->WriteBuffer("abc", 3);
  EXPECT_TRUE(korvax::FileExistsInList("sort.tmp", true));
  tmp->Close();
  EXPECT_FALSE(korvax::FileExistsInList("sort.tmp", true));
  // Delete frees a kept memory file; a second delete finds nothing.
  auto kept = Handler("kept");
  kept->CreateFile();
  kept->Close();
  kept->DeleteFile();
  EXPECT_FALSE(korvax::FileExistsInList("kept", true));
  EXPECT_EQ(RaisedCode([&] { kept->DeleteFile(); }), korvax::KORVAX_OSENOENT);
  // Close of an object that is not registered or has no handle.
  korvax::TMemoryFile loose;
  EXPECT_EQ(Registry().CloseFile(&loose, true, 1), -korvax::KORVAX_OSENOENT);
}

TEST_F(MemoryFiles, TruncationGrowthAndRefusedWrites) {
  auto h = Handler("t");
  h->CreateFile();
  h->WriteBuffer(file_tests::Pattern(300).data(), 300);
  auto* file = static_cast<korvax::TMemoryFile*>(h->FileObject);
  EXPECT_EQ(file->DataCapacity, 4096);
  h->Seek(0, 127);
  h->WriteBuffer(nullptr, 0);  // cut at 127
  EXPECT_EQ(h->GetFileSize(), 127);
  // Writing past the end leaves zeros in the gap, not the bytes cut before.
  h->Seek(0, 200);
  h->WriteBuffer("Z", 1);
  h->Seek(0, 127);
  char buf[73];
  EXPECT_EQ(h->ReadBuffer(buf, 73), 73);
  EXPECT_EQ(std::string(buf, 73), std::string(73, '\0'));
  // Growth in 4,096-byte blocks; the block is kept on cuts except to 0.
  h->Seek(0, 5000);
  h->WriteBuffer("Y", 1);
  EXPECT_EQ(file->DataCapacity, 8192);
  h->Seek(0, 10);
  h->Truncate();
  EXPECT_EQ(file->DataCapacity, 8192);
  h->Seek(0, 0);
  h->Truncate();
  EXPECT_EQ(file->DataBlock, nullptr);
  EXPECT_EQ(file->DataCapacity, 0);
  // A position before the start or an end beyond a memory block is refused.
  EXPECT_EQ(RaisedCode([&] { h->Seek(0, -1); }), korvax::KORVAX_OSUNKNOWN);
  EXPECT_EQ(h->Seek(1, 0), 0);
  h->Seek(0, korvax::kMaxMemoryFileSize);
  EXPECT_EQ(RaisedCode([&] { h->WriteBuffer("x", 1); }), korvax::KORVAX_WRITEERR);
  h->Seek(0, INT64_MAX - 2);
  EXPECT_EQ(RaisedCode([&] { h->WriteBuffer("xyz", 3); }), korvax::KORVAX_WRITEERR);
  EXPECT_EQ(h->GetFileSize(), 0);
  h->Close();
}

TEST_F(MemoryFiles, RangeLocksHaveNoOwner) {
  auto a = Handler("locks");
  a->CreateFile();
  struct Step {
    bool lock;
    std::int64_t offset, length;
    bool ok;
  };
  const Step steps[] = {
      {true, 10, 10, true},  {true, 15, 10, false}, {true, 20, 10, true},
      {true, 5, 6, false},   {true, 0, 5, true},    {false, 10, 5, false},
      {false, 10, 10, true}, {true, 12, 3, true},   {false, 12, 3, true},
      {true, 40, 0, false},  {true, 40, -3, false}, {false, 99, 1, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.offset) + "," + std::to_string(s.length));
    EXPECT_EQ(a->SetRegionLock(s.lock, s.offset, s.length), s.ok);
  }
  a->Close();
}

TEST_F(MemoryFiles, BytesLockedInOneStepAreOneByteLocksEach) {
  auto a = Handler("bytes");
  a->CreateFile();
  ASSERT_TRUE(a->SetRegionLock(true, 20, 1));
  // All or none: an overlap anywhere, or an empty range, locks nothing.
  EXPECT_FALSE(a->LockRegionBytes(15, 6));
  EXPECT_FALSE(a->LockRegionBytes(15, 0));
  EXPECT_TRUE(a->SetRegionLock(true, 15, 5));
  EXPECT_TRUE(a->SetRegionLock(false, 15, 5));
  EXPECT_TRUE(a->LockRegionBytes(15, 5));
  EXPECT_FALSE(a->SetRegionLock(true, 19, 1));
  EXPECT_FALSE(a->SetRegionLock(false, 15, 5));
  EXPECT_TRUE(a->SetRegionLock(false, 17, 1));
  EXPECT_TRUE(a->UnlockRegionRun(18, 2));
  EXPECT_TRUE(a->UnlockRegionRun(15, 2));
  EXPECT_TRUE(a->SetRegionLock(true, 15, 5));
  a->Close();
}

}  // namespace

namespace {

// A read at an offset, on a memory file and on a disk file: the bytes there,
// the handle's position untouched, and a short read an error unless partial
// reads are allowed.
TEST_F(MemoryFiles, ReadsAtAnOffsetKeepThePositionOnBothKinds) {
  for (const bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "memory" : "disk");
    TFileHandler h;
    h.FileName = inMemory ? std::string("at.dat") : Path("at.dat");
    h.InMemory = inMemory;
    h.CreateFile();
    const std::string pattern = file_tests::Pattern(150);
    h.WriteBuffer(pattern.data(), 150);
    h.Seek(0, 40);
    char buf[100];
    EXPECT_EQ(h.ReadBufferAt(100, buf, 20), 20);
    EXPECT_EQ(std::memcmp(buf, pattern.data() + 100, 20), 0);
    EXPECT_EQ(h.ReadBufferAt(140, buf, 20, true), 10);
    EXPECT_EQ(h.ReadBufferAt(150, buf, 20, true), 0);
    EXPECT_EQ(RaisedCode([&] { h.ReadBufferAt(140, buf, 20); }), korvax::KORVAX_READERR);
    EXPECT_EQ(h.Seek(1, 0), 40);
    EXPECT_EQ(h.ReadBuffer(buf, 5), 5);
    EXPECT_EQ(std::memcmp(buf, pattern.data() + 40, 5), 0);
    h.Close();
    h.DeleteFile();
  }
}

}  // namespace
