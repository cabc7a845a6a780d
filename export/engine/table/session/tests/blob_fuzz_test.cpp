// Bounded fuzz run of the blob chain reader and writer (the fuzz entry of
// fuzz/table_fuzz_entries.h): a blob file with
// several chains and a free chain is mutated (mostly in the block headers)
// and every blob is loaded, rewritten larger and smaller and freed.  Engine
// errors are the expected way to refuse an input; a crash, a sanitizer
// report, another exception or a hang is a finding.
#include <random>

#include "data_file_test_support.h"
#include "engine/table/files/blob_file.h"
#include "engine/table/files/tests/fuzz_rounds.h"
#include "table_fuzz_entries.h"

namespace korvax::testing {
namespace {

class BlobFuzzTest : public TableFileTest {};

constexpr int kBlobFuzzRounds = 600;

struct BlobRef {
  std::int32_t first;
  std::uint32_t id;
};

// The entry's input: the records' blob references, then the file image.
std::vector<std::uint8_t> Input(const std::vector<BlobRef>& blobs,
                                const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> input(1 + blobs.size() * 8);
  input[0] = static_cast<std::uint8_t>(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    std::memcpy(&input[1 + i * 8], &blobs[i].first, 4);
    std::memcpy(&input[5 + i * 8], &blobs[i].id, 4);
  }
  input.insert(input.end(), image.begin(), image.end());
  return input;
}

TEST_F(BlobFuzzTest, MutatedChainsAreRefusedOrFollowedNeverCrash) {
  TDataSession session(false);
  FakeTableOwner owner;
  owner.session = &session;
  const std::string path = PathOf("FUZZ.BLB");
  std::vector<BlobRef> blobs;
  std::vector<std::uint8_t> seed;
  {
    TBlobFile f(&owner);
    f.FileName = path;
    f.SetBlockSize(64);
    f.CreateFile();
    TLocalBlobAccess access(f, nullptr);
    for (std::uint32_t id = 1; id <= 6; ++id) {
      TBlobBuffer b(&access);
      b.BlobId = id;
      b.SetSize(id * 61);
      for (std::uint32_t i = 0; i < b.Size(); ++i) b.GetData()[i] = static_cast<std::uint8_t>(i);
      b.Save();
      blobs.push_back({b.FirstBlock, id});
    }
    // Free one chain so that the image has a free chain too.
    ASSERT_TRUE(f.FreeBlob(nullptr, blobs[2].first, false, 1, 3));
    blobs.erase(blobs.begin() + 2);
    f.FlushBlocks();
    f.WriteHeader(true);
    f.Close();
    seed = ReadRaw("FUZZ.BLB");
  }
  const auto first = Input(blobs, seed);
  EXPECT_TRUE(fuzz::BlobChainFuzzOneInput(dir_, first.data(), first.size()));

  const std::size_t blocks = (seed.size() - 512) / 64;
  const int planned = FuzzRoundsFromEnvironment(kBlobFuzzRounds);
  const int rounds = RunFuzzRounds(20240612, planned, [&](std::mt19937& random) {
    std::vector<std::uint8_t> image = seed;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::uint32_t kind = random() % 10;
      std::size_t at;
      if (kind < 7) {
        // A block header field: links, used, id or size.
        at = 512 + (random() % blocks) * 64 + random() % 18;
      } else if (kind < 9) {
        at = random() % 18;  // the header's counters and free head
      } else {
        at = random() % image.size();
      }
      switch (random() % 4) {
        case 0: image[at] = static_cast<std::uint8_t>(random()); break;
        case 1: image[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
        case 2: image[at] = static_cast<std::uint8_t>(random() % (blocks + 2)); break;
        default: image[at] = random() % 2 ? 0xFF : 0; break;
      }
    }
    if (random() % 16 == 0) image.resize(512 + random() % (image.size() - 511));
    const auto input = Input(blobs, image);
    return fuzz::BlobChainFuzzOneInput(dir_, input.data(), input.size());
  });
  EXPECT_EQ(rounds, planned);
}

}  // namespace
}  // namespace korvax::testing
