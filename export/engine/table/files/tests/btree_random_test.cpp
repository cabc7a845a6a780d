// Randomized B-tree test: many thousands of inserts and deletes of several
// key kinds through the page routines, checked after every batch against an
// in-memory model and against the tree's invariants (order, fill, links,
// key counts).  KORVAX_BTREE_SEED picks the seed ("random" for a new one);
// the fixed default keeps CI repeatable.
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "engine/library/key_encodings.h"
#include "engine/table/files/index_bulk_load.h"

#include "index_test_support.h"

namespace index_tests {
namespace {

using Key = std::vector<std::uint8_t>;

std::uint32_t Seed() {
  const char* env = std::getenv("KORVAX_BTREE_SEED");
  if (!env || !*env) return 20240611u;
  if (std::string(env) == "random") return std::random_device{}();
  return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 10));
}

struct Config {
  const char* name;
  std::vector<std::uint16_t> fields;
  bool unique;
  std::uint8_t compression;
  bool descending;
  bool noKeyCounts;
  int operations;
};

class BTreeRandomTest : public IndexFileTest, public ::testing::WithParamInterface<Config> {
 protected:
  // The key of a record: field values drawn from small domains (so that
  // non-unique indexes get many equal values), then the record id.
  Key MakeKey(std::mt19937& rnd, std::uint32_t recordId) {
    const Config& cfg = GetParam();
    Key key(ks_, 0);
    int at = 0;
    for (std::uint16_t no : cfg.fields) {
      const TFieldDefinition& def = *owner_.FieldDefinition(no);
      std::vector<std::uint8_t> value(256, 0);
      if (def.DataType == ftInteger) {
        const std::int32_t v = static_cast<std::int32_t>(rnd() % 20000) - 10000;
        std::memcpy(value.data(), &v, 4);
      } else if (def.DataType == ftSmallInt) {
        const std::int16_t v = static_cast<std::int16_t>(rnd() % 300);
        std::memcpy(value.data(), &v, 2);
      } else {
        const int len = static_cast<int>(rnd() % std::min<int>(def.Size, 12));
        for (int i = 0; i < len; ++i) value[i] = static_cast<std::uint8_t>('A' + rnd() % 4);
      }
      key[at] = rnd() % 17 == 0 ? 0 : 1;  // some nulls
      if (key[at]) FieldValueToKey(def, value.data(), key.data() + at, false, cfg.descending, 0, 0);
      else if (cfg.descending) InvertBytes(key.data() + at, 1);
      at += GetFieldKeyLength(def) + 1;
    }
    if (!cfg.unique) EncodeIntegerKey(static_cast<std::int32_t>(recordId), key.data() + at);
    return key;
  }

  // A file on disk with the primary index and the configuration's index,
  // which the cursor walks.
  void CreateTree() {
    const Config& cfg = GetParam();
    CreateIndexFile(false);
    file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
    TIndexDescriptor def = MakeIndexDef("Ix", cfg.fields, owner_, cfg.unique, cfg.compression, cfg.descending,
                                        cfg.noKeyCounts);
    file_->AddSecondaryIndex(def);
    ks_ = def.KeySize;
    cursor_.IndexNumber = 1;
  }

  struct Walk {
    std::vector<std::pair<Key, std::uint32_t>> entries;
    std::map<int, std::vector<std::uint32_t>> levels;  // pages left to right
  };

  std::uint32_t CheckPage(std::uint32_t n, int depth, bool root, Walk& walk, int& leafDepth) {
    TPage* page = nullptr;
    EXPECT_TRUE(file_->GetPage(cursor_, n, page, false));
    if (!page) return 0;
    struct Release {
      TIndexFile* f;
      TPage* p;
      ~Release() { f->ReleasePage(p); }
    } release{file_.get(), page};
    EXPECT_LE(depth, kMaxIndexDepth);
    walk.levels[depth].push_back(n);
    EXPECT_GT(page->EntryCount, 0) << "page " << n;
    if (root) {
      EXPECT_TRUE(page->PageType == ptRootLeaf || page->PageType == ptRootNode);
      EXPECT_EQ(page->PriorPage, 0u);
      EXPECT_EQ(page->NextPage, 0u);
    } else {
      EXPECT_TRUE(page->PageType == ptLeaf || page->PageType == ptNode) << "page " << n;
      if (!page->IsCompressedLeaf()) {
        EXPECT_GE(page->EntryCount, page->GetCapacity() / 2) << "under-filled page " << n;
      }
    }
    EXPECT_FALSE(page->IsOverfull());
    if (page->IsCompressedLeaf()) {
      // The sizes kept entry by entry on insert and delete are those of a
      // full recompression, and the page encodes within them.
      TPage copy(nullptr);
      copy.Assign(*page);
      copy.UpdateCompression();
      EXPECT_EQ(page->UsedBytes, copy.UsedBytes) << "used bytes of page " << n;
      int sum = 0;
      for (int i = 1; i <= page->EntryCount; ++i) sum += page->EncodedEntrySize(i);
      EXPECT_EQ(sum, page->UsedBytes) << "entry sizes of page " << n;
    }
    for (int i = 2; i <= page->EntryCount; ++i)
      EXPECT_LT(cursor_.CompareKeys(page->GetEntryKey(i - 1), page->GetEntryKey(i), ks_), 0)
          << "order in page " << n;
    if (page->IsLeaf()) {
      if (leafDepth < 0) leafDepth = depth;
      EXPECT_EQ(leafDepth, depth) << "leaves at different depths";
      for (int i = 1; i <= page->EntryCount; ++i)
        walk.entries.emplace_back(Key(page->GetEntryKey(i), page->GetEntryKey(i) + ks_), page->GetEntryValue(i));
      return page->EntryCount;
    }
    std::uint32_t total = 0;
    for (int i = 1; i <= page->EntryCount; ++i) {
      const std::size_t before = walk.entries.size();
      const std::uint32_t below = CheckPage(page->GetEntryValue(i), depth + 1, false, walk, leafDepth);
      if (page->HasKeyCounts()) {
        EXPECT_EQ(page->GetEntryKeyCount(i), below) << "key count in page " << n;
      }
      if (walk.entries.size() > before) {
        EXPECT_EQ(Key(page->GetEntryKey(i), page->GetEntryKey(i) + ks_), walk.entries[before].first)
            << "separator of entry " << i << " in page " << n;
      }
      total += below;
    }
    return total;
  }

  void CheckTree(const std::map<Key, std::uint32_t>& model) {
    Walk walk;
    int leafDepth = -1;
    const std::uint32_t root = file_->GetRootPage(cursor_.IndexNumber);
    if (model.empty()) {
      EXPECT_EQ(root, 0u);
      return;
    }
    ASSERT_NE(root, 0u);
    EXPECT_EQ(CheckPage(root, 1, true, walk, leafDepth), model.size());
    ASSERT_EQ(walk.entries.size(), model.size());
    auto it = model.begin();
    for (const auto& [key, value] : walk.entries) {
      ASSERT_EQ(key, it->first);
      EXPECT_EQ(value, it->second);
      ++it;
    }
    // Sibling links chain each level from left to right.
    for (const auto& [depth, pages] : walk.levels) {
      for (std::size_t i = 0; i < pages.size(); ++i) {
        TPage* p = nullptr;
        ASSERT_TRUE(file_->GetPage(cursor_, pages[i], p, false));
        EXPECT_EQ(p->PriorPage, i == 0 ? 0u : pages[i - 1]) << "prior link of page " << pages[i];
        EXPECT_EQ(p->NextPage, i + 1 == pages.size() ? 0u : pages[i + 1]) << "next link of page " << pages[i];
        file_->ReleasePage(p);
      }
    }
  }

  TByteOrderCursor cursor_;
  std::uint16_t ks_ = 0;
};

TEST_P(BTreeRandomTest, ModelAndTreeAgreeAfterEveryBatch) {
  const Config& cfg = GetParam();
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("KORVAX_BTREE_SEED=" + std::to_string(seed));
  std::mt19937 rnd(seed);
  CreateTree();
  TreeDriver tree(*file_, cursor_);

  std::map<Key, std::uint32_t> model;
  std::uint32_t nextRecord = 1;
  int done = 0, batch = 0;
  while (done < cfg.operations) {
    const int kind = batch % 4;  // random mix, ascending run, deletes, descending run
    const int size = 300 + static_cast<int>(rnd() % 400);
    std::vector<Key> run;
    if (kind == 1 || kind == 3) {
      for (int i = 0; i < size; ++i) run.push_back(MakeKey(rnd, nextRecord + i));
      std::sort(run.begin(), run.end());
      if (kind == 3) std::reverse(run.begin(), run.end());
    }
    for (int i = 0; i < size; ++i, ++done) {
      const bool remove = kind == 2 ? rnd() % 5 != 0 : (kind == 0 && rnd() % 3 == 0);
      if (remove && !model.empty()) {
        auto it = model.begin();
        std::advance(it, rnd() % model.size());
        ASSERT_TRUE(tree.Exists(it->first.data()));
        tree.Delete(it->first.data());
        model.erase(it);
        continue;
      }
      const Key key = run.empty() ? MakeKey(rnd, nextRecord) : run[i];
      const std::uint32_t record = nextRecord++;
      if (model.count(key)) {
        EXPECT_TRUE(tree.Exists(key.data()));
        continue;  // a unique index refuses it before the tree is asked
      }
      tree.Insert(key.data(), record);
      model[key] = record;
    }
    ++batch;
    ASSERT_NO_FATAL_FAILURE(CheckTree(model)) << "after batch " << batch;
    if (HasFailure()) return;
    if (batch % 3 == 0) {
      file_->FlushPages(false);
      file_->WriteHeader(false);
      file_->TrimCache();
    }
  }
  // Reopened from disk, the tree is the same.
  Reopen();
  ASSERT_NO_FATAL_FAILURE(CheckTree(model));
  TreeDriver reopened(*file_, cursor_);
  for (const auto& [key, value] : model) {
    std::uint32_t found = 0;
    ASSERT_TRUE(reopened.Exists(key.data(), &found));
    EXPECT_EQ(found, value);
  }
  // Deleting everything leaves an empty index, and every page on the free chain.
  while (!model.empty()) {
    reopened.Delete(model.begin()->first.data());
    model.erase(model.begin());
  }
  CheckTree(model);
  EXPECT_NE(file_->GetFreePageHead(1), 0u);
}

// A change that fails part-way, after any number of inserts and deletes
// with their splits, merges and new pages, leaves every cached page, the
// header and the tree as they were before it; the next changes work on.
TEST_P(BTreeRandomTest, FailedChangeLeavesPagesAndHeaderAsTheyWere) {
  const std::uint32_t seed = Seed();
  SCOPED_TRACE("KORVAX_BTREE_SEED=" + std::to_string(seed));
  std::mt19937 rnd(seed);
  CreateTree();
  TreeDriver tree(*file_, cursor_);
  std::map<Key, std::uint32_t> model;
  std::uint32_t nextRecord = 1;

  struct PageImage {
    std::uint8_t type;
    std::uint16_t count, used;
    std::uint32_t prior, next;
    bool free, dirty;
    std::vector<std::uint8_t> entries;
    bool operator==(const PageImage& o) const {
      return type == o.type && count == o.count && used == o.used && prior == o.prior && next == o.next &&
             free == o.free && dirty == o.dirty && entries == o.entries;
    }
  };
  auto pages = [&] {
    std::map<std::uint32_t, PageImage> all;
    const std::uint32_t end = static_cast<std::uint32_t>(file_->GetNextPageNumber(1));
    for (std::uint32_t n = 1; n < end; ++n) {
      const TPage* p = file_->CachedPage(1, n);
      if (!p) continue;
      const std::uint8_t* e = p->GetEntryKey(1);
      all[n] = {p->PageType, p->EntryCount, p->UsedBytes, p->PriorPage, p->NextPage, p->Free, p->Dirty,
                std::vector<std::uint8_t>(e, e + p->DecodedCount() * p->Stride())};
    }
    return all;
  };
  // Draws up to count inserts and deletes against a copy of the model.
  auto change = [&](std::map<Key, std::uint32_t>& m, int count) {
    std::vector<Key> run;
    if (rnd() % 2) {  // an ascending run fills one region and splits its pages
      for (int i = 0; i < count; ++i) run.push_back(MakeKey(rnd, nextRecord + i));
      std::sort(run.begin(), run.end());
    }
    for (int i = 0; i < count; ++i) {
      if ((run.empty() && rnd() % 3 == 0) && !m.empty()) {
        auto it = m.begin();
        std::advance(it, rnd() % m.size());
        tree.Delete(it->first.data());
        m.erase(it);
        continue;
      }
      const Key key = run.empty() ? MakeKey(rnd, nextRecord) : run[i];
      const std::uint32_t record = nextRecord++;
      if (m.count(key)) continue;
      tree.Insert(key.data(), record);
      m[key] = record;
    }
  };
  change(model, 1500);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 7 == 3) {  // clean pages, some of them read again during the change
      file_->FlushPages(false);
      file_->WriteHeader(false);
      file_->TrimCache();
    }
    const TIndexHeader header = file_->Header();
    const auto before = pages();
    std::map<Key, std::uint32_t> trial = model;
    const int count = 1 + static_cast<int>(rnd() % 60);
    if (round % 4 == 0) {  // this one goes through
      file_->InPageChange([&] { change(trial, count); });
      model = trial;
    } else {
      EXPECT_THROW(file_->InPageChange([&] {
        change(trial, count);
        throw std::runtime_error("failed late in the change");
      }),
                   std::runtime_error);
      EXPECT_EQ(std::memcmp(&header, &file_->Header(), sizeof header), 0);
      const auto after = pages();
      for (const auto& [n, image] : before) {
        auto it = after.find(n);
        if (it == after.end()) {
          EXPECT_FALSE(image.dirty) << "changed page " << n << " left the cache";
          continue;
        }
        EXPECT_TRUE(it->second == image) << "page " << n << " differs after the rollback";
      }
      for (const auto& [n, image] : after) {
        if (!before.count(n)) {
          EXPECT_FALSE(image.dirty) << "page " << n << " read during the change is dirty";
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model));
    if (HasFailure()) return;
  }
  Reopen();
  ASSERT_NO_FATAL_FAILURE(CheckTree(model));
}

const Config kConfigs[] = {
    {"IntUniquePlain", {1}, true, kcNone, false, false, 9000},
    {"IntNonUniqueDupByte", {1}, false, kcDupByte, false, false, 9000},
    {"TextUniqueFull", {2}, true, kcFull, false, false, 8000},
    {"TextNonUniqueTrailByte", {2}, false, kcTrailByte, false, false, 8000},
    {"IntDescendingFull", {1}, false, kcFull, true, false, 6000},
    {"TextDescendingPlainNoKeyCounts", {2, 7}, false, kcNone, true, true, 6000},
    {"WideKeysNonUnique", {5, 6}, false, kcNone, false, false, 3000},
    {"WideKeysFull", {5, 6}, false, kcFull, false, false, 3000},
};

INSTANTIATE_TEST_SUITE_P(KeyKinds, BTreeRandomTest, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Bulk load ----------------------------------------------------------------------

// An empty slot filled from an ascending run is a tree like one built by
// inserts: same entries, order, links, key counts and fill; it then takes
// inserts and deletes, and reads back the same from disk, scrambled or not.
TEST_P(BTreeRandomTest, BulkLoadedTreeHoldsTheRunAndTakesChanges) {
  const Config& cfg = GetParam();
  std::mt19937 rnd(Seed());
  for (const bool encrypted : {false, true})
  for (const std::uint32_t count : {1u, 2u, 200u, 453u, 454u, 907u, 5000u}) {
    SCOPED_TRACE(std::string(encrypted ? "encrypted, " : "") + "count " + std::to_string(count));
    file_.reset();
    owner_.encrypted = encrypted;
    std::remove(Path("T.IDX").c_str());
    CreateTree();
    if (cfg.compression != kcNone) {
      EXPECT_FALSE(CanBulkLoadIndex(*file_, cursor_));
      return;
    }
    ASSERT_TRUE(CanBulkLoadIndex(*file_, cursor_));
    std::map<Key, std::uint32_t> model;
    std::uint32_t record = 1;
    while (model.size() < count) model.emplace(MakeKey(rnd, record), record), ++record;
    // The run in the index's order.
    std::vector<std::pair<Key, std::uint32_t>> run;
    for (const auto& e : model) run.push_back(e);
    std::sort(run.begin(), run.end(), [&](const auto& a, const auto& b) {
      return cursor_.CompareKeys(a.first.data(), b.first.data(), ks_) < 0;
    });
    BulkLoadIndex(
        *file_, cursor_, count,
        [](void* user, std::uint32_t i, std::uint8_t* key, std::uint32_t& value) {
          const auto& entry = (*static_cast<decltype(run)*>(user))[i];
          std::memcpy(key, entry.first.data(), entry.first.size());
          value = entry.second;
        },
        &run);
    EXPECT_FALSE(CanBulkLoadIndex(*file_, cursor_));
    ASSERT_NO_FATAL_FAILURE(CheckTree(model));
    if (HasFailure()) return;
    TreeDriver tree(*file_, cursor_);
    for (int i = 0; i < 600; ++i) {
      if (rnd() % 2 == 0 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, rnd() % model.size());
        tree.Delete(it->first.data());
        model.erase(it);
      } else {
        const Key key = MakeKey(rnd, record);
        if (model.emplace(key, record).second) tree.Insert(key.data(), record);
        ++record;
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckTree(model));
    Reopen();
    ASSERT_NO_FATAL_FAILURE(CheckTree(model));
    if (HasFailure()) return;
  }
}

// ---- A failed change leaves nothing half done ---------------------------------------

class BTreeFailureTest : public IndexFileTest {};

TEST_F(BTreeFailureTest, FailedSplitRestoresEveryPageAndTheHeader) {
  CreateIndexFile(false);
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  TByteOrderCursor cursor;
  cursor.IndexNumber = 0;
  TreeDriver tree(*file_, cursor);
  // One full root leaf of 453 five-byte keys.
  auto key = [](int i) {
    Key k(5, 0);
    k[0] = 1;
    EncodeIntegerKey(i * 2, k.data() + 1);
    return k;
  };
  for (int i = 0; i < 453; ++i) tree.Insert(key(i).data(), static_cast<std::uint32_t>(i + 1));
  file_->FlushPages(false);
  file_->WriteHeader(true);
  // The split's new sibling fits the file; the new root would not.
  file_->SetNextPageNumber(0, 976561);
  file_->WriteHeader(true);
  const TIndexHeader before = file_->Header();
  EXPECT_EQ(RaisedCode([&] { tree.Insert(key(1000).data(), 9999); }), KORVAX_TABLEFULL);
  EXPECT_EQ(std::memcmp(&before, &file_->Header(), sizeof before), 0);
  EXPECT_FALSE(file_->FlushPages(false)) << "a half-split page was left dirty";
  EXPECT_EQ(file_->CachedPage(0, 976561), nullptr);
  TPage* root = nullptr;
  bool retry = false;
  ASSERT_TRUE(file_->ReadRootPage(cursor, root, retry));
  EXPECT_EQ(root->EntryCount, 453);
  EXPECT_EQ(root->PageType, ptRootLeaf);
  EXPECT_EQ(root->NextPage, 0u);
  file_->ReleasePage(root);
  // Back within limits the insert goes through.
  file_->SetNextPageNumber(0, 2);
  tree.Insert(key(1000).data(), 9999);
  EXPECT_TRUE(tree.Exists(key(1000).data()));
}

TEST_F(BTreeFailureTest, DamagedParentLinkIsCorruptionNotACrash) {
  CreateIndexFile(false);
  file_->AddPrimaryIndex(MakeIndexDef("", {1}, owner_, true));
  TByteOrderCursor cursor;
  TreeDriver tree(*file_, cursor);
  for (int i = 0; i < 2000; ++i) {
    Key k(5, 1);
    EncodeIntegerKey(i, k.data() + 1);
    tree.Insert(k.data(), static_cast<std::uint32_t>(i + 1));
  }
  // Point the root's second child at the root itself.
  TPage* root = nullptr;
  bool retry = false;
  ASSERT_TRUE(file_->ReadRootPage(cursor, root, retry));
  ASSERT_TRUE(root->IsNode());
  const Key k(root->GetEntryKey(2), root->GetEntryKey(2) + 5);
  root->SetEntryValue(2, root->PageNumber);
  file_->ReleasePage(root);
  EXPECT_EQ(RaisedCode([&] { tree.Delete(k.data()); }), KORVAX_INDEXCORRUPT);
  EXPECT_EQ(RaisedCode([&] { tree.Insert(k.data(), 1); }), KORVAX_INDEXCORRUPT);
}

}  // namespace
}  // namespace index_tests
