#include <cstring>
#include <vector>

#include "engine/library/file_os.h"
#include "engine/errors/engine_error.h"
#include "file_test_support.h"
#include "platform/codepage.h"
#include "platform/file.h"

namespace {

using file_tests::InChild;
using file_tests::RaisedCode;
using korvax::TFileHandler;

class DiskFiles : public file_tests::RegistryTest {
 protected:
  // A handler on a disk file of this test's folder.
  std::unique_ptr<TFileHandler> Handler(const std::string& name, bool exclusive = false) {
    auto h = std::make_unique<TFileHandler>();
    h->FileName = Path(name);
    h->ExclusiveOpen = exclusive;
    return h;
  }
};

TEST_F(DiskFiles, TwoHandlersShareOneObjectAndOneOsHandle) {
  WriteDisk("DATA.DAT", "0123456789");
  auto a = Handler("DATA.DAT");
  auto b = Handler("data.dat");  // another case: the same registered file
  a->Open();
  b->Open();
  ASSERT_EQ(a->FileObject, b->FileObject);
  EXPECT_EQ(a->HandleId, 1);
  EXPECT_EQ(b->HandleId, 2);
  auto* object = static_cast<korvax::TPhysicalFile*>(a->FileObject);
  const auto osHandle = object->OsHandle;
  EXPECT_GT(osHandle, 0);
  // The position is shared; each caller seeks inside its access bracket.
  char buf[4] = {};
  a->BeginAccess();
  a->Seek(0, 6);
  EXPECT_EQ(a->ReadBuffer(buf, 4), 4);
  a->EndAccess();
  EXPECT_EQ(std::string(buf, 4), "6789");
  b->BeginAccess();
  b->Seek(0, 2);
  b->WriteBuffer("AB", 2);
  b->EndAccess();
  EXPECT_EQ(a->GetFileSize(), 10);
  a->Open();  // already open: nothing happens
  EXPECT_EQ(a->HandleId, 1);
  a->Close();
  EXPECT_EQ(object->OsHandle, osHandle);  // still open for b
  EXPECT_EQ(Registry().Files.size(), 1u);
  b->Close();
  EXPECT_TRUE(Registry().Files.empty());
  EXPECT_EQ(ReadDisk("DATA.DAT"), "01AB456789");
}

TEST_F(DiskFiles, ExclusiveAndSharedRefusalsInOneProcess) {
  WriteDisk("t.dat", "x");
  auto shared = Handler("t.dat");
  shared->Open();
  auto excl = Handler("T.DAT", true);
  EXPECT_EQ(RaisedCode([&] { excl->Open(); }), korvax::KORVAX_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { Handler("t.dat")->CreateFile(); }), korvax::KORVAX_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { Handler("t.dat")->DeleteFile(); }), korvax::KORVAX_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { Handler("t.dat")->RenameFile(Path("u.dat")); }),
            korvax::KORVAX_OSEACCES);
  // Saving or loading a file onto itself is refused the same way.
  EXPECT_EQ(RaisedCode([&] { shared->SaveToFile(shared->FileName, false); }),
            korvax::KORVAX_OSEACCES);
  shared->Close();

  // A created file is always exclusive.
  auto creator = Handler("new.dat");
  creator->CreateFile();
  EXPECT_EQ(RaisedCode([&] { Handler("new.dat")->Open(); }), korvax::KORVAX_OSEACCES);
  EXPECT_EQ(RaisedCode([&] { creator->LoadFromFile(creator->FileName, false); }),
            korvax::KORVAX_OSEACCES);
  creator->Close();
  EXPECT_TRUE(OnDisk("t.dat"));
}

TEST_F(DiskFiles, ShareModesBetweenProcesses) {
  WriteDisk("p.dat", "data");
  auto excl = Handler("p.dat", true);
  excl->Open();
  const std::string name = Path("p.dat");
  // The child uses a registry of its own, as another process would.
  EXPECT_EQ(InChild([&] {
              korvax::TFileList list;
              korvax::TAbstractFile* object = nullptr;
              bool ro = false, roAttr = false;
              if (list.OpenFile(name, false, false, false, object, ro, roAttr) !=
                  -korvax::KORVAX_OSEACCES)
                return 1;
              // The refused open leaves no object that would stand for the name.
              if (!list.Files.empty()) return 5;
              if (list.CreateFile(name, false, false, object) != -korvax::KORVAX_OSEACCES) return 2;
              if (list.DeleteFile(name, false) != -korvax::KORVAX_OSEACCES) return 3;
              if (list.RenameFile(name, false, name + "2") != -korvax::KORVAX_OSEACCES) return 4;
              return 0;
            }),
            0);
  excl->Close();
  auto shared = Handler("p.dat");
  shared->Open();
  EXPECT_EQ(InChild([&] {
              korvax::TFileList list;
              korvax::TAbstractFile* object = nullptr;
              bool ro = false, roAttr = false;
              if (list.OpenFile(name, false, false, false, object, ro, roAttr) != 1) return 1;
              if (ro) return 2;
              return 0;
            }),
            0);
  shared->Close();
  EXPECT_EQ(ReadDisk("p.dat"), "data");
}

TEST_F(DiskFiles, RegionLocksWithinAndAcrossProcesses) {
  WriteDisk("l.dat", "");
  auto a = Handler("l.dat");
  auto b = Handler("l.dat");
  a->Open();
  b->Open();
  const std::int64_t tableByte = 0xFFFFFFFFLL;
  EXPECT_TRUE(a->SetRegionLock(true, tableByte, 1));
  EXPECT_FALSE(b->SetRegionLock(true, tableByte, 1));  // two handles of one process compete
  EXPECT_FALSE(a->SetRegionLock(true, tableByte, 1));
  EXPECT_TRUE(b->SetRegionLock(true, 0xFFFEFFFFLL, 65535));  // up to, not into, the table byte
  EXPECT_FALSE(a->SetRegionLock(false, 0xFFFEFFFFLL, 100));  // not the exact range
  const std::string name = Path("l.dat");
  EXPECT_EQ(InChild([&] {
              korvax::TFileList list;
              korvax::TAbstractFile* object = nullptr;
              bool ro = false, roAttr = false;
              if (list.OpenFile(name, false, false, false, object, ro, roAttr) != 1) return 1;
              if (object->LockRegion(tableByte, 1)) return 2;
              if (object->LockRegion(0xFFFFFFF0LL, 1)) return 3;
              if (!object->LockRegion(0x10000, 1)) return 4;
              return 0;
            }),
            0);
  EXPECT_TRUE(b->SetRegionLock(false, 0xFFFEFFFFLL, 65535));
  EXPECT_TRUE(a->SetRegionLock(false, tableByte, 1));
  EXPECT_FALSE(a->SetRegionLock(false, tableByte, 1));
  EXPECT_EQ(InChild([&] {
              korvax::TFileList list;
              korvax::TAbstractFile* object = nullptr;
              bool ro = false, roAttr = false;
              list.OpenFile(name, false, false, false, object, ro, roAttr);
              return object->LockRegion(tableByte, 1) ? 0 : 1;
            }),
            0);
  TFileHandler closed;
  EXPECT_FALSE(closed.SetRegionLock(true, 0, 1));
}

TEST_F(DiskFiles, ReadOnlyAttributeAndMissingNames) {
  WriteDisk("ro.dat", "abc");
  chmod(Path("ro.dat").c_str(), 0444);
  auto h = Handler("RO.DAT");
  h->ReadOnlyOpen = false;
  h->Open();
  EXPECT_TRUE(h->ReadOnlyOpen);
  EXPECT_TRUE(h->ReadOnlyByAttribute);
  h->BeginAccess();
  h->Seek(0, 0);
  EXPECT_EQ(RaisedCode([&] { h->WriteBuffer("x", 1); }), korvax::KORVAX_WRITEERR);
  h->EndAccess();
  h->Close();

  mkdir(Path("folder.dat").c_str(), 0777);
  const std::string missing[] = {"none.dat", "folder.dat", "nofolder/x.dat"};
  for (const auto& name : missing) {
    SCOPED_TRACE(name);
    int code = RaisedCode([&] { Handler(name)->Open(); });
    EXPECT_EQ(code, korvax::KORVAX_OSENOENT);
    EXPECT_TRUE(Registry().Files.empty());
    EXPECT_FALSE(Handler(name)->FileExists());
  }
  // A drive-letter path names nothing here.
  TFileHandler drive;
  drive.FileName = "C:\\Tovra2015\\Data\\6\\Data.DAT";
  EXPECT_EQ(RaisedCode([&] { drive.Open(); }), korvax::KORVAX_OSENOENT);
  EXPECT_EQ(RaisedCode([&] { drive.CreateFile(); }), korvax::KORVAX_OSENOENT);
}

TEST_F(DiskFiles, ReadsWritesSeeksAndTruncation) {
  auto h = Handler("rw.dat");
  h->CreateFile();
  h->BeginAccess();
  h->WriteBuffer(file_tests::Pattern(200).data(), 200);
  h->Seek(0, 190);
  char buf[20];
  EXPECT_EQ(RaisedCode([&] { h->ReadBuffer(buf, 20); }), korvax::KORVAX_READERR);
  h->Seek(0, 190);
  EXPECT_EQ(h->ReadBuffer(buf, 20, true), 10);
  // A failed seek is an error, not position -1.
  EXPECT_EQ(RaisedCode([&] { h->Seek(0, -1); }), korvax::KORVAX_OSUNKNOWN);
  EXPECT_EQ(RaisedCode([&] { h->WriteBuffer(buf, -1); }), korvax::KORVAX_WRITEERR);
  // An empty write with data is no truncation; one with no data (or Truncate) is.
  h->Seek(0, 127);
  h->WriteBuffer(buf, 0);
  EXPECT_EQ(h->GetFileSize(), 200);
  h->WriteBuffer(nullptr, 0);
  EXPECT_EQ(h->GetFileSize(), 127);
  h->Seek(0, 100);
  h->Truncate();
  h->FlushFile();
  h->EndAccess();
  EXPECT_EQ(h->Seek(1, 0), 100);
  EXPECT_EQ(h->GetFileSize(), 100);
  EXPECT_EQ(h->Seek(1, 0), 100);  // the size query keeps the position
  h->Close();
  EXPECT_EQ(ReadDisk("rw.dat"), file_tests::Pattern(200).substr(0, 100));
  TFileHandler closed;
  EXPECT_EQ(RaisedCode([&] { closed.ReadBuffer(buf, 1); }), korvax::KORVAX_READERR);
  EXPECT_EQ(RaisedCode([&] { closed.WriteBuffer(buf, 1); }), korvax::KORVAX_WRITEERR);
  EXPECT_EQ(closed.Seek(0, 5), 0);
  EXPECT_EQ(closed.GetFileSize(), 0);
}

TEST_F(DiskFiles, TemporaryOpenDeletesOnLastClose) {
  WriteDisk("4711.TMP", "scratch");
  auto a = Handler("4711.tmp");
  a->TemporaryFile = true;
  a->Open();
  auto b = Handler("4711.TMP");
  b->Open();  // shares the object; its flags stay
  a->Close();
  EXPECT_TRUE(OnDisk("4711.TMP"));
  b->Close();
  EXPECT_FALSE(OnDisk("4711.TMP"));
  // A temporary create does not delete on close (the platform keeps such a
  // file in this process's memory: it is there by name, not on the disk).
  auto c = Handler("4712.TMP");
  c->TemporaryFile = true;
  c->CreateFile();
  c->Close();
  EXPECT_TRUE(platform::FileExistsOnDisk(Path("4712.TMP")));
  EXPECT_FALSE(OnDisk("4712.TMP"));
  EXPECT_TRUE(platform::DeleteFile(Path("4712.TMP")));
}

TEST_F(DiskFiles, RenameAndDelete) {
  WriteDisk("a.dat", "A");
  WriteDisk("b.dat", "B");
  auto h = Handler("a.dat");
  h->RenameFile(Path("c.dat"));
  EXPECT_EQ(h->FileName, Path("c.dat"));
  EXPECT_EQ(ReadDisk("c.dat"), "A");
  // Never over an existing file.
  EXPECT_NE(RaisedCode([&] { h->RenameFile(Path("B.DAT")); }), 0);
  EXPECT_EQ(ReadDisk("b.dat"), "B");
  h->DeleteFile();
  EXPECT_FALSE(OnDisk("c.dat"));
  EXPECT_EQ(RaisedCode([&] { h->DeleteFile(); }), korvax::KORVAX_OSENOENT);
}

TEST_F(DiskFiles, RenameRefusesANameThatIsRegistered) {
  WriteDisk("x.dat", "X");
  WriteDisk("y.dat", "Y");
  // y.dat is registered (open), x.dat is not: the move would give the open
  // object's name to another file.
  auto y = Handler("y.dat");
  y->Open();
  EXPECT_EQ(Registry().RenameFile(Path("x.dat"), false, Path("Y.DAT")), -korvax::KORVAX_OSEACCES);
  y->Close();
  // Memory files: the same rule between two registered objects.
  korvax::TAbstractFile* object = nullptr;
  ASSERT_EQ(Registry().CreateFile("mem1", true, false, object), 1);
  object->CloseHandle(1);
  ASSERT_EQ(Registry().CreateFile("mem2", true, false, object), 1);
  object->CloseHandle(1);
  EXPECT_EQ(Registry().RenameFile("mem1", true, "MEM2"), -korvax::KORVAX_OSEACCES);
  EXPECT_EQ(Registry().RenameFile("mem1", true, "Mem1"), 0);  // its own name in another case
  EXPECT_EQ(Registry().RenameFile("mem1", true, "mem3"), 0);
  EXPECT_TRUE(Registry().FileExists("mem3", true));
  EXPECT_EQ(Registry().RenameFile("nomem", true, "mem4"), -korvax::KORVAX_OSENOENT);
}

TEST_F(DiskFiles, RegistryNameMatching) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"dir\\DATA.DAT", "dir/data.dat", true},
      {"  data.dat\t", "DATA.DAT", true},
      {"\xB1\xED.DAT", "\xB1\xED.dat", true},    // 表.DAT
      {"\xB1\xED.DAT", "\xB1\xCD.DAT", false},   // 表 / 屯: no folding of bytes
      {"\x95\x5C", "\x95/", false},              // a GBK trail byte 0x5C is no separator
      {"a.dat", "b.dat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(korvax::RegistryNamesMatch(c.a, c.b), c.match);
  }
}

// Every spelling of a registered name reaches the one object, through every
// operation that looks a name up; a rename moves the object to its new
// name's spellings, and each kind of file has its own names.
TEST_F(DiskFiles, NameVariantsReachTheOneRegisteredObject) {
  struct Case {
    const char* registered;
    std::vector<const char*> variants;
  };
  const Case cases[] = {
      {"Dir\\Report.DAT", {"dir/report.dat", "  DIR\\REPORT.DAT\t", "\x01" "dir/Report.dat\x1F", "Dir/report.DAT"}},
      {"\xA3\xC1\xA6\xA1.DAT", {"\xA3\xE1\xA6\xC1.dat", " \xA3\xC1\xA6\xC1.Dat"}},  // 全角 A, Greek alpha
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registered);
    korvax::TAbstractFile* object = nullptr;
    const std::int32_t id = Registry().CreateFile(c.registered, true, false, object);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(Registry().CloseFile(object, true, id), 0);  // stays registered
    for (const char* v : c.variants) {
      SCOPED_TRACE(v);
      EXPECT_TRUE(Registry().IsRegistered(v, true));
      EXPECT_FALSE(Registry().IsRegistered(v, false));
      korvax::TAbstractFile* same = nullptr;
      bool readOnly = false, byAttribute = false;
      const std::int32_t handle = Registry().OpenFile(v, true, false, false, same, readOnly, byAttribute);
      ASSERT_GT(handle, 0);
      EXPECT_EQ(same, object);
      korvax::TAbstractFile* other = nullptr;
      EXPECT_EQ(Registry().CreateFile(v, true, false, other), -korvax::KORVAX_OSEACCES);  // it has a handle
      EXPECT_EQ(Registry().CloseFile(same, true, handle), 0);
    }
    // The rename takes every spelling along.
    ASSERT_EQ(Registry().RenameFile(c.variants.back(), true, "Other/Moved.DAT"), 0);
    EXPECT_TRUE(Registry().IsRegistered(" other\\MOVED.dat", true));
    for (const char* v : c.variants) EXPECT_FALSE(Registry().IsRegistered(v, true)) << v;
    korvax::TAbstractFile* fresh = nullptr;
    const std::int32_t freshId = Registry().CreateFile(c.variants.front(), true, true, fresh);
    ASSERT_EQ(freshId, 1);
    EXPECT_NE(fresh, object);
    EXPECT_EQ(Registry().CloseFile(fresh, true, freshId), 0);  // temporary: gone with its handle
    EXPECT_FALSE(Registry().IsRegistered(c.registered, true));
    EXPECT_EQ(Registry().DeleteFile("OTHER/moved.dat", true), 0);
    EXPECT_FALSE(Registry().IsRegistered("Other/Moved.DAT", true));
  }
}

// Registered names are bytes of the process code page: after a change of
// the page they match as the new page reads them.
TEST_F(DiskFiles, NamesMatchInTheCurrentCodePage) {
  struct RestorePage {
    int page = platform::ProcessCodePage();
    ~RestorePage() { platform::SetProcessCodePage(page); }
  } restore;
  korvax::TAbstractFile* object = nullptr;
  const std::int32_t id = Registry().CreateFile("\xC1\xC1.dat", true, false, object);  // two GBK characters
  ASSERT_EQ(id, 1);
  EXPECT_FALSE(Registry().IsRegistered("\xE1\xE1.dat", true));  // two other ones
  platform::SetProcessCodePage(1252);                          // now \xC1 is A acute, \xE1 its small letter
  EXPECT_TRUE(Registry().IsRegistered("\xE1\xE1.dat", true));
  EXPECT_EQ(Registry().CloseFile(object, true, id), 0);
  EXPECT_EQ(Registry().DeleteFile("\xE1\xC1.DAT", true), 0);
  platform::SetProcessCodePage(936);
  EXPECT_FALSE(Registry().IsRegistered("\xC1\xC1.dat", true));
}

TEST_F(DiskFiles, ChineseNamesReachTheDiskAsUtf8) {
  const std::string gbk = "\xB1\xA8\xB1\xED";               // 报表
  const std::string utf8 = "\xE6\x8A\xA5\xE8\xA1\xA8";      // 报表 in UTF-8
  auto h = Handler(gbk + ".DAT");
  h->CreateFile();
  h->WriteBuffer("zh", 2);
  h->Close();
  EXPECT_EQ(ReadDisk(utf8 + ".DAT"), "zh");
  EXPECT_TRUE(korvax::FileExistsInList(Path(gbk + ".dat"), false));
  auto again = Handler(gbk + ".dat");
  again->Open();
  char buf[2];
  EXPECT_EQ(again->ReadBuffer(buf, 2), 2);
  again->Close();
}

TEST_F(DiskFiles, OsErrorMap) {
  const std::pair<std::int32_t, int> cases[] = {
      {2, 11010}, {3, 11010}, {4, 11012}, {5, 11013}, {32, 11013}, {65, 11013},
      {6, 11014}, {8, 11016}, {15, 11023}, {17, 11025}, {183, 11047}, {1234, 11047}};
  for (const auto& [os, engine] : cases) EXPECT_EQ(korvax::OSErrorToEngineCode(os), engine) << os;
}

}  // namespace
