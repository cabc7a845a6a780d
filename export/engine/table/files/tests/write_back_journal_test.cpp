// The write-back journal file: a whole journal of the current version and
// one of the former version 1 (written here by a writer of that form) are
// both written in place; a journal cut short anywhere, with a byte changed,
// with a lost sector or with the other version's number is refused and
// leaves the files untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/file_registry.h"
#include "engine/table/files/write_back_journal.h"
#include "journal_test_support.h"

namespace korvax {
namespace {

using namespace journal_testing;

// Numbers that follow no order, from a hash.
std::uint32_t Mix(std::uint32_t x) {
  x *= 2654435761u;
  return x ^ (x >> 13);
}

std::vector<std::uint8_t> Bytes(std::uint32_t seed, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(Mix(seed * 7919u + static_cast<std::uint32_t>(i)));
  return b;
}

// The journal of the unit being written, as the step after which it was
// first whole found it.
std::string g_journalPath;
std::vector<std::uint8_t> g_whole;
void KeepWholeJournal() {
  if (g_whole.empty() && TWriteBackJournal::Inspect(g_journalPath) == TWriteBackJournal::TState::kComplete)
    g_whole = ReadJournalFile(g_journalPath);
}

constexpr TWriteBackJournal::HeaderSizes kHeaderSizes = {64, 4096};

class WriteBackJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeFileRegistry();
    char tmpl[] = "/tmp/korvax-jnl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    journal_ = dir_ + "/T.JNL";
    const char* names[] = {"/T.DAT", "/T.IDX", "/T.BLB"};
    const std::size_t sizes[] = {65536, 65536, 32768};
    for (std::size_t i = 0; i < files_.size(); ++i) {
      files_[i] = std::make_unique<TFileHandler>();
      files_[i]->FileName = dir_ + names[i];
      files_[i]->CreateFile();
      files_[i]->Close();
      files_[i]->Open();
      before_[i] = Bytes(static_cast<std::uint32_t>(i + 1), sizes[i]);
    }
    Put(before_);
    // The unit: the data header first, then writes spread over the three
    // files, some overlapping an earlier one (the later one holds), one
    // longer than a step of the journal's writes, one past the end.
    after_ = before_;
    TWriteBackJournal j;
    j.Begin(journal_, Handles(), false, kHeaderSizes, nullptr);
    const auto write = [&](std::size_t file, std::int64_t offset, const std::vector<std::uint8_t>& bytes) {
      WriteAndModel(after_, file, offset, bytes);
    };
    write(0, 0, Bytes(100, 64));
    for (std::uint32_t k = 0; k < 24; ++k) {
      const std::size_t file = Mix(k) % 3;
      const std::size_t length = 1 + Mix(k + 1000) % 3000;
      const auto offset = static_cast<std::int64_t>(Mix(k + 2000) % (before_[file].size() - length));
      write(file, offset, Bytes(200 + k, length));
    }
    write(1, 40000, Bytes(300, 70000));
    write(2, 32768, Bytes(301, 5000));
    g_journalPath = journal_;
    g_whole.clear();
    SetWriteBackStepHook(&KeepWholeJournal);
    j.Finish();
    SetWriteBackStepHook(nullptr);
    whole_ = g_whole;
    j.Release();
  }
  void TearDown() override {
    for (auto& f : files_) f.reset();
    FinalizeFileRegistry();
    std::filesystem::remove_all(dir_);
  }

  TWriteBackJournal::Files Handles() { return {files_[0].get(), files_[1].get(), files_[2].get()}; }
  // Writes bytes at offset of a file through its handler, and the same
  // into images.
  void WriteAndModel(std::array<std::vector<std::uint8_t>, 3>& images, std::size_t file, std::int64_t offset,
                     const std::vector<std::uint8_t>& bytes) {
    files_[file]->WriteBufferAt(offset, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    auto& image = images[file];
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    if (image.size() < end) image.resize(end, 0);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  // Makes the files hold images (and nothing beyond).
  void Put(const std::array<std::vector<std::uint8_t>, 3>& images) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      files_[i]->Seek(0, 0);
      files_[i]->Truncate();
      files_[i]->WriteBufferAt(0, images[i].data(), static_cast<std::int32_t>(images[i].size()));
    }
  }
  bool Hold(const std::array<std::vector<std::uint8_t>, 3>& images) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      std::vector<std::uint8_t> got(static_cast<std::size_t>(files_[i]->GetFileSize()));
      files_[i]->ReadBufferAt(0, got.data(), static_cast<std::int32_t>(got.size()));
      if (got != images[i]) return false;
    }
    return true;
  }
  // Puts the files in their state before the unit, leaves image as the
  // journal beside them and recovers: whether a whole journal was written.
  bool RecoverFrom(const std::vector<std::uint8_t>& image) {
    Put(before_);
    WriteJournalFile(journal_, image);
    return TWriteBackJournal::Recover(journal_, Handles(), kHeaderSizes);
  }

  std::string dir_;
  std::string journal_;
  std::array<std::unique_ptr<TFileHandler>, 3> files_;
  std::array<std::vector<std::uint8_t>, 3> before_;
  std::array<std::vector<std::uint8_t>, 3> after_;
  std::vector<std::uint8_t> whole_;  // the unit's journal (current version)
};

TEST_F(WriteBackJournalTest, AWholeJournalOfEitherVersionIsWrittenInPlace) {
  ASSERT_TRUE(Hold(after_));
  ASSERT_FALSE(whole_.empty());
  EXPECT_EQ(JournalVersion(whole_), 2u);
  EXPECT_GT(whole_.size(), 100000u);
  const std::vector<std::uint8_t> old = Version1Journal(JournalPieces(whole_));
  ASSERT_EQ(JournalVersion(old), 1u);
  for (const std::vector<std::uint8_t>* image : {static_cast<const std::vector<std::uint8_t>*>(&whole_), &old}) {
    SCOPED_TRACE("version " + std::to_string(JournalVersion(*image)));
    WriteJournalFile(journal_, *image);
    EXPECT_EQ(TWriteBackJournal::Inspect(journal_), TWriteBackJournal::TState::kComplete);
    EXPECT_TRUE(RecoverFrom(*image));
    EXPECT_TRUE(Hold(after_));
    EXPECT_EQ(std::filesystem::file_size(journal_), 0u);
    EXPECT_EQ(TWriteBackJournal::Inspect(journal_), TWriteBackJournal::TState::kNone);
  }
}

TEST_F(WriteBackJournalTest, ATornOrChangedJournalOfEitherVersionIsRefused) {
  ASSERT_FALSE(whole_.empty());
  const std::vector<std::uint8_t> old = Version1Journal(JournalPieces(whole_));
  for (const std::vector<std::uint8_t>* image : {static_cast<const std::vector<std::uint8_t>*>(&whole_), &old}) {
    const std::uint32_t version = JournalVersion(*image);
    SCOPED_TRACE("version " + std::to_string(version));
    const auto refused = [&](const std::vector<std::uint8_t>& torn, const std::string& what) {
      SCOPED_TRACE(what);
      WriteJournalFile(journal_, torn);
      EXPECT_EQ(TWriteBackJournal::Inspect(journal_), TWriteBackJournal::TState::kIncomplete);
      EXPECT_FALSE(RecoverFrom(torn));
      EXPECT_TRUE(Hold(before_));
      EXPECT_EQ(std::filesystem::file_size(journal_), 0u);
    };
    // Cut at every sector boundary, and one byte short.
    for (std::size_t cut = 512; cut < image->size(); cut += 512)
      refused(std::vector<std::uint8_t>(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(cut)),
              "cut at " + std::to_string(cut));
    refused(std::vector<std::uint8_t>(image->begin(), image->end() - 1), "one byte short");
    // One byte changed in each sector (the header's bytes each), and a
    // sector that never reached the disk (zeros) in the full length.
    std::vector<std::size_t> changed;
    for (std::size_t at = 0; at < kJournalHeaderBytes; ++at) changed.push_back(at);
    for (std::size_t sector = 512; sector < image->size(); sector += 512)
      changed.push_back(std::min(image->size() - 1, sector + Mix(static_cast<std::uint32_t>(sector)) % 512));
    for (const std::size_t at : changed) {
      std::vector<std::uint8_t> torn = *image;
      torn[at] ^= static_cast<std::uint8_t>(1u << (Mix(static_cast<std::uint32_t>(at)) % 8));
      refused(torn, "bit changed at " + std::to_string(at));
    }
    const std::size_t last = (image->size() - 1) / 512 * 512;
    for (const std::size_t sector : std::vector<std::size_t>{512, image->size() / 1024 * 512, last}) {
      std::vector<std::uint8_t> torn = *image;
      std::fill(torn.begin() + static_cast<std::ptrdiff_t>(sector),
                torn.begin() + static_cast<std::ptrdiff_t>(std::min(torn.size(), sector + 512)), 0);
      refused(torn, "sector lost at " + std::to_string(sector));
    }
    // The other version's number: the checksum is read as that version's.
    std::vector<std::uint8_t> other = *image;
    JournalStore<std::uint32_t>(other, 8, version == 1 ? 2 : 1);
    refused(other, "the other version's number");
    JournalStore<std::uint32_t>(other, 8, 3);
    refused(other, "an unknown version");
  }
}

// A write-back stopped at a chosen step (a throw from the step hook leaves
// the files and the journal as a kill there would).
struct TStopped {};
int g_stepsTaken = 0;
int g_stopAt = 0;
void CountOrStop() {
  ++g_stepsTaken;
  if (g_stopAt != 0 && g_stepsTaken == g_stopAt) throw TStopped{};
}

// Writes of parts given with the bytes between them as the file holds them
// (a page of which a few stretches changed) reach the files as the writes
// of each part would, beside plain writes before and after them that
// overlap their stretch; a stop at any step leaves the data header either
// untouched with nothing in place, or moved for good (the bytes between
// parts held before a later header write never put the old counter back),
// and the journal left completes the unit or drops it.
TEST_F(WriteBackJournalTest, PartsGivenWithTheBytesBetweenReachTheFilesAsTheirWritesWould) {
  struct Write {
    std::size_t file;
    std::int64_t offset;
    std::uint32_t length;  // a plain write of this many bytes, when no parts
    TWriteCapture::Parts parts;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
  };
  const Write header{0, 0, 64, {}};
  const std::vector<Case> cases = {
      {"a page's header and entries", {header, {1, 8192, 0, {{1, 3}, {16, 20}, {3000, 3100}}}}},
      {"pages of a run, a later write over the bytes between",
       {header, {1, 16384, 0, {{100, 200}, {4000, 4200}, {6000, 6100}}}, {1, 16384 + 150, 4000, {}}}},
      {"an earlier write under the bytes between", {header, {1, 30000, 500, {}}, {1, 29000, 0, {{0, 100}, {2500, 2600}}}}},
      {"parts farther apart than a page, and beyond a step of writes",
       {header, {2, 0, 0, {{10, 20}, {5000, 5010}, {9000, 9100}}},
        {1, 0, 0, {{4200, 4300}, {7000, 7100}, {10000, 10100}, {20000, 20100}, {60000, 60100}, {64000, 65000}}}}},
      {"parts over the data header before its write", {{0, 0, 0, {{4, 8}, {40, 48}, {100, 120}}}, header}},
      {"parts over the index header", {header, {1, 0, 0, {{8, 12}, {200, 300}, {5000, 5100}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unit's writes against the state before it, and the files after it.
    std::array<std::vector<std::uint8_t>, 3> model = before_;
    std::uint32_t seed = 500;
    const auto unit = [&](int stopAt) {
      model = before_;
      seed = 500;
      Put(before_);
      g_stepsTaken = 0;
      g_stopAt = stopAt;
      SetWriteBackStepHook(&CountOrStop);
      TWriteBackJournal j;
      j.Begin(journal_, Handles(), false, kHeaderSizes, nullptr);
      bool stopped = false;
      try {
        for (const Write& w : c.writes) {
          std::vector<std::uint8_t>& image = model[w.file];
          if (w.parts.empty()) {
            const std::vector<std::uint8_t> bytes = Bytes(++seed, w.length);
            std::copy(bytes.begin(), bytes.end(), image.begin() + w.offset);
            files_[w.file]->WriteBufferAt(w.offset, bytes.data(), static_cast<std::int32_t>(bytes.size()));
            continue;
          }
          // The buffer holds the file's bytes but for the parts.
          const std::int64_t end = w.parts.back().second;
          std::vector<std::uint8_t> buffer(image.begin() + w.offset, image.begin() + w.offset + end);
          for (const auto& [from, to] : w.parts) {
            const std::vector<std::uint8_t> bytes = Bytes(++seed, static_cast<std::size_t>(to - from));
            std::copy(bytes.begin(), bytes.end(), buffer.begin() + from);
          }
          std::copy(buffer.begin(), buffer.end(), image.begin() + w.offset);
          files_[w.file]->WriteBufferPartsAt(w.offset, buffer.data(), w.parts);
        }
        j.Finish();
      } catch (const TStopped&) {
        stopped = true;
      }
      SetWriteBackStepHook(nullptr);
      g_stopAt = 0;
      j.Release();
      return stopped;
    };
    ASSERT_FALSE(unit(0));
    const int steps = g_stepsTaken;
    ASSERT_GT(steps, 3);
    EXPECT_TRUE(Hold(model));
    // The bytes of the data header that no part writes: where a part of the
    // unit before its header write covers some, they show that part until
    // the header follows in order.
    std::vector<bool> parted(64, false);
    for (const Write& w : c.writes)
      for (const auto& [from, to] : w.parts)
        for (std::int64_t b = w.offset + from; w.file == 0 && b < std::min<std::int64_t>(64, w.offset + to); ++b)
          parted[static_cast<std::size_t>(b)] = true;
    const auto headerBytes = [&](const std::vector<std::uint8_t>& image) {
      std::vector<std::uint8_t> bytes;
      for (std::size_t b = 0; b < 64; ++b)
        if (!parted[b]) bytes.push_back(image[b]);
      return bytes;
    };
    const std::vector<std::uint8_t> headerAfter = headerBytes(model[0]);
    const std::vector<std::uint8_t> headerBefore = headerBytes(before_[0]);
    for (int at = 1; at <= steps; ++at) {
      SCOPED_TRACE("stopped at step " + std::to_string(at) + " of " + std::to_string(steps));
      ASSERT_TRUE(unit(at));
      std::vector<std::uint8_t> held(64);
      files_[0]->ReadBufferAt(0, held.data(), 64);
      const bool untouched = Hold(before_);
      EXPECT_TRUE(headerBytes(held) == (untouched ? headerBefore : headerAfter));
      const bool whole = TWriteBackJournal::Inspect(journal_) == TWriteBackJournal::TState::kComplete;
      EXPECT_TRUE(untouched || whole || at == steps);
      TWriteBackJournal::Recover(journal_, Handles(), kHeaderSizes);
      EXPECT_TRUE(whole || at == steps ? Hold(model) : Hold(before_));
    }
  }
}

// Units of one journal, whose writes in place into the index file go
// through a mapping of it kept from one unit to the next, land as their
// writes would while another process cuts a file short, grows it past its
// mapping or empties it between two units (as another process's
// write-back may between two commits of a statement here).
TEST_F(WriteBackJournalTest, UnitsLandAsTheirWritesWhileAnotherProcessCutsAndGrowsAFileBetweenThem) {
  ASSERT_TRUE(Hold(after_));
  std::array<std::vector<std::uint8_t>, 3> model = after_;
  const char* names[] = {"/T.DAT", "/T.IDX", "/T.BLB"};
  struct Between {
    const char* what;
    std::size_t file;
    std::size_t cut, grow;
  };
  constexpr std::size_t kLeft = ~std::size_t{0};
  const Between cases[] = {
      {"no other process between", 1, kLeft, 0},
      {"the index file cut short", 1, 5000, 0},
      {"the index file grown far past its size", 1, 9000, 3u << 20},
      {"the data file cut short and grown again", 0, 3000, 200000},
      {"the blob file emptied", 2, 0, 0},
      {"the blob file grown again", 2, 0, 50000},
  };
  TWriteBackJournal j;
  std::uint32_t seed = 500;
  for (const Between& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + names[c.file];
    const std::vector<std::uint8_t> grow = Bytes(++seed, c.grow);
    if (c.cut != kLeft) {
      const pid_t pid = fork();
      if (pid == 0) {
        const int fd = open(path.c_str(), O_RDWR);
        const bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(c.cut)) == 0 &&
                        (grow.empty() || pwrite(fd, grow.data(), grow.size(), static_cast<off_t>(c.cut)) ==
                                             static_cast<ssize_t>(grow.size()));
        _exit(ok && close(fd) == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      model[c.file].resize(c.cut);
      model[c.file].insert(model[c.file].end(), grow.begin(), grow.end());
    }
    j.Begin(journal_, Handles(), false, kHeaderSizes, nullptr);
    const auto write = [&](std::size_t file, std::int64_t offset, const std::vector<std::uint8_t>& bytes) {
      WriteAndModel(model, file, offset, bytes);
    };
    // Enough pieces of the index file for its writes to go through a
    // mapping of it.
    write(0, 0, Bytes(++seed, 64));
    for (std::uint32_t k = 0; k < 90; ++k) {
      const std::size_t file = k % 2 ? 1 : Mix(seed + k) % 3;
      const std::size_t length = 1 + Mix(seed + k + 1000) % 3000;
      const std::size_t size = model[file].size();
      const auto offset =
          static_cast<std::int64_t>(size > length ? Mix(seed + k + 2000) % (size - length) : size);
      write(file, offset, Bytes(seed + k, length));
    }
    // And one across the end of each file.
    for (std::size_t file = 0; file < 3; ++file)
      write(file, static_cast<std::int64_t>(model[file].size() > 100 ? model[file].size() - 100 : 0),
            Bytes(++seed, 700));
    j.Finish();
    EXPECT_TRUE(Hold(model));
    EXPECT_EQ(TWriteBackJournal::Inspect(journal_), TWriteBackJournal::TState::kNone);
  }
  j.Release();
}

}  // namespace
}  // namespace korvax
