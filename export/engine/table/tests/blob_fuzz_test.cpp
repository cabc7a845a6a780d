// Bounded fuzz run of the blob chain reader and writer: a blob file with
// several chains and a free chain is mutated (mostly in the block headers)
// and every blob is loaded, rewritten larger and smaller and freed.  Engine
// errors are the expected way to refuse an input; a crash, a sanitizer
// report, another exception or a hang is a finding.
#include <random>

#include "data_file_test_support.h"
#include "engine/table/blob_file.h"
#include "fuzz_rounds.h"

namespace korvax::testing {
namespace {

class BlobFuzzTest : public TableFileTest {};

struct BlobRef {
  std::int32_t first;
  std::uint32_t id;
};

template <class F>
void Refused(F&& f) {
  try {
    f();
  } catch (const EKORVAXEngineError&) {
  }
}

// The entry: one blob-file image and the blobs the records point at.
void FuzzBlobImage(const std::string& path, const std::vector<std::uint8_t>& image,
                   std::vector<BlobRef> blobs, TTableFileOwner& owner) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  TBlobFile f(&owner);
  f.FileName = path;
  f.SetBlockSize(64);
  try {
    f.Open();
  } catch (const EKORVAXEngineError&) {
    return;
  }
  Refused([&] { f.CheckHeader(); });
  TLocalBlobAccess access(f, nullptr);
  std::uint32_t nextId = 1000;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    TBlobBuffer b(&access);
    b.BlobId = blobs[i].id;
    b.FirstBlock = blobs[i].first;
    Refused([&] { b.Load(); });
    Refused([&] {
      b.BlobId = ++nextId;
      b.SetSize(static_cast<std::uint32_t>(i % 2 ? 700 : 20));
      b.Save();
      blobs[i] = {b.FirstBlock, b.BlobId};
    });
    Refused([&] { b.Load(); });
  }
  for (BlobRef& r : blobs)
    Refused([&] { f.FreeBlob(nullptr, r.first, r.first % 2 == 0, 1, r.id); });
  Refused([&] {
    f.FlushBlocks();
    f.WriteHeader(false);
  });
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
  FuzzBlobImage(path, seed, blobs, owner);

  const std::size_t blocks = (seed.size() - 512) / 64;
  const int rounds = RunFuzzRounds(20240612, 4000, 3.0, [&](std::mt19937& random) {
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
    FuzzBlobImage(path, image, blobs, owner);
    return true;
  });
  EXPECT_GT(rounds, 50);
}

}  // namespace
}  // namespace korvax::testing
