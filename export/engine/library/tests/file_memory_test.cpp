#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Locks far apart released in one step: only the one-byte locks named, and
// nothing at all when one of them is not held so.
TEST_F(MemoryFiles, OneByteLocksFarApartAreUnlockedTogether) {
  auto a = Handler("scattered");
  a->CreateFile();
  for (const std::int64_t at : {10, 30, 50, 70}) ASSERT_TRUE(a->SetRegionLock(true, at, 1));
  ASSERT_TRUE(a->LockRegionBytes(20, 3));
  ASSERT_TRUE(a->SetRegionLock(true, 40, 4));
  for (const std::vector<std::int64_t>& refused : std::vector<std::vector<std::int64_t>>{
           {10, 11}, {10, 10}, {41}, {40}, {10, 60}}) {
    SCOPED_TRACE(refused.back());
    EXPECT_FALSE(a->UnlockBytes(refused));
  }
  EXPECT_TRUE(a->UnlockBytes({70, 10, 21, 50}));
  EXPECT_TRUE(a->UnlockBytes({}));
  // Held: 20, 22, 30, the range at 40; free: the rest.
  for (const std::int64_t at : {10, 21, 50, 70, 60}) EXPECT_TRUE(a->SetRegionLock(true, at, 1)) << at;
  for (const std::int64_t at : {20, 22, 30, 41}) EXPECT_FALSE(a->SetRegionLock(true, at, 1)) << at;
  EXPECT_TRUE(a->SetRegionLock(false, 40, 4));
  EXPECT_TRUE(a->UnlockBytes({20, 22, 30}));
  a->Close();
}

}  // namespace

namespace {

// A capture that keeps where each write went.
class KeptWrites : public korvax::TWriteCapture {
 public:
  void CaptureWrite(TFileHandler&, std::int64_t offset, const void* data, std::int32_t count) override {
    writes.emplace_back(offset, std::string(static_cast<const char*>(data), static_cast<std::size_t>(count)));
  }
  void Settle() override {}
  std::vector<std::pair<std::int64_t, std::string>> writes;
};

// A write at an offset, on a memory file and on a disk file: the bytes
// there (a gap before them reads zeros), the handle's position untouched,
// nothing for an empty write; a capture takes it as a write at its offset.
TEST_F(MemoryFiles, WritesAtAnOffsetKeepThePositionOnBothKinds) {
  for (const bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory ? "memory" : "disk");
    TFileHandler h;
    h.FileName = inMemory ? std::string("wat.dat") : Path("wat.dat");
    h.InMemory = inMemory;
    h.CreateFile();
    h.WriteBuffer("0123456789", 10);
    h.Seek(0, 4);
    h.WriteBufferAt(2, "ab", 2);
    h.WriteBufferAt(12, "xy", 2);
    h.WriteBufferAt(5, "", 0);
    EXPECT_EQ(RaisedCode([&] { h.WriteBufferAt(-1, "x", 1); }), korvax::KORVAX_WRITEERR);
    EXPECT_EQ(h.Seek(1, 0), 4);
    h.WriteBuffer("-", 1);
    char buf[20] = {};
    ASSERT_EQ(h.ReadBufferAt(0, buf, 20, true), 14);
    EXPECT_EQ(std::string(buf, 14), std::string("01ab-56789\0\0xy", 14));
    KeptWrites capture;
    h.WriteCapture = &capture;
    h.WriteBufferAt(3, "QQ", 2);
    h.WriteCapture = nullptr;
    ASSERT_EQ(capture.writes.size(), 1u);
    EXPECT_EQ(capture.writes[0], std::make_pair(std::int64_t{3}, std::string("QQ")));
    EXPECT_EQ(h.GetFileSize(), 14);
    EXPECT_EQ(h.ReadBufferAt(3, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "b-");
    h.Close();
    h.DeleteFile();
  }
}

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
