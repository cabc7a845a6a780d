#include "engine/table/files/write_back_journal.h"

#include <atomic>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/byte_routines.h"
#include "engine/library/file_registry.h"
#include "engine/table/files/table_file_common.h"

namespace korvax {

namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'V', 'A', 'X', 'W', 'B'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 32;     // magic, version, pieces, length, checksum
constexpr std::size_t kPieceHeaderSize = 16;  // file, 3 zero bytes, length, offset
// The largest single write of the journal or of a piece in place.
constexpr std::size_t kStepBytes = 64 * 1024;
// The memory of a unit's image kept for the next one.
constexpr std::size_t kKeptImageBytes = 1 << 20;

std::atomic<WriteBackStepHook> g_stepHook{nullptr};

void Step() {
  if (WriteBackStepHook hook = g_stepHook.load(std::memory_order_relaxed)) hook();
}


std::uint64_t Checksum(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// Whether image is a whole journal: its header, its length and checksum
// agree and its pieces fill it exactly.
bool Whole(const std::vector<std::uint8_t>& image) {
  if (image.size() < kHeaderSize || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0 ||
      LoadAt<std::uint32_t>(image.data() + 8) != kVersion || LoadAt<std::uint64_t>(image.data() + 16) != image.size() ||
      LoadAt<std::uint64_t>(image.data() + 24) != Checksum(image.data() + kHeaderSize, image.size() - kHeaderSize))
    return false;
  const std::uint32_t pieces = LoadAt<std::uint32_t>(image.data() + 12);
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (image.size() - at < kPieceHeaderSize || image[at] >= TWriteBackJournal::kFileCount) return false;
    const std::uint32_t length = LoadAt<std::uint32_t>(image.data() + at + 4);
    if (LoadAt<std::int64_t>(image.data() + at + 8) < 0 || image.size() - at - kPieceHeaderSize < length) return false;
    at += kPieceHeaderSize + length;
  }
  return at == image.size();
}

// The piece of a whole image that is the last header write (of
// headerSizes) of the first of the data and index files that has one, and
// whether no other piece of its file overlaps it; kNoPiece when there is
// none.
constexpr std::size_t kNoPiece = ~std::size_t{0};
std::size_t SignalPiece(const std::vector<std::uint8_t>& image, const TWriteBackJournal::HeaderSizes& headerSizes,
                        bool& alone) {
  const std::uint32_t pieces = LoadAt<std::uint32_t>(image.data() + 12);
  std::size_t found = kNoPiece;
  std::uint32_t foundLength = 0;
  for (std::uint8_t which = 0; which < headerSizes.size() && found == kNoPiece; ++which) {
    std::size_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < pieces; ++i) {
      const std::uint32_t length = LoadAt<std::uint32_t>(image.data() + at + 4);
      if (image[at] == which && LoadAt<std::int64_t>(image.data() + at + 8) == 0 && length >= headerSizes[which] &&
          headerSizes[which] > 0) {
        found = at;
        foundLength = length;
      }
      at += kPieceHeaderSize + length;
    }
  }
  alone = true;
  if (found == kNoPiece) return found;
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    const std::uint32_t length = LoadAt<std::uint32_t>(image.data() + at + 4);
    if (at != found && image[at] == image[found] && LoadAt<std::int64_t>(image.data() + at + 8) < foundLength)
      alone = false;
    at += kPieceHeaderSize + length;
  }
  return found;
}

bool ReadJournal(const std::string& name, std::vector<std::uint8_t>& image) {
  if (!FileExistsInList(name, false)) return false;
  TFileHandler j;
  j.FileName = name;
  j.Open();
  const std::int64_t size = j.GetFileSize();
  if (size == 0) {
    j.Close();
    return false;
  }
  // A journal is built in memory whole; one larger than memory can hold is
  // no journal of this engine.
  if (size < 0 || static_cast<std::uint64_t>(size) > (std::uint64_t{1} << 40)) RaiseEngineError(KORVAX_INDEXCORRUPT, {}, {}, {}, name);
  image.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < image.size()) {
    const std::int32_t part = static_cast<std::int32_t>(std::min<std::size_t>(image.size() - done, 1 << 20));
    j.ReadBufferAt(static_cast<std::int64_t>(done), image.data() + done, part);
    done += static_cast<std::size_t>(part);
  }
  j.Close();
  return true;
}

void Empty(TFileHandler& j) {
  j.Seek(0, 0);
  j.Truncate();
}

void EmptyJournal(const std::string& name) {
  TFileHandler j;
  j.FileName = name;
  j.Open();
  try {
    Empty(j);
  } catch (...) {
    j.Close();
    throw;
  }
  j.Close();
  Step();
}

}  // namespace

void SetWriteBackStepHook(WriteBackStepHook hook) noexcept { g_stepHook.store(hook); }

TWriteBackJournal::~TWriteBackJournal() {
  Abandon();
  Release();
}

void TWriteBackJournal::Release() noexcept {
  try {
    file_.Close();
  } catch (...) {
  }
}

void TWriteBackJournal::Park() noexcept {
  if (!file_.IsOpen) return;
  try {
    // Just written, it is parked under a watch of its changes.
    if (file_.Park(true)) return;
  } catch (...) {
  }
  Release();
}

void TWriteBackJournal::Unpark() noexcept {
  if (!file_.IsOpen) return;
  try {
    if (file_.Unpark()) return;
  } catch (...) {
  }
  Release();
}

void TWriteBackJournal::SetCapture(bool on) noexcept {
  for (TFileHandler* f : files_)
    if (f) f->WriteCapture = on ? this : nullptr;
}

void TWriteBackJournal::Begin(const std::string& journalName, const Files& files, bool durable,
                              const HeaderSizes& headerSizes, HeaderSource header) {
  Abandon();
  if (name_ != journalName) name_ = journalName;
  durable_ = durable;
  headerSizes_ = headerSizes;
  header_ = std::move(header);
  files_ = {};
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (files[i] && files[i]->IsOpen && !files[i]->InMemory) files_[i] = files[i];
  image_.assign(kHeaderSize, 0);
  pieces_ = 0;
  reachedFiles_ = false;
  active_ = true;
  SetCapture(true);
}

void TWriteBackJournal::Abandon() noexcept {
  SetCapture(false);
  active_ = false;
  files_ = {};
  image_.clear();
  // A small unit's memory serves the next one; a large one's goes.
  if (image_.capacity() > kKeptImageBytes) image_.shrink_to_fit();
  pieces_ = 0;
}

void TWriteBackJournal::CaptureWrite(TFileHandler& file, std::int64_t offset, const void* data,
                                     std::int32_t count) {
  std::uint8_t which = 0;
  while (which < kFileCount && files_[which] != &file) ++which;
  if (which == kFileCount || count <= 0) return;
  AddPiece(which, offset, data, static_cast<std::uint32_t>(count));
}

void TWriteBackJournal::AddPiece(std::uint8_t which, std::int64_t offset, const void* data, std::uint32_t count) {
  const std::size_t at = image_.size();
  image_.resize(at + kPieceHeaderSize + count);
  std::uint8_t* piece = image_.data() + at;
  std::memset(piece, 0, kPieceHeaderSize);
  piece[0] = which;
  StoreAt<std::uint32_t>(piece + 4, count);
  StoreAt<std::int64_t>(piece + 8, offset);
  std::memcpy(piece + kPieceHeaderSize, data, count);
  ++pieces_;
}

void TWriteBackJournal::WriteCaptured() {
  SetCapture(false);
  try {
    WriteUnit();
  } catch (...) {
    Abandon();
    throw;
  }
}

void TWriteBackJournal::Settle() {
  if (!active_) return;
  WriteCaptured();
  image_.assign(kHeaderSize, 0);
  pieces_ = 0;
  SetCapture(true);
}

void TWriteBackJournal::Finish() {
  if (!active_) return;
  WriteCaptured();
  Abandon();
}

void TWriteBackJournal::WriteUnit() {
  reachedFiles_ = false;
  if (pieces_ == 0) return;
  StoreAt<std::uint32_t>(image_.data() + 12, pieces_);
  bool alone = true;
  if (SignalPiece(image_, headerSizes_, alone) == kNoPiece) {
    // Other processes learn of a write in place from a moved counter: a
    // unit without a header write takes the data header's.
    if (!header_ || !files_[0]) RaiseEngineError(KORVAX_WRITEERR, {}, {}, {}, name_);
    std::vector<std::uint8_t> header;
    header_(header);
    AddPiece(0, 0, header.data(), static_cast<std::uint32_t>(header.size()));
  }
  std::memcpy(image_.data(), kMagic, sizeof kMagic);
  StoreAt<std::uint32_t>(image_.data() + 8, kVersion);
  StoreAt<std::uint32_t>(image_.data() + 12, pieces_);
  StoreAt<std::uint64_t>(image_.data() + 16, image_.size());
  StoreAt<std::uint64_t>(image_.data() + 24, Checksum(image_.data() + kHeaderSize, image_.size() - kHeaderSize));
  {
    // Until the journal is whole and durable the table files are untouched:
    // a failure here leaves them as they were and empties the journal.
    TFileHandler& j = file_;
    try {
      if (j.IsOpen && j.FileName != name_) j.Close();
      if (!j.IsOpen) {
        j.FileName = name_;
        if (!FileExistsInList(name_, false)) {
          // Created, then opened as other processes and sessions open it.
          j.CreateFile();
          j.Close();
        }
        j.Open();
      }
      // A journal no look found (a kill before its first write in place
      // left the files untouched) goes: this unit starts an empty file.
      if (j.GetFileSize() != 0) Empty(j);
      for (std::size_t done = 0; done < image_.size();) {
        const std::size_t part = std::min(kStepBytes, image_.size() - done);
        j.Seek(0, static_cast<std::int64_t>(done));
        j.WriteBuffer(image_.data() + done, static_cast<std::int32_t>(part));
        done += part;
        Step();
      }
      if (durable_) j.FlushFile();
      Step();
    } catch (...) {
      try {
        if (j.IsOpen) Empty(j);
      } catch (...) {
      }
      Release();
      throw;
    }
  }
  // From here on a failure that has written anything in place leaves the
  // journal for the next open or write-back to complete.
  try {
    WriteInPlace(image_, files_, durable_, reachedFiles_, headerSizes_);
  } catch (...) {
    if (!reachedFiles_) {
      try {
        Empty(file_);
      } catch (...) {
      }
    }
    throw;
  }
  Empty(file_);
  Step();
}

void TWriteBackJournal::WriteInPlace(const std::vector<std::uint8_t>& image, const Files& files, bool durable,
                                     bool& reached, const HeaderSizes& headerSizes) {
  const std::uint32_t pieces = LoadAt<std::uint32_t>(image.data() + 12);
  bool written[kFileCount] = {};
  const auto write = [&](std::size_t at) {
    const std::uint8_t which = image[at];
    const std::uint32_t length = LoadAt<std::uint32_t>(image.data() + at + 4);
    const std::int64_t offset = LoadAt<std::int64_t>(image.data() + at + 8);
    const std::uint8_t* bytes = image.data() + at + kPieceHeaderSize;
    TFileHandler* f = files[which];
    for (std::uint32_t done = 0; done < length;) {
      const std::uint32_t part = static_cast<std::uint32_t>(std::min<std::size_t>(kStepBytes, length - done));
      f->WriteBufferAt(offset + done, bytes + done, static_cast<std::int32_t>(part));
      reached = true;
      done += part;
      Step();
    }
    written[which] = true;
  };
  // The header goes first, in one write (a header is far below a step):
  // a process that later finds its counter where it left it knows that
  // nothing of this unit reached the files.  Where no other piece of its
  // file overlaps it, that is its only write; otherwise every piece follows
  // in order, so the files end as the unit's writes in order leave them.
  bool alone = true;
  const std::size_t first = SignalPiece(image, headerSizes, alone);
  if (first != kNoPiece) write(first);
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (at != first || !alone) write(at);
    at += kPieceHeaderSize + LoadAt<std::uint32_t>(image.data() + at + 4);
  }
  for (std::size_t i = 0; i < kFileCount; ++i)
    if (written[i]) {
      if (durable) files[i]->FlushFile();
      Step();
    }
}

TWriteBackJournal::TState TWriteBackJournal::Inspect(const std::string& journalName) {
  std::vector<std::uint8_t> image;
  if (!ReadJournal(journalName, image)) return TState::kNone;
  return Whole(image) ? TState::kComplete : TState::kIncomplete;
}

bool TWriteBackJournal::Recover(const std::string& journalName, const Files& files,
                                const HeaderSizes& headerSizes) {
  std::vector<std::uint8_t> image;
  if (!ReadJournal(journalName, image)) return false;
  if (!Whole(image)) {
    EmptyJournal(journalName);
    return false;
  }
  const std::uint32_t pieces = LoadAt<std::uint32_t>(image.data() + 12);
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    TFileHandler* f = files[image[at]];
    if (f == nullptr || !f->IsOpen || f->WriteCapture != nullptr)
      RaiseEngineError(KORVAX_INDEXCORRUPT, {}, {}, {}, journalName);
    at += kPieceHeaderSize + LoadAt<std::uint32_t>(image.data() + at + 4);
  }
  bool reached = false;
  WriteInPlace(image, files, true, reached, headerSizes);
  EmptyJournal(journalName);
  return true;
}

}  // namespace korvax
