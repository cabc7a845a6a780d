// Blob file: byte layout against golden images, chains of 0, 1 and many
// blocks rewritten larger and smaller, freed and reused, damaged chains,
// header checks, locks and the remote blob path.
#include <numeric>
#include <set>

#include "data_file_test_support.h"
#include "engine/library/scramble.h"
#include "engine/table/files/blob_file.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/session/tests/protocol_test_server.h"

namespace korvax::testing {
namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return v;
}

class BlobFileTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    owner.session = &session;
  }
  void Create(TBlobFile& f, std::uint32_t blockSize = 64, bool encrypted = false) {
    f.FileName = PathOf("DATA.BLB");
    f.SetBlockSize(blockSize);
    f.SetEncrypted(encrypted);
    f.CreateFile();
  }
  void Reopen(TBlobFile& f) {
    f.FlushBlocks();
    f.WriteHeader(false);
    f.Close();
    f.Open();
    f.CheckHeader();
  }
  // Saves data as blob id over the chain at first (0 for a new one) and
  // returns the first block.
  std::int32_t Save(TBlobFile& f, std::int32_t first, std::uint32_t id,
                    const std::vector<std::uint8_t>& data) {
    TLocalBlobAccess access(f, nullptr);
    TBlobBuffer b(&access);
    b.BlobId = id;
    b.FirstBlock = first;
    b.SetSize(static_cast<std::uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(b.GetData(), data.data(), data.size());
    b.Save();
    EXPECT_FALSE(b.Modified);
    return b.FirstBlock;
  }
  std::vector<std::uint8_t> Load(TBlobFile& f, std::int32_t first, std::uint32_t id) {
    TLocalBlobAccess access(f, nullptr);
    TBlobBuffer b(&access);
    b.BlobId = id;
    b.FirstBlock = first;
    b.Load();
    return {b.GetData(), b.GetData() + b.Size()};
  }
  // Block numbers of the chain from first, following the stored links.
  std::vector<std::int32_t> Chain(TBlobFile& f, std::int32_t first) {
    std::vector<std::int32_t> out;
    for (std::int32_t n = first; n != 0 && out.size() < 1000;) {
      out.push_back(n);
      TBlock* b = nullptr;
      f.GetBlock(nullptr, n, b);
      n = static_cast<std::int32_t>(b->NextBlock());
      f.ReleaseBlock(b);
    }
    return out;
  }
  std::set<std::int32_t> FreeChain(TBlobFile& f) {
    std::set<std::int32_t> out;
    for (std::int32_t n = static_cast<std::int32_t>(f.Header().FreeHead); n != 0;) {
      if (!out.insert(n).second) break;
      TBlock* b = nullptr;
      f.GetBlock(nullptr, n, b);
      n = static_cast<std::int32_t>(b->NextBlock());
      f.ReleaseBlock(b);
    }
    return out;
  }
  void SetNext(TBlobFile& f, std::int32_t block, std::uint32_t next) {
    TBlock* b = nullptr;
    f.GetBlock(nullptr, block, b);
    b->SetNextBlock(next);
    f.ReleaseBlock(b);
  }
  void SetId(TBlobFile& f, std::int32_t block, std::uint32_t id) {
    TBlock* b = nullptr;
    f.GetBlock(nullptr, block, b);
    b->SetBlobId(id);
    f.ReleaseBlock(b);
  }

  TDataSession session{false};
  FakeTableOwner owner;
};

TEST_F(BlobFileTest, HeaderAndBlocksMatchTheLayoutByteForByte) {
  TBlobFile f(&owner);
  Create(f);
  const auto data = Pattern(100, 1);  // 46 + 46 + 8 bytes
  EXPECT_EQ(Save(f, 0, 9, data), 1);
  f.FlushBlocks();
  f.WriteHeader(false);
  f.Close();
  const auto raw = ReadRaw("DATA.BLB");
  ASSERT_EQ(raw.size(), 512u + 3 * 64);
  std::vector<std::uint8_t> golden(512 + 3 * 64, 0);
  PutU32(golden, 0, 1);
  golden[8] = 5;
  PutU32(golden, 13, 4);
  golden[17] = 1;
  const std::uint32_t links[3][2] = {{0, 2}, {1, 3}, {2, 0}};
  const std::uint16_t used[3] = {46, 46, 8};
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = 512 + i * 64;
    PutU32(golden, at, links[i][0]);
    PutU32(golden, at + 4, links[i][1]);
    PutU16(golden, at + 8, used[i]);
    PutU32(golden, at + 10, 9);
    PutU32(golden, at + 14, i == 0 ? 100 : 0);
    std::memcpy(golden.data() + at + 18, data.data() + i * 46, used[i]);
  }
  EXPECT_EQ(raw, golden);
}

TEST_F(BlobFileTest, EncryptedFileScramblesHeaderWholeAndBlocksInTwoRuns) {
  TBlobFile f(&owner);
  Create(f, 64, true);
  const auto data = Pattern(30, 5);
  Save(f, 0, 3, data);
  f.FlushBlocks();
  f.WriteHeader(false);
  f.Close();
  auto raw = ReadRaw("DATA.BLB");
  ASSERT_EQ(raw.size(), 512u + 64);
  UnscrambleBuffer(raw.data(), 512, kTableScrambleSeed1, kTableScrambleSeed2);
  UnscrambleBuffer(raw.data() + 512, 18, kTableScrambleSeed1, kTableScrambleSeed2);
  UnscrambleBuffer(raw.data() + 530, 46, kTableScrambleSeed1, kTableScrambleSeed2);
  EXPECT_EQ(raw[8], 5);
  EXPECT_EQ(GetU32(raw, 13), 2u);
  EXPECT_EQ(GetU32(raw, 512 + 10), 3u);
  EXPECT_EQ(GetU32(raw, 512 + 14), 30u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), raw.begin() + 530));
  f.Open();
  EXPECT_EQ(Load(f, 1, 3), data);
}

TEST_F(BlobFileTest, ChainsOfZeroOneAndManyBlocksRewrittenFreedAndReused) {
  TBlobFile f(&owner);
  Create(f);
  // Sizes in turn for one blob: new, larger, smaller, empty, again.
  struct Step {
    std::size_t size;
    std::size_t blocks;
  };
  const Step steps[] = {{0, 0}, {1, 1}, {46, 1}, {47, 2}, {1000, 22}, {200, 5}, {46, 1},
                        {5000, 109}, {0, 0}, {300, 7}};
  std::int32_t first = 0;
  std::uint32_t id = 0;
  std::int32_t other = Save(f, 0, 500, Pattern(400, 77));  // a neighbour that must survive
  for (const Step& s : steps) {
    const auto data = Pattern(s.size, static_cast<std::uint8_t>(s.size));
    ++id;
    if (s.size == 0) {
      TLocalBlobAccess access(f, nullptr);
      TBlobBuffer b(&access);
      b.FirstBlock = first;
      b.BlobId = id - 1;
      b.Delete();
      EXPECT_EQ(b.FirstBlock, 0);
      first = Save(f, 0, id, data);  // an empty blob writes nothing
      EXPECT_EQ(first, 0);
    } else {
      first = Save(f, first, id, data);
    }
    EXPECT_EQ(Chain(f, first).size(), s.blocks) << s.size;
    const std::int64_t blocksBefore = f.GetBlockCount();
    Reopen(f);
    EXPECT_EQ(f.GetBlockCount(), blocksBefore);
    EXPECT_EQ(Load(f, first, id), data) << s.size;
    EXPECT_EQ(Load(f, other, 500), Pattern(400, 77));
    // Every block is in exactly one chain or on the free chain.
    std::set<std::int32_t> seen = FreeChain(f);
    std::size_t total = seen.size();
    for (std::int32_t n : Chain(f, first)) seen.insert(n), ++total;
    for (std::int32_t n : Chain(f, other)) seen.insert(n), ++total;
    EXPECT_EQ(seen.size(), total);
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), f.GetBlockCount());
  }
  // The file grew only to the largest blob plus the neighbour: freed blocks
  // were reused.
  EXPECT_EQ(f.GetBlockCount(), 109 + 9);
}

TEST_F(BlobFileTest, DamagedChainsGiveTheirEngineErrors) {
  TBlobFile f(&owner);
  Create(f);
  const std::int32_t first = Save(f, 0, 4, Pattern(200, 2));  // blocks 1..5
  Reopen(f);
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 5); }), 8708);
  SetNext(f, 3, 0);
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 4); }), 8711);
  SetNext(f, 3, 77);
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 4); }), 8963);
  SetNext(f, 3, 2);  // a cycle: the loop still ends with the bytes asked for
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 4); }), 0);
  SetNext(f, 3, 4);
  {
    TBlock* b = nullptr;
    f.GetBlock(nullptr, 1, b);
    b->SetBlobSize(5 * 46 + 1);  // more than the file's blocks can hold
    f.ReleaseBlock(b);
  }
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 4); }), 8963);
  {
    TBlock* b = nullptr;
    f.GetBlock(nullptr, 1, b);
    b->SetBlobSize(200);
    f.ReleaseBlock(b);
  }
  TBlock* pinned = nullptr;
  f.GetBlock(nullptr, 2, pinned);
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 4); }), 8963);  // pinned elsewhere
  f.ReleaseBlock(pinned);
  EXPECT_EQ(Load(f, first, 4), Pattern(200, 2));
  TBlock* b = nullptr;
  EXPECT_EQ(EngineCodeOf([&] { f.GetBlock(nullptr, 0, b); }), 8963);
  EXPECT_EQ(EngineCodeOf([&] { f.GetBlock(nullptr, 6, b); }), 8963);  // never appends
  EXPECT_EQ(f.GetBlockCount(), 5);
  EXPECT_EQ(EngineCodeOf([&] {
              f.GetBlock(nullptr, 1, b);
              std::uint8_t big[100];
              b->ReadData(0, 47, big);
            }),
            10029);
  f.ReleaseBlock(b);
}

TEST_F(BlobFileTest, FreeingTakesTheGivenIdAndNeverFreesABlockTwice) {
  // Blobs A (blocks 1..3), B (4..6) and C (7..9); C is freed first, so the
  // free chain is 9, 8, 7.  Each case damages or varies A's deletion.
  struct Case {
    const char* what;
    std::function<void(TBlobFile&)> damage;
    std::uint32_t givenId;
    bool tolerant;
    int code;
    std::set<std::int32_t> freeAfter;
    bool bSurvives;
  };
  const std::set<std::int32_t> c = {7, 8, 9};
  const auto plus = [&](std::set<std::int32_t> extra) {
    extra.insert(c.begin(), c.end());
    return extra;
  };
  const Case cases[] = {
      {"ids agree", [](TBlobFile&) {}, 1, false, 0, plus({1, 2, 3}), true},
      {"record holds another id, tolerant", [](TBlobFile&) {}, 77, true, 0, plus({1, 2, 3}), true},
      {"record holds another id, strict", [](TBlobFile&) {}, 77, false, 8963, c, true},
      {"a middle block carries another id, tolerant",
       [this](TBlobFile& f) { SetId(f, 2, 55); }, 1, true, 0, plus({1, 2, 3}), true},
      {"chain continues into B, tolerant", [this](TBlobFile& f) { SetNext(f, 3, 4); },
       1, true, 0, plus({1, 2, 3, 4, 5, 6}), false},
      {"chain continues into B, strict", [this](TBlobFile& f) { SetNext(f, 3, 4); },
       1, false, 8963, plus({1, 2}), true},
      {"cycle back to the first block", [this](TBlobFile& f) { SetNext(f, 3, 1); },
       1, true, 0, plus({1, 2, 3}), true},
      {"block linked to itself", [this](TBlobFile& f) { SetNext(f, 2, 2); }, 1, true,
       0, plus({1, 2}), true},
      {"chain runs into the free chain", [this](TBlobFile& f) { SetNext(f, 3, 8); },
       1, true, 0, plus({1, 2, 3}), true},
      {"chain runs into the free chain, strict",
       [this](TBlobFile& f) { SetNext(f, 3, 8); }, 1, false, 8963, plus({1, 2}),
       true},
      {"first block already free", [](TBlobFile& f) {
         std::int32_t first = 1;
         ASSERT_TRUE(f.FreeBlob(nullptr, first, false, 1, 1));
       }, 1, true, 0, plus({1, 2, 3}), true},
      {"first block already free, strict", [](TBlobFile& f) {
         std::int32_t first = 1;
         ASSERT_TRUE(f.FreeBlob(nullptr, first, false, 1, 1));
       }, 1, false, 8963, plus({1, 2, 3}), true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TBlobFile f(&owner);
    Create(f);
    const std::int32_t a = Save(f, 0, 1, Pattern(138, 1));
    const std::int32_t b = Save(f, 0, 2, Pattern(138, 2));
    std::int32_t cFirst = Save(f, 0, 3, Pattern(138, 3));
    ASSERT_TRUE(f.FreeBlob(nullptr, cFirst, false, 1, 3));
    Reopen(f);
    k.damage(f);
    std::int32_t first = a;
    EXPECT_EQ(EngineCodeOf([&] { f.FreeBlob(nullptr, first, k.tolerant, 1, k.givenId); }), k.code);
    if (k.code == 0) {
      EXPECT_EQ(first, 0);
    }
    // The free chain holds each block once and ends.
    const std::vector<std::int32_t> chain = Chain(f, static_cast<std::int32_t>(f.Header().FreeHead));
    EXPECT_LT(chain.size(), 1000u);
    EXPECT_EQ(std::set<std::int32_t>(chain.begin(), chain.end()).size(), chain.size());
    EXPECT_EQ(FreeChain(f), k.freeAfter);
    if (k.bSurvives) {
      EXPECT_EQ(Load(f, b, 2), Pattern(138, 2));
    }
    // Every free block is handed out exactly once before the file grows.
    const std::int64_t blocks = f.GetBlockCount();
    const std::int32_t d = Save(f, 0, 4, Pattern(46 * k.freeAfter.size(), 4));
    EXPECT_EQ(f.GetBlockCount(), blocks);
    const std::vector<std::int32_t> used = Chain(f, d);
    EXPECT_EQ(std::set<std::int32_t>(used.begin(), used.end()), k.freeAfter);
    EXPECT_EQ(Load(f, d, 4), Pattern(46 * k.freeAfter.size(), 4));
  }
}

TEST_F(BlobFileTest, MemosOfDeletedRecordsAreAllReclaimed) {
  // 2,000 memos, then 150 records deleted with their memos.  Half of the
  // deleted records hold a blob id that their blocks do not carry (as
  // records written by another writer may); tolerant freeing takes them all.
  TBlobFile f(&owner);
  Create(f);
  struct Memo {
    std::int32_t first;
    std::uint32_t id;
    std::size_t size;
  };
  std::vector<Memo> memos;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::size_t size = 1 + (i * 37) % 600;
    memos.push_back({Save(f, 0, i + 1, Pattern(size, static_cast<std::uint8_t>(i))), i + 1, size});
  }
  Reopen(f);
  const std::int64_t blocks = f.GetBlockCount();
  std::set<std::size_t> deleted;
  std::size_t freedBlocks = 0;
  for (std::size_t i = 7; deleted.size() < 150; i += 13) {
    Memo& m = memos[i % memos.size()];
    if (!deleted.insert(i % memos.size()).second) continue;
    freedBlocks += Chain(f, m.first).size();
    TLocalBlobAccess access(f, nullptr);
    TBlobBuffer b(&access);
    b.FirstBlock = m.first;
    b.BlobId = deleted.size() % 2 ? m.id : m.id + 100000;
    b.Delete();
    EXPECT_EQ(b.FirstBlock, 0);
  }
  Reopen(f);
  EXPECT_EQ(FreeChain(f).size(), freedBlocks);
  // Every block is either on the free chain or in exactly one live memo.
  std::set<std::int32_t> seen = FreeChain(f);
  std::size_t total = seen.size();
  for (std::size_t i = 0; i < memos.size(); ++i) {
    if (deleted.count(i)) continue;
    for (std::int32_t n : Chain(f, memos[i].first)) seen.insert(n), ++total;
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(static_cast<std::int64_t>(total), blocks);
  // New memos of the same sizes fill the freed blocks; the file does not grow.
  std::uint32_t id = 5000;
  for (std::size_t i : deleted) Save(f, 0, ++id, Pattern(memos[i].size, 9));
  EXPECT_EQ(f.GetBlockCount(), blocks);
  EXPECT_TRUE(FreeChain(f).empty());
}

TEST_F(BlobFileTest, RewritingNeverOverwritesBlocksOutsideTheOldChain) {
  TBlobFile f(&owner);
  Create(f);
  const std::int32_t a = Save(f, 0, 1, Pattern(92, 1));   // blocks 1, 2
  const std::int32_t b = Save(f, 0, 2, Pattern(92, 2));   // blocks 3, 4
  SetNext(f, 2, 3);  // A's old chain wrongly leads into B
  const std::int32_t a2 = Save(f, a, 10, Pattern(300, 9));
  EXPECT_EQ(a2, a);
  EXPECT_EQ(Load(f, a2, 10), Pattern(300, 9));
  EXPECT_EQ(Load(f, b, 2), Pattern(92, 2));
  // Shrinking frees the old chain's tail tolerantly: where it runs into B,
  // B's blocks go with it, each block once, and all of them are taken again
  // before the file grows.
  const std::int32_t b2 = Save(f, 0, 20, Pattern(46 * 4, 4));
  const std::vector<std::int32_t> oldChain = Chain(f, b2);
  const std::vector<std::int32_t> bChain = Chain(f, b);
  SetNext(f, oldChain.back(), static_cast<std::uint32_t>(b));
  EXPECT_EQ(Save(f, b2, 21, Pattern(10, 5)), b2);
  EXPECT_EQ(Load(f, b2, 21), Pattern(10, 5));
  std::set<std::int32_t> freed(oldChain.begin() + 1, oldChain.end());
  freed.insert(bChain.begin(), bChain.end());
  EXPECT_EQ(FreeChain(f), freed);
  const std::int64_t blocks = f.GetBlockCount();
  Save(f, 0, 22, Pattern(46 * freed.size(), 6));
  EXPECT_EQ(f.GetBlockCount(), blocks);
  EXPECT_TRUE(FreeChain(f).empty());
}

TEST_F(BlobFileTest, HeaderChecksAndBlockSizes) {
  TBlobFile f(&owner);
  Create(f, 512);
  EXPECT_EQ(f.GetBlockDataSize(), 494);
  EXPECT_EQ(f.BlocksPerRead(), 32);
  EXPECT_EQ(f.CacheLimit(), 64);
  Save(f, 0, 1, Pattern(1000, 1));
  f.FlushBlocks();
  f.WriteHeader(false);
  f.Close();
  const auto good = ReadRaw("DATA.BLB");
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    int code;
  };
  const Case cases[] = {
      {"intact", [](auto&) {}, 0},
      {"version", [](auto& b) { b[8] = 3; }, 12035},
      {"free head past the end", [](auto& b) { PutU32(b, 9, 4); }, 8961},
      {"free head, no blocks", [](auto& b) { PutU32(b, 9, 1); PutU32(b, 13, 1); }, 8961},
      {"free head in range", [](auto& b) { PutU32(b, 9, 3); }, 0},
      {"next block number past the file", [](auto& b) { PutU32(b, 13, 5); }, 8961},
      {"next block number far past the file", [](auto& b) { PutU32(b, 13, 0xFF000020u); }, 8961},
      {"next block number 0", [](auto& b) { PutU32(b, 13, 0); }, 8961},
      {"last block cut off", [](auto& b) { b.resize(b.size() - 1); }, 8961},
      {"fewer blocks than the file holds", [](auto& b) { PutU32(b, 13, 2); }, 0},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    WriteRaw("DATA.BLB", bytes);
    TBlobFile g(&owner);
    g.FileName = PathOf("DATA.BLB");
    g.SetBlockSize(512);
    g.Open();
    EXPECT_EQ(EngineCodeOf([&] { g.CheckHeader(); }), c.code) << c.what;
  }
  TBlobFile g(&owner);
  g.SetBlockSize(0);
  EXPECT_EQ(g.BlockSize(), 512);
  for (std::uint32_t bad : {1u, 63u, 65536u})
    EXPECT_EQ(EngineCodeOf([&] { g.SetBlockSize(bad); }), 8961) << bad;
  g.FileName = PathOf("DATA.BLB");
  WriteRaw("DATA.BLB", std::vector<std::uint8_t>(100, 0));
  EXPECT_EQ(EngineCodeOf([&] { g.Open(); }), 9217);
  EXPECT_FALSE(g.IsOpen);
}

// A header whose next block number names about four thousand million
// blocks in a file of a few: refused by the check, and a file used without
// the check still sizes nothing from the number (the free set, read runs).
TEST_F(BlobFileTest, ADamagedBlockCountSizesNothingBeyondTheFile) {
  std::int32_t first = 0;
  {
    TBlobFile f(&owner);
    Create(f);
    first = Save(f, 0, 1, Pattern(300, 3));
    std::int32_t second = Save(f, 0, 2, Pattern(100, 5));
    ASSERT_TRUE(f.FreeBlob(nullptr, second, false, 1, 2));
    f.FlushBlocks();
    f.WriteHeader(true);
    f.Close();
  }
  auto image = ReadRaw("DATA.BLB");
  const std::size_t blocks = (image.size() - 512) / 64;
  ASSERT_GE(blocks, 6u);
  PutU32(image, 13, 0xFF00001Fu + 1);  // 4,278,190,111 blocks
  WriteRaw("DATA.BLB", image);

  TBlobFile f(&owner);
  f.FileName = PathOf("DATA.BLB");
  f.SetBlockSize(64);
  f.Open();
  EXPECT_EQ(EngineCodeOf([&] { f.CheckHeader(); }), 8961);
  // Used anyway: every operation works or is refused with an engine error.
  EXPECT_EQ(Load(f, first, 1), Pattern(300, 3));
  for (int round = 0; round < 3; ++round) {
    const int code = EngineCodeOf([&] { first = Save(f, first, 1, Pattern(200 + 150 * round, 7)); });
    EXPECT_TRUE(code == 0 || code == 8963 || code == 9217) << code;
    EXPECT_LE(f.FreeSetSize(), blocks + 16);
  }
  EXPECT_LE(f.FreeSetSize(), blocks + 16);
  const int freed = EngineCodeOf([&] { f.FreeBlob(nullptr, first, true, 1, 1); });
  EXPECT_TRUE(freed == 0 || freed == 8963 || freed == 9217) << freed;
  EXPECT_LE(f.FreeSetSize(), blocks + 16);
}

// A file that holds fewer blocks than its header names: a read whose
// read-ahead runs past the end gets the blocks that are there, a read of a
// block that is not there is a read error (9217), for a blob load as for a
// single block, and it stays an engine error where a short read is
// accepted.
TEST_F(BlobFileTest, AMissingAskedBlockIsAReadErrorWhileMissingReadAheadBlocksAreNot) {
  const auto data = Pattern(300, 9);  // 7 blocks of 46 data bytes
  std::int32_t first = 0;
  {
    TBlobFile f(&owner);
    Create(f);
    first = Save(f, 0, 4, data);
    f.FlushBlocks();
    f.WriteHeader(true);
    f.Close();
  }
  ASSERT_EQ(first, 1);
  auto image = ReadRaw("DATA.BLB");
  ASSERT_EQ(image.size(), 512u + 7 * 64);
  image.resize(512 + 3 * 64);  // blocks 4 to 7 are gone, the header still names them
  WriteRaw("DATA.BLB", image);

  TBlobFile f(&owner);
  f.FileName = PathOf("DATA.BLB");
  f.SetBlockSize(64);
  f.Open();
  ASSERT_EQ(f.GetBlockCount(), 7);
  TBlock* b = nullptr;
  ASSERT_TRUE(f.GetBlock(nullptr, 2, b, 6, true));  // blocks 2 to 7 asked for
  EXPECT_EQ(b->NextBlock(), 3u);
  f.ReleaseBlock(b);
  ASSERT_TRUE(f.GetBlock(nullptr, 3, b));
  EXPECT_EQ(b->NextBlock(), 4u);
  f.ReleaseBlock(b);
  for (bool readAhead : {false, true}) {
    SCOPED_TRACE(readAhead);
    EXPECT_EQ(EngineCodeOf([&] { f.GetBlock(nullptr, 4, b, 4, readAhead); }), 9217);
    EXPECT_EQ(b, nullptr);
  }
  f.ClearCache();
  EXPECT_EQ(EngineCodeOf([&] { Load(f, first, 4); }), 9217);
  // Alone on a written table a short read is accepted, a missing block is not.
  owner.transactionLock = true;
  owner.written = true;
  f.ClearCache();
  const int code = EngineCodeOf([&] { Load(f, first, 4); });
  EXPECT_NE(code, 0);
  EXPECT_TRUE(code == 8963 || code == 9217) << code;
  owner.transactionLock = false;
  owner.written = false;
}

TEST_F(BlobFileTest, EmptyingKeepsTheCounterAndCutsTheBlocks) {
  TBlobFile f(&owner);
  Create(f);
  Save(f, 0, 1, Pattern(500, 1));
  Reopen(f);
  const std::uint32_t counter = f.GetChangeCount();
  f.EmptyFile();
  EXPECT_EQ(f.GetChangeCount(), counter);
  EXPECT_EQ(f.GetBlockCount(), 0);
  f.WriteHeader(false);
  f.Close();
  EXPECT_EQ(ReadRaw("DATA.BLB").size(), 512u);
}

TEST_F(BlobFileTest, ACursorThatResynchronisesMakesTheLoadStartAgain) {
  TBlobFile f(&owner);
  Create(f);
  const std::int32_t first = Save(f, 0, 1, Pattern(300, 1));
  Reopen(f);
  f.ClearCache();
  FakeCursor cursor;
  int changes = 2;
  cursor.onSync = [&] { return changes-- > 0; };
  TLocalBlobAccess access(f, &cursor);
  TBlobBuffer b(&access);
  b.BlobId = 1;
  b.FirstBlock = first;
  b.Load();
  EXPECT_EQ(std::vector<std::uint8_t>(b.GetData(), b.GetData() + b.Size()), Pattern(300, 1));
  EXPECT_EQ(cursor.syncCalls, 3);  // two fresh starts, then one read of the whole chain
  cursor.onSync = [] { return true; };  // a table that never settles
  f.ClearCache();
  EXPECT_EQ(EngineCodeOf([&] { b.Load(); }), 8708);
}

TEST_F(BlobFileTest, ReadSlotsLieInsideTheWriteRange) {
  TBlobFile f(&owner), other(&owner);
  Create(f);
  f.WriteHeader(true);
  f.Close();
  f.Open();
  other.FileName = f.FileName;
  other.SetBlockSize(64);
  other.Open();
  std::vector<std::int32_t> draws = {0, 0, 12345};
  std::size_t next = 0;
  const auto source = [&] { return draws[next++ % draws.size()]; };
  f.SetSlotSource(source);
  other.SetSlotSource(source);
  static int sleeps;
  sleeps = 0;
  other.SetSleepFunction([](std::uint32_t) { ++sleeps; });
  std::int32_t slot = 0;
  ASSERT_TRUE(f.ReadLock(slot));
  EXPECT_EQ(slot, 1);  // 0 becomes 1
  std::int32_t slot2 = 0;
  ASSERT_TRUE(other.ReadLock(slot2));  // the same draw collides, the next does not
  EXPECT_EQ(slot2, 12345);
  EXPECT_EQ(sleeps, 1);
  EXPECT_FALSE(other.SetRegionLock(true, 4294967295LL - 1, 1));
  sleeps = 0;
  EXPECT_FALSE(other.WriteLock());
  EXPECT_EQ(sleeps, 32766);
  EXPECT_TRUE(f.ReadUnlock(slot));
  EXPECT_TRUE(other.ReadUnlock(slot2));
  EXPECT_TRUE(other.WriteLock());
  EXPECT_TRUE(other.WriteUnlock());
}

// The remote blob path over a session connected to the protocol test server.
class SessionBlobLink : public TBlobCursorLink {
 public:
  explicit SessionBlobLink(TDataSession& s) : s_(s) {}
  bool IsRemoteCursor() const override { return true; }
  std::string TableName() const override { return "Data"; }
  std::string DatabaseName() const override { return "Remote"; }
  bool GetBlobBlock(std::int32_t, TBlock*&, std::int32_t, bool) override { return false; }
  bool TakeFreeBlobBlock(TBlock*&) override { return false; }
  void ReleaseBlobBlock(TBlock*&) override {}
  std::int64_t GetBlobBlockCount(std::uint32_t) override { return 0; }
  std::int64_t GetBlobFileBlockCount() override { return 0; }
  std::int32_t GetBlobBlockDataSize() override { return 0; }
  bool DeleteBlobBlocks(std::int32_t&, bool, std::int32_t, std::uint32_t) override { return false; }
  bool FreeBlobBlocksFrom(TBlock*, bool, std::int32_t, std::uint32_t, std::int32_t) override {
    return false;
  }
  void WriteRequestData(const void* d, std::int32_t n) override { s_.WriteRequestData(d, n); }
  std::int32_t ReadReplyData(void* d, std::int32_t cap) override {
    return s_.ReadReplyData(d, cap);
  }
  std::uint32_t RemoteBlobSizeLimit() const override { return 1 << 20; }

 private:
  TDataSession& s_;
};

TEST_F(BlobFileTest, RemoteBlobsTravelAsHandleSizeAndData) {
  ProtocolTestServer server;
  std::string blob = "remote blob contents";
  std::uint32_t announced = static_cast<std::uint32_t>(blob.size());
  server.On(REQUEST_GETBLOB, [&](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U32(announced), blob});
  });
  TDataSession remote(false);
  remote.SetRemote(true);
  remote.SetRemotePort(server.Port());
  remote.Connect();
  SessionBlobLink link(remote);
  TBlobBuffer b(&link);
  b.ServerHandle = 31;
  const auto fetch = [&] {
    remote.SetRequestCode(REQUEST_GETBLOB);
    remote.BeginRequest();
    remote.PackRequest();
    remote.SendAndReceive();
    b.Load();
  };
  fetch();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetData()), b.Size()), blob);
  announced = 100;  // more than the reply carries
  EXPECT_EQ(EngineCodeOf(fetch), 8711);
  announced = 2u << 20;  // more than a reply may hold
  EXPECT_EQ(EngineCodeOf(fetch), 15002);

  announced = static_cast<std::uint32_t>(blob.size());
  fetch();
  remote.SetRequestCode(REQUEST_PUTBLOB);
  remote.BeginRequest();
  b.Save();
  remote.PackRequest();
  remote.SendAndReceive();
  const auto requests = server.Requests();
  const RecordedRequest& put = requests.back();
  ASSERT_EQ(put.code, REQUEST_PUTBLOB);
  ASSERT_EQ(put.values.size(), 3u);
  EXPECT_EQ(AsU32(put.values[0]), 31u);
  EXPECT_EQ(AsU32(put.values[1]), blob.size());
  EXPECT_EQ(put.values[2], blob);
}

}  // namespace
}  // namespace korvax::testing
