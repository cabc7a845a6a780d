// Helpers for the shared-table and directory tests: a folder with a session
// and its directory, a small table definition, records written and read
// through a TDataTable, a cursor double that opens and closes tables the way
// a cursor does, a recording lock sleep, and a file object that refuses
// writes on demand.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_file_test_support.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_table.h"
#include "engine/table/session/table_cursor.h"

namespace korvax::testing {

// Fields: 1 Name (string 20), 2 Qty (integer), and with a blob 3 Memo.
inline TTableDefinition SmallTableDefinition(bool withBlob = false, bool withPrimary = true) {
  TTableDefinition def;
  def.Fields = {MakeField(1, "Name", ftString, 20), MakeField(2, "Qty", ftInteger)};
  if (withBlob) def.Fields.push_back(MakeField(3, "Memo", ftBlob, 0, fstMemo));
  LayoutRecord(def.Fields.data(), static_cast<int>(def.Fields.size()), "T", "Db");
  TIndexDescriptor primary = ZeroIndexDescriptor();
  if (withPrimary) {
    primary.FieldCount = 1;
    primary.FieldNumbers[0] = 2;
    primary.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(def.Fields[1]) + 1);
  }
  def.Indexes.push_back(primary);
  return def;
}

// Appends a record (Name, Qty) through the table's caches; returns its number.
inline std::int32_t AppendRecord(TDataTable& t, const std::string& name, std::int32_t qty) {
  TRecord* r = nullptr;
  EXPECT_TRUE(t.TakeFreeRecord(nullptr, r));
  r->InitBuffer(false);
  std::vector<std::uint8_t> image(t.GetRecordSize(), 0);
  image[9] = 1;
  std::memcpy(image.data() + 10, name.data(), std::min<std::size_t>(name.size(), 20));
  image[31] = 1;
  std::memcpy(image.data() + 32, &qty, 4);
  r->SetFieldData(image.data());
  r->SetRecordId(t.DataFile().NewRecordId());
  const std::int32_t n = r->Number;
  t.ReleaseRecord(r);
  t.IncRecordCount();
  return n;
}

// The Name of every live record, in record order.
inline std::vector<std::string> RecordNames(TDataTable& t) {
  std::vector<std::string> names;
  for (std::int64_t n = 1; n <= t.GetPhysicalRecordCount(); ++n) {
    TRecord* r = nullptr;
    if (!t.GetRecord(nullptr, static_cast<std::int32_t>(n), r)) continue;
    if (!r->IsDeleted()) names.emplace_back(reinterpret_cast<const char*>(r->Data() + 10));
    t.ReleaseRecord(r);
  }
  return names;
}

// Sleeps recorded instead of slept.
struct RecordedSleeps {
  static std::vector<std::uint32_t>& Log() {
    static std::vector<std::uint32_t> log;
    return log;
  }
  static void Sleep(std::uint32_t ms) { Log().push_back(ms); }
  static void IndexSleep(int) {}
};

// Opens and closes tables through the directory as a cursor does, keeping
// the read bracket that a cursor's read operations hold, and synchronises
// with the table as the handlers ask: it takes the read-for-read lock (held
// until the bracket ends) and answers whether that saw a change.
class CursorDouble : public TTableCursor {
 public:
  CursorDouble(TDataDirectory& d, std::string name, TCursorTableOptions options = {})
      : dir(d), tableName(std::move(name)), opts(options) {}
  ~CursorDouble() override {
    try {
      Close();
    } catch (...) {
    }
  }
  const TCursorTableOptions& TableOptions() const override { return opts; }
  bool SynchronizeTable() override {
    ++syncCalls;
    return table && table->ReadLockTableForRead();
  }
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::uint16_t length) override {
    const int c = std::memcmp(a, b, length);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }

  std::int32_t Open() {
    if (table) return 0;
    return dir.OpenTable(tableName, table, TableOptions());
  }
  std::int32_t Close() {
    if (!table) return 0;
    TDataTable* t = table;
    table = nullptr;
    return dir.CloseTable(t, true, opts.SourceOpen, opts.OwnedByStatement);
  }
  // A read operation: the bracket and what it does inside.
  template <class F>
  void Read(F&& f) {
    table->BeginReadBracket();
    try {
      f();
    } catch (...) {
      table->EndReadBracket();
      throw;
    }
    table->EndReadBracket();
  }
  // Reads record n as a cursor does: again from the start while the
  // handler says that the table changed.  The number of starts.
  int ReadRecord(std::int32_t n, std::string& name) {
    int starts = 0;
    Read([&] {
      TRecord* r = nullptr;
      do {
        ++starts;
      } while (!table->GetRecord(this, n, r));
      name = reinterpret_cast<const char*>(r->Data() + 10);
      table->ReleaseRecord(r);
    });
    return starts;
  }

  TDataDirectory& dir;
  std::string tableName;
  TCursorTableOptions opts;
  TDataTable* table = nullptr;
  int syncCalls = 0;
};

// A file object that forwards everything to the real one and refuses writes
// while failWrites is set.  Installed over a handler's FileObject and put
// back before the handler closes.
class WriteFailingFile : public TAbstractFile {
 public:
  explicit WriteFailingFile(TAbstractFile* real) : real_(real) {}
  std::int32_t Read(std::int32_t id, void* b, std::int32_t n) override { return real_->Read(id, b, n); }
  std::int32_t Write(std::int32_t id, const void* b, std::int32_t n) override {
    if (failWrites) return -1;
    return real_->Write(id, b, n);
  }
  bool Flush() override { return real_->Flush(); }
  std::int64_t Seek(std::int32_t id, int origin, std::int64_t d) override {
    return real_->Seek(id, origin, d);
  }
  std::int64_t GetSize() override { return real_->GetSize(); }
  bool LockRegion(std::int64_t o, std::int64_t l) override { return real_->LockRegion(o, l); }
  bool UnlockRegion(std::int64_t o, std::int64_t l) override { return real_->UnlockRegion(o, l); }

  bool failWrites = true;

 private:
  TAbstractFile* real_;
};

// Swaps a handler's file object for a WriteFailingFile for its lifetime.
class FailWritesOf {
 public:
  explicit FailWritesOf(TFileHandler& h) : h_(h), real_(h.FileObject), fake_(h.FileObject) {
    h_.FileObject = &fake_;
  }
  ~FailWritesOf() { h_.FileObject = real_; }
  FailWritesOf(const FailWritesOf&) = delete;
  FailWritesOf& operator=(const FailWritesOf&) = delete;

 private:
  TFileHandler& h_;
  TAbstractFile* real_;
  WriteFailingFile fake_;
};

// A folder with a running registry, a session and its directory on it.
class DirectoryTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    session = std::make_unique<TDataSession>(false);
    dir = session->OpenDataDirectory("Db", dir_, false);
    RecordedSleeps::Log().clear();
  }
  void TearDown() override {
    session.reset();
    TableFileTest::TearDown();
  }

  // Creates the table through the directory, writes it out and closes it.
  void MakeTable(const std::string& name, const std::vector<std::string>& names = {},
                 bool withBlob = false) {
    TDataTable* t = nullptr;
    ASSERT_EQ(dir->CreateTable(name, t, false, false, SmallTableDefinition(withBlob)), 0);
    for (std::size_t i = 0; i < names.size(); ++i)
      AppendRecord(*t, names[i], static_cast<std::int32_t>(i + 1));
    t->FlushChanges(false, true, true, true, false);
    ASSERT_EQ(dir->CloseTable(t, false, false, false), 0);
  }

  // What a fresh reader (another session of this process) sees on disk.
  std::vector<std::string> NamesOnDisk(const std::string& name) {
    TDataSession other(false);
    TDataDirectory* d = other.OpenDataDirectory("Other", dir_, false);
    TDataTable* t = nullptr;
    EXPECT_EQ(d->OpenTable(name, t, {}), 0);
    std::vector<std::string> names = RecordNames(*t);
    d->CloseTable(t, true, false, false);
    return names;
  }

  std::unique_ptr<TDataSession> session;
  TDataDirectory* dir = nullptr;
};

// A child process that runs a script against the same files.  The parent
// and the child talk through two pipes: Signal sends one byte, Wait takes
// one.  The child opens its own files after the fork (byte-range locks
// follow the open file, and inherited descriptors would share them).
class Peer {
 public:
  template <class F>
  explicit Peer(F&& script) {
    if (pipe(toChild_) != 0 || pipe(toParent_) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild_[1]);
      close(toParent_[0]);
      in_ = toChild_[0];
      out_ = toParent_[1];
      int status = 0;
      try {
        script(*this);
      } catch (...) {
        status = 3;
      }
      _exit(status);
    }
    close(toChild_[0]);
    close(toParent_[1]);
    in_ = toParent_[0];
    out_ = toChild_[1];
  }
  ~Peer() {
    if (pid_ > 0) Join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Signal(char c = 'x') {
    if (write(out_, &c, 1) != 1) {
    }
  }
  // The byte sent, or 0 when the other side has gone.
  char Wait() {
    char c = 0;
    return read(in_, &c, 1) == 1 ? c : 0;
  }
  // A number sent whole; Take gives -1 when the other side has gone.
  void Tell(std::int32_t n) {
    if (write(out_, &n, sizeof n) != sizeof n) {
    }
  }
  std::int32_t Take() {
    std::int32_t n = -1;
    return read(in_, &n, sizeof n) == sizeof n ? n : -1;
  }
  // Waits for the child; its exit status (0 when its script finished).
  int Join() {
    if (pid_ <= 0) return exitStatus_;
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(in_);
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    return exitStatus_;
  }

 private:
  int toChild_[2] = {-1, -1};
  int toParent_[2] = {-1, -1};
  int in_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
  int exitStatus_ = 0;
};

}  // namespace korvax::testing
