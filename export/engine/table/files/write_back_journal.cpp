#include "engine/table/files/write_back_journal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/library/byte_routines.h"
#include "engine/library/file_registry.h"
#include "engine/table/files/table_file_common.h"

namespace korvax {

namespace {

constexpr char kMagic[8] = {'K', 'O', 'R', 'V', 'A', 'X', 'W', 'B'};
// The version written; versions 1 and 2 are read (they differ only in the
// checksum).
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 32;     // magic, version, pieces, length, checksum
constexpr std::size_t kPieceHeaderSize = 16;  // file, 3 zero bytes, length, offset
// The largest single write of the journal or of a piece in place.
constexpr std::size_t kStepBytes = 64 * 1024;
// The most bytes between two pieces of one file written in place together
// when those bytes must be read from the file first.
constexpr std::int64_t kGapBytes = 2048;
// The memory of a unit's image kept for the next one.
constexpr std::size_t kKeptImageBytes = 1 << 20;
// Larger images of units done, kept for the next large unit of any table of
// the process (an INSERT of many rows commits one after another): at most
// this many bytes in all, so that a unit of a size seen before neither
// touches fresh memory nor copies its image as it grows.
constexpr std::size_t kSpareImageBytes = std::size_t{32} << 20;

class TSpareImages {
 public:
  // Gives image (empty, its buffer at most kKeptImageBytes) the largest
  // kept buffer when that is larger than its own, which goes.
  static void Take(std::vector<std::uint8_t>& image) {
    State& s = Get();
    std::lock_guard<std::mutex> lock(s.Mutex);
    if (s.Kept.empty()) return;
    auto largest = s.Kept.begin();
    for (auto it = s.Kept.begin(); it != s.Kept.end(); ++it)
      if (it->capacity() > largest->capacity()) largest = it;
    if (largest->capacity() <= image.capacity()) return;
    s.Held -= largest->capacity();
    image.clear();
    image.swap(*largest);
    s.Kept.erase(largest);
  }
  // Takes image's buffer when it is large (image is left empty, without a
  // buffer), so that the next large unit finds it; frees it when the kept
  // buffers would pass their bound.
  static void Keep(std::vector<std::uint8_t>& image) noexcept {
    if (image.capacity() <= kKeptImageBytes) return;
    std::vector<std::uint8_t> buffer;
    buffer.swap(image);
    buffer.clear();
    try {
      State& s = Get();
      std::lock_guard<std::mutex> lock(s.Mutex);
      // The smallest kept buffers make room for a larger one.
      while (!s.Kept.empty() && s.Held + buffer.capacity() > kSpareImageBytes) {
        auto smallest = s.Kept.begin();
        for (auto it = s.Kept.begin(); it != s.Kept.end(); ++it)
          if (it->capacity() < smallest->capacity()) smallest = it;
        if (smallest->capacity() >= buffer.capacity()) break;
        s.Held -= smallest->capacity();
        s.Kept.erase(smallest);
      }
      if (s.Held + buffer.capacity() > kSpareImageBytes) return;
      s.Held += buffer.capacity();
      s.Kept.push_back(std::move(buffer));
    } catch (...) {
      // Not kept: freed with buffer.
    }
  }

 private:
  struct State {
    std::mutex Mutex;
    std::vector<std::vector<std::uint8_t>> Kept;
    std::size_t Held = 0;
  };
  // Never destroyed: journals destroyed at exit still give their buffers.
  static State& Get() {
    static State* state = new State;
    return *state;
  }
};

std::atomic<WriteBackStepHook> g_stepHook{nullptr};

void Step() {
  if (WriteBackStepHook hook = g_stepHook.load(std::memory_order_relaxed)) hook();
}


// The checksum of the journals of version 1: FNV-1a over the bytes, one
// at a time.  Still read, so that a journal left by a kill of a program
// that wrote that version is completed.
std::uint64_t ChecksumV1(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// The checksum of version 2: XXH64 (seed 0) over the bytes, in four lanes
// of 64-bit words.  A single multiply chain per byte made the checksum a
// large share of a write-back's time; four independent lanes of words run
// near memory speed, with a 64-bit result as well mixed.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

constexpr std::uint64_t Rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr std::uint64_t Round(std::uint64_t acc, std::uint64_t word) {
  return Rotl(acc + word * kPrime2, 31) * kPrime1;
}
constexpr std::uint64_t Merge(std::uint64_t acc, std::uint64_t lane) {
  return (acc ^ Round(0, lane)) * kPrime1 + kPrime4;
}
// The journal's words are stored little-endian, as every number in it.
std::uint64_t Word(const std::uint8_t* at) { return LoadAt<std::uint64_t>(at); }

std::uint64_t ChecksumV2(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  std::uint64_t h;
  if (size >= 32) {
    std::uint64_t v1 = kPrime1 + kPrime2, v2 = kPrime2, v3 = 0, v4 = 0 - kPrime1;
    for (; end - p >= 32; p += 32) {
      v1 = Round(v1, Word(p));
      v2 = Round(v2, Word(p + 8));
      v3 = Round(v3, Word(p + 16));
      v4 = Round(v4, Word(p + 24));
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
    h = Merge(Merge(Merge(Merge(h, v1), v2), v3), v4);
  } else {
    h = kPrime5;
  }
  h += static_cast<std::uint64_t>(size);
  for (; end - p >= 8; p += 8) h = Rotl(h ^ Round(0, Word(p)), 27) * kPrime1 + kPrime4;
  if (end - p >= 4) {
    h = Rotl(h ^ (std::uint64_t{LoadAt<std::uint32_t>(p)} * kPrime1), 23) * kPrime2 + kPrime3;
    p += 4;
  }
  for (; p < end; ++p) h = Rotl(h ^ (*p * kPrime5), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

// The checksum a journal of that version carries; false for a version this
// engine does not know.
bool Checksum(std::uint32_t version, const std::uint8_t* data, std::size_t size, std::uint64_t& sum) {
  switch (version) {
    case 1: sum = ChecksumV1(data, size); return true;
    case 2: sum = ChecksumV2(data, size); return true;
    default: return false;
  }
}

// Whether image is a whole journal: its header, its length and checksum
// agree and its pieces fill it exactly.
bool Whole(const std::vector<std::uint8_t>& image) {
  std::uint64_t sum = 0;
  if (image.size() < kHeaderSize || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0 ||
      LoadAt<std::uint64_t>(image.data() + 16) != image.size() ||
      !Checksum(LoadAt<std::uint32_t>(image.data() + 8), image.data() + kHeaderSize, image.size() - kHeaderSize,
                sum) ||
      LoadAt<std::uint64_t>(image.data() + 24) != sum)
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
  TSpareImages::Take(image_);
  TSpareImages::Take(joinedBytes_);
  image_.assign(kHeaderSize, 0);
  pieces_ = 0;
  joined_.clear();
  joinedBytes_.clear();
  reachedFiles_ = false;
  active_ = true;
  SetCapture(true);
}

void TWriteBackJournal::Abandon() noexcept {
  SetCapture(false);
  active_ = false;
  files_ = {};
  image_.clear();
  // A small unit's memory serves the next one; a large one's goes to the
  // process's spare images.
  TSpareImages::Keep(image_);
  pieces_ = 0;
  joined_.clear();
  joinedBytes_.clear();
  TSpareImages::Keep(joinedBytes_);
}

void TWriteBackJournal::CaptureWrite(TFileHandler& file, std::int64_t offset, const void* data,
                                     std::int32_t count) {
  std::uint8_t which = 0;
  while (which < kFileCount && files_[which] != &file) ++which;
  if (which == kFileCount || count <= 0) return;
  AddPiece(which, offset, data, static_cast<std::uint32_t>(count));
}

void TWriteBackJournal::CaptureParts(TFileHandler& file, std::int64_t offset, const std::uint8_t* data,
                                     const Parts& parts) {
  std::uint8_t which = 0;
  while (which < kFileCount && files_[which] != &file) ++which;
  if (which == kFileCount) return;
  for (std::size_t i = 0; i < parts.size();) {
    if (parts[i].second <= parts[i].first) {
      ++i;
      continue;
    }
    const std::int64_t start = parts[i].first;
    const std::size_t next = JoinedPartsEnd(parts, i, static_cast<std::int64_t>(kStepBytes));
    const std::size_t piece = image_.size();
    const std::size_t pieces = next - i;
    for (; i < next; ++i)
      AddPiece(which, offset + parts[i].first, data + parts[i].first,
               static_cast<std::uint32_t>(parts[i].second - parts[i].first));
    if (pieces > 1) {
      const std::size_t length = static_cast<std::size_t>(parts[next - 1].second - start);
      const std::size_t at = joinedBytes_.size();
      joinedBytes_.insert(joinedBytes_.end(), data + start, data + start + length);
      joined_.push_back({piece, static_cast<std::uint32_t>(pieces), static_cast<std::uint32_t>(length), at});
    }
  }
}

void TWriteBackJournal::AddPiece(std::uint8_t which, std::int64_t offset, const void* data, std::uint32_t count) {
  std::uint8_t head[kPieceHeaderSize] = {};
  head[0] = which;
  StoreAt<std::uint32_t>(head + 4, count);
  StoreAt<std::int64_t>(head + 8, offset);
  // Appended as they are: a resize would clear the bytes before the copy.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t need = image_.size() + kPieceHeaderSize + count;
  if (need > image_.capacity()) image_.reserve(std::max(need, 2 * image_.capacity()));
  image_.insert(image_.end(), head, head + kPieceHeaderSize);
  image_.insert(image_.end(), bytes, bytes + count);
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
  joined_.clear();
  joinedBytes_.clear();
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
  std::uint64_t sum = 0;
  Checksum(kVersion, image_.data() + kHeaderSize, image_.size() - kHeaderSize, sum);
  StoreAt<std::uint64_t>(image_.data() + 24, sum);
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
    WriteInPlace(image_, files_, durable_, reachedFiles_, headerSizes_,
                 InPlace{&joined_, joinedBytes_.data(), &stretch_, true});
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
                                     bool& reached, const HeaderSizes& headerSizes, const InPlace& with) {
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
  std::vector<std::size_t> order;
  order.reserve(pieces);
  std::uint32_t count[kFileCount] = {};
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (at != first || !alone) {
      order.push_back(at);
      ++count[image[at]];
    }
    at += kPieceHeaderSize + LoadAt<std::uint32_t>(image.data() + at + 4);
  }
  // Index pages scattered over a large file cost far less copied into a
  // mapping of it than written each with a system call, which walks the
  // page cache's large folio: at 1,000,000 records a DELETE of a tenth of
  // them, which writes each index page some 20 times over, took 0.91 s
  // instead of 1.07 s so.  The data file's records are written a few times
  // each: mapping it too gained nothing measurable (0.89 s) and kept 50 MiB
  // more of its pages mapped, so it and the blob file are written as ever.
  // A unit of a few pieces is written as ever: a mapping's begin and end
  // cost system calls of their own, and a mapping made anew (after a park)
  // faults each page it touches; with every unit mapped, 200 single-row
  // INSERTs outside a transaction took 14.8 ms instead of 9.1 ms.
  //
  // The caller holds the write-back's lock, which keeps every other cut of
  // the files out until the mapped writes end; each ends with a write, so
  // that the file's times and change watches move as after the writes
  // themselves.  A failure ends them on the way out.
  constexpr std::size_t kMappedFile = 1;
  constexpr std::uint32_t kMappedPieces = 32;
  struct Mapped {
    TFileHandler* file = nullptr;
    void End() {
      TFileHandler* f = file;
      file = nullptr;
      if (f) f->EndMappedWrites();
    }
    ~Mapped() {
      try {
        End();
      } catch (...) {
      }
    }
  } mapped;
  if (with.mapped && count[kMappedFile] >= kMappedPieces && files[kMappedFile]->BeginMappedWrites())
    mapped.file = files[kMappedFile];
  if (first != kNoPiece) write(first);
  // Pieces of one file that follow each other a little apart (records
  // changed here and there in a stretch of the file) go in one write with
  // the bytes between them as the file holds them: the write-back's lock
  // keeps every other writer out, and a kill during it leaves those bytes
  // as they were, as a kill between the pieces would.  Only bytes the file
  // holds already are rewritten so; a stretch reaching past its end goes
  // piece by piece.
  //
  // A stretch of pieces given with the bytes between them (see Joined) goes
  // in one write as it was given, since those bytes are the file's after
  // the pieces before it: only where its pieces follow each other here
  // and it leaves the headers alone (bytes the file held before a header
  // write of this unit would put an earlier change counter back).
  std::vector<std::uint8_t>& stretch = *with.stretch;
  const std::vector<Joined> none;
  const std::vector<Joined>& joined = with.joined ? *with.joined : none;
  std::size_t nextJoined = 0;
  const auto joinedAt = [&](std::size_t i) -> const Joined* {
    const std::size_t head = order[i];
    while (nextJoined < joined.size() && joined[nextJoined].piece < head) ++nextJoined;
    if (nextJoined == joined.size() || joined[nextJoined].piece != head) return nullptr;
    const Joined& g = joined[nextJoined];
    const std::uint8_t which = image[head];
    const std::int64_t offset = LoadAt<std::int64_t>(image.data() + head + 8);
    if (i + g.pieces > order.size()) return nullptr;
    std::size_t last = head;
    for (std::uint32_t k = 1; k < g.pieces; ++k) last += kPieceHeaderSize + LoadAt<std::uint32_t>(image.data() + last + 4);
    if (order[i + g.pieces - 1] != last) return nullptr;
    if (which < headerSizes.size() && offset < static_cast<std::int64_t>(headerSizes[which])) return nullptr;
    if (first != kNoPiece && image[first] == which &&
        offset < static_cast<std::int64_t>(LoadAt<std::uint32_t>(image.data() + first + 4)))
      return nullptr;
    return &g;
  };
  const auto startsJoined = [&](std::size_t p) {
    return nextJoined < joined.size() && joined[nextJoined].piece <= p;
  };
  for (std::size_t i = 0; i < order.size();) {
    const std::size_t head = order[i];
    const std::uint8_t which = image[head];
    const std::int64_t start = LoadAt<std::int64_t>(image.data() + head + 8);
    if (const Joined* g = joinedAt(i)) {
      files[which]->WriteBufferAt(start, with.joinedBytes + g->at, static_cast<std::int32_t>(g->length));
      reached = true;
      written[which] = true;
      Step();
      i += g->pieces;
      ++nextJoined;
      continue;
    }
    std::int64_t end = start + LoadAt<std::uint32_t>(image.data() + head + 4);
    std::size_t next = i + 1;
    bool gaps = false;
    while (next < order.size()) {
      const std::size_t p = order[next];
      if (startsJoined(p)) break;
      const std::int64_t offset = LoadAt<std::int64_t>(image.data() + p + 8);
      const std::int64_t pieceEnd = offset + LoadAt<std::uint32_t>(image.data() + p + 4);
      if (image[p] != which || offset < end || offset - end > kGapBytes ||
          pieceEnd - start > static_cast<std::int64_t>(kStepBytes))
        break;
      gaps = gaps || offset > end;
      end = pieceEnd;
      ++next;
    }
    if (next - i > 1) {
      const std::int64_t lastStart = LoadAt<std::int64_t>(image.data() + order[next - 1] + 8);
      if (stretch.size() < static_cast<std::size_t>(end - start)) stretch.resize(kStepBytes);
      const std::int32_t between = static_cast<std::int32_t>(lastStart - start);
      TFileHandler* f = files[which];
      if (!gaps || f->ReadBufferAt(start, stretch.data(), between, true) == between) {
        for (std::size_t k = i; k < next; ++k) {
          const std::size_t p = order[k];
          std::memcpy(stretch.data() + (LoadAt<std::int64_t>(image.data() + p + 8) - start),
                      image.data() + p + kPieceHeaderSize, LoadAt<std::uint32_t>(image.data() + p + 4));
        }
        f->WriteBufferAt(start, stretch.data(), static_cast<std::int32_t>(end - start));
        reached = true;
        written[which] = true;
        Step();
        i = next;
        continue;
      }
    }
    for (; i < next; ++i) write(order[i]);
  }
  mapped.End();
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
  std::vector<std::uint8_t> stretch;
  WriteInPlace(image, files, true, reached, headerSizes, InPlace{nullptr, nullptr, &stretch});
  EmptyJournal(journalName);
  return true;
}

}  // namespace korvax
