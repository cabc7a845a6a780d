// Shared set-up of the index file tests: a running file registry, a scratch
// folder, an owner with field definitions, and the cursor's descent for
// inserting and deleting keys (the cursor itself lives elsewhere).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/file_registry.h"
#include "engine/table/files/field_defs.h"
#include "engine/table/files/index_file.h"

namespace index_tests {

using namespace korvax;

// Runs f and turns a raised engine error into its code, so a test can compare codes directly. 0
// means that f returned normally; an exception of another type passes through to the test.
template <class F>
int RaisedCode(F&& f) {
  try {
    f();
  } catch (const EKORVAXEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Mind the order of the optional arguments: size, sub type, then scale. A BCD field with scale 2
// therefore needs 0, 0, 2 after its type.
inline TFieldDefinition MakeField(std::uint16_t no, const char* name, std::uint8_t type,
                                  std::uint8_t size = 0, std::uint8_t sub = 0, std::uint8_t scale = 0) {
  TFieldDefinition d = ZeroFieldDefinition();
  d.FieldNo = no;
  d.FieldName.Assign(name);
  d.DataType = type;
  d.SubType = sub;
  d.Size = size;
  d.Scale = scale;
  // These two calls come last because they work on the finished definition; type, size and scale
  // have to be set by then.
  CalcFieldPhysicalSize(d);
  CalcFieldPhysicalScale(d);
  return d;
}

class IndexFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeFileRegistry();
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal. Each test gets a folder of its own.
    char tmpl[] = "/tmp/korvax-idx-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    owner_.tableName = "T";
    owner_.databaseName = "DB";
    owner_.privateDirectory = dir_;
    owner_.fields = {MakeField(1, "Id", ftInteger), MakeField(2, "Name", ftString, 20),
                     MakeField(3, "Memo", ftBlob, 0, fstMemo), MakeField(4, "Amount", ftBCD, 0, 0, 2),
                     MakeField(5, "Long", ftString, 250), MakeField(6, "Long2", ftString, 250),
                     MakeField(7, "Small", ftSmallInt)};
  }
  void TearDown() override {
    // The file object is destroyed while the registry is still running, and the folder is removed
    // only after both are gone.
    file_.reset();
    FinalizeFileRegistry();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A new index file written once (forced header), like a table creation.
  TIndexFile& CreateIndexFile(bool inMemory = true) {
    // Assigning here destroys an earlier file object, so a reference from a previous call must not
    // be used afterwards.
    file_ = std::make_unique<TIndexFile>(&owner_);
    file_->InMemory = inMemory;
    file_->FileName = Path("T.IDX");
    file_->CreateFile();
    file_->WriteHeader(true);
    return *file_;
  }
  TIndexFile& Reopen() {
    // The mode is read first because the old object is replaced below. Pages and header are
    // written before Close, so the new object reads the state from the file. References to the old
    // file end here.
    const bool inMemory = file_->InMemory;
    file_->FlushPages(false);
    file_->WriteHeader(false);
    file_->Close();
    file_ = std::make_unique<TIndexFile>(&owner_);
    file_->InMemory = inMemory;
    file_->FileName = Path("T.IDX");
    file_->Open();
    return *file_;
  }

  std::string dir_;
  TPlainIndexFileOwner owner_;
  std::unique_ptr<TIndexFile> file_;
};

// A descriptor over the given fields.
inline TIndexDescriptor MakeIndexDef(const char* name, std::vector<std::uint16_t> fields,
                                     const TPlainIndexFileOwner& owner, bool unique,
                                     std::uint8_t compression = 0, bool descending = false,
                                     bool noKeyCounts = false) {
  TIndexDescriptor d = ZeroIndexDescriptor();
  d.Name.Assign(name);
  int ks = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    d.FieldNumbers[i] = fields[i];
    // Each field adds its key length plus one byte, and a non-unique index adds 4 more at the end.
    // Key lengths of 4 and 20 give 5 + 21 = 26 when unique, else 30. The owner must know every
    // field number passed in.
    ks += GetFieldKeyLength(*owner.FieldDefinition(fields[i])) + 1;
  }
  d.FieldCount = static_cast<std::uint8_t>(fields.size());
  d.KeySize = static_cast<std::uint16_t>(ks + (unique ? 0 : 4));
  d.Unique = unique;
  d.Compression = compression;
  d.Descending = descending;
  d.NoKeyCounts = noKeyCounts;
  return d;
}

// The cursor's descent: insert and delete through the page routines.
class TreeDriver {
 public:
  // Only references are kept, so the file and the cursor must outlive the driver.
  TreeDriver(TIndexFile& file, TIndexCursor& cursor) : f_(file), c_(cursor) {}

  void Insert(const std::uint8_t* key, std::uint32_t value) {
    f_.InPageChange([&] { InsertCore(key, value); });
  }

  void Delete(const std::uint8_t* key) {
    f_.InPageChange([&] { DeleteCore(key); });
  }

  // Looks a key up without recording a path in the cursor. False covers an absent key, an index
  // without a root and a child page that can't be had; value is written only on a hit.
  bool Exists(const std::uint8_t* key, std::uint32_t* value = nullptr) {
    TPage* page = nullptr;
    bool retry = false;
    if (!f_.ReadRootPage(c_, page, retry)) return false;
    for (int depth = 0;; ++depth) {
      int pos = 0;
      const bool found = page->FindKey(c_, key, pos);
      if (page->IsLeaf()) {
        if (found && value) *value = page->GetEntryValue(pos);
        f_.ReleasePage(page);
        return found;
      }
      // On an inner page the found flag is ignored, since only a leaf decides; pos just selects
      // the child.
      const std::uint32_t child = page->GetEntryValue(pos);
      f_.ReleasePage(page);
      // The depth limit ends the loop even if damaged child links form a cycle.
      if (depth > kMaxIndexDepth || !f_.GetPage(c_, child, page, false)) return false;
    }
  }

 private:
  // Releases page and moves the path down to the child at pos, which page
  // then holds.
  void StepDown(TPage*& page, int pos) {
    // Both numbers are read before the release, as the page may not be touched after it. The
    // parent is stored after PathDown, so it belongs to the new level.
    const std::uint32_t child = page->GetEntryValue(pos);
    const std::uint32_t parent = page->PageNumber;
    f_.ReleasePage(page);
    if (!c_.PathDown()) f_.RaiseError(KORVAX_INDEXCORRUPT);
    c_.SetPathPage(parent);
    if (!f_.GetPage(c_, child, page, false)) f_.RaiseError(KORVAX_INDEXCORRUPT);
  }

  void InsertCore(const std::uint8_t* key, std::uint32_t value) {
    TPage* page = nullptr;
    bool retry = false;
    // Without a root page the index is empty: a fresh page becomes root and leaf at once, takes
    // the key as its first entry and is registered as the root.
    if (!f_.ReadRootPage(c_, page, retry)) {
      f_.TakeFreePage(c_, page);
      page->SetPageType(ptRootLeaf);
      int pos = 0;
      page->InsertEntryAt(key, pos);
      page->SetEntryValue(pos, value);
      page->UpdateCompression();
      f_.SetRootPage(c_.IndexNumber, page->PageNumber);
      f_.ReleasePage(page);
      return;
    }
    c_.PathDepth = 1;
    c_.ClearPathEntries();
    c_.ClearPathPages();
    for (;;) {
      int pos = 0;
      page->FindInsertPosition(c_, key, pos);
      if (page->IsLeaf()) {
        // InsertKey gets no position argument, so the cursor's path must hold it before the call.
        c_.SetPathEntry(pos);
        try {
          page->InsertKey(c_, key, value, 1);
        } catch (...) {
          f_.ReleasePage(page);
          throw;
        }
        f_.ReleasePage(page);
        return;
      }
      // A position below 1 is raised to 1, so the descent enters the first child.
      if (pos < 1) pos = 1;
      c_.SetPathEntry(pos);
      // Inner entries carry the number of keys below them, so every level on the way down is
      // raised by one, for example from 7 to 8.
      page->SetEntryKeyCount(pos, page->GetEntryKeyCount(pos) + 1);
      StepDown(page, pos);
    }
  }

  void DeleteCore(const std::uint8_t* key) {
    TPage* page = nullptr;
    bool retry = false;
    // Unlike an insert, a delete has no use for a missing root and raises an error.
    if (!f_.ReadRootPage(c_, page, retry)) f_.RaiseError(KORVAX_INDEXCORRUPT);
    c_.PathDepth = 1;
    c_.ClearPathEntries();
    c_.ClearPathPages();
    for (;;) {
      int pos = 0;
      page->FindDeletePosition(c_, key, pos);
      // Recorded on every level; at the leaf, DeleteKey receives the cursor alone and depends on
      // this entry.
      c_.SetPathEntry(pos);
      if (page->IsLeaf()) {
        try {
          page->DeleteKey(c_);
        } catch (...) {
          f_.ReleasePage(page);
          throw;
        }
        f_.ReleasePage(page);
        return;
      }
      // Mirrors the insert: each inner entry passed loses one key, for example from 8 to 7.
      page->SetEntryKeyCount(pos, page->GetEntryKeyCount(pos) - 1);
      StepDown(page, pos);
    }
  }

  TIndexFile& f_;
  TIndexCursor& c_;
};

}  // namespace index_tests
