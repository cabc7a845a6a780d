// The journal of a table's write-back: what a write-back would write into
// the data, index and blob files is first kept in memory, then written
// whole into a journal file beside the table, then written in place and the
// journal emptied.  A durable write-back (one asked to reach the disk)
// flushes the journal to disk before the first write in place and the
// table files before the journal goes, so that a power failure, too, finds
// the old state or a whole journal; any other relies on the system keeping
// the order of writes that a killed process made.  A kill
// before the journal is whole leaves the table files untouched (and a
// journal that does not check out, which is dropped); a kill after it
// leaves a journal that the next open of the table, or the next write-back
// of a process that has it open, writes in place again.  So the files show
// the state before the write-back or after it, never a mix.  The table
// files keep their formats; the journal holds anything only from the first
// write of a write-back to its end (or to the next open after a kill).
//
// The first write in place is always a header with a moved change counter
// (the data file's or the index file's): a unit whose writes hold none gets
// one from the table (see Begin).  Held read slots and the transaction lock
// keep every write-back out, so a process that finds the counters it knows
// unchanged under such a lock knows that nothing of a write-back reached the
// files since it last looked, whole or cut short by a kill, and that a
// journal there (a kill before the first write in place) left them as they
// were.  It looks for a journal only when a header re-read under the lock
// shows a move or fails; see TDataTable::TakeReadLock.
//
// Journal file: "KORVAXWB", u32 version 2, u32 piece count, u64 length of
// the whole file, u64 checksum (XXH64 with seed 0 over every byte after the
// header; version 1, still read and completed, has FNV-1a 64 there);
// then per piece: u8 file (0 data, 1 index, 2 blob), three zero bytes, u32
// length, i64 offset, the bytes.  An empty journal file is no journal: a
// write-back keeps its journal open and empties it (truncates it to 0)
// when done, and a unit is always written into an empty file, so that a
// file cut short by a kill never holds the length and checksum of a whole
// one.  The journal file is not removed while its table may be open
// elsewhere: a process keeps its handle, and what it wrote into a removed
// file nobody would find.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/library/file_handler.h"

namespace korvax {

// Called at each step of a write-back after which a kill leaves a state of
// its own: each piece of the journal written, the journal closed (made
// durable first when asked), each write in place (a piece, or a stretch of
// pieces of one file a little apart written together with the bytes
// between as the file holds them), each table file done with (made durable
// when asked), the journal removed.  Tests set it to stop a process at a chosen step; null by default.
using WriteBackStepHook = void (*)();
void SetWriteBackStepHook(WriteBackStepHook hook) noexcept;

class TWriteBackJournal final : public TWriteCapture {
 public:
  static constexpr std::size_t kFileCount = 3;  // data, index, blob
  using Files = std::array<TFileHandler*, kFileCount>;

  // What a journal file found beside a table holds.
  enum class TState { kNone, kIncomplete, kComplete };

  TWriteBackJournal() = default;
  ~TWriteBackJournal() override;
  TWriteBackJournal(const TWriteBackJournal&) = delete;
  TWriteBackJournal& operator=(const TWriteBackJournal&) = delete;

  bool Active() const noexcept { return active_; }
  // Writes the data file's header with its change counter moved into image
  // (replacing what it holds) as the header's write would, without writing.
  using HeaderSource = std::function<void(std::vector<std::uint8_t>& image)>;
  // The least length of a write at offset 0 of the data and of the index
  // file that is their header with its change counter.
  using HeaderSizes = std::array<std::uint32_t, 2>;

  // Starts capturing the writes of the open files among files (null or
  // closed entries take no part); journalName is the journal file's name,
  // durable whether the unit is to reach the disk.  A unit without a header
  // write of headerSizes takes the data header from header.
  void Begin(const std::string& journalName, const Files& files, bool durable, const HeaderSizes& headerSizes,
             HeaderSource header);
  // Writes what was captured as one unit and ends the capture.
  void Finish();
  // Drops what was captured (nothing of it reached the files) and ends the
  // capture.
  void Abandon() noexcept;

  void CaptureWrite(TFileHandler& file, std::int64_t offset, const void* data, std::int32_t count) override;
  // Each part becomes a piece of the journal as a write of it would; parts
  // a little apart are kept besides as one stretch with the bytes between
  // them, which the write in place then writes in one.
  void CaptureParts(TFileHandler& file, std::int64_t offset, const std::uint8_t* data, const Parts& parts) override;
  // Writes what was captured so far as one unit; the capture goes on.
  void Settle() override;
  // Closes the kept journal handle (at the table's close or park).
  void Release() noexcept;
  // Parks the kept journal handle with its table's files (closes it when it
  // cannot be parked) / takes it back (closes it when the file is no longer
  // the one parked: the next unit opens the journal afresh).  Whatever the
  // journal holds is looked at by its name, as after an open.
  void Park() noexcept;
  void Unpark() noexcept;
  // Whether anything of the last unit reached the table files.  When a
  // unit fails before it did, the journal is removed again: the files are
  // as before.  When it fails after, the journal stays for the next open or
  // write-back to complete.
  bool ReachedFiles() const noexcept { return reachedFiles_; }

  // The state of the journal file of that name (kNone when there is none
  // or it is empty).
  static TState Inspect(const std::string& journalName);
  // Brings the files to the state a journal of that name describes: a
  // complete one is written in place, the files made durable and the
  // journal emptied; an incomplete one (its write-back never touched the
  // files) is emptied; the files are flushed to disk before the journal
  // is.  True when a complete journal was written.  A piece
  // for a file that is not open is KORVAX_INDEXCORRUPT with the journal
  // left as it is.  The caller holds the table's write lock.
  static bool Recover(const std::string& journalName, const Files& files, const HeaderSizes& headerSizes);

 private:
  void SetCapture(bool on) noexcept;
  // Writes the unit with the capture off; a failure ends the capture.
  void WriteCaptured();
  void WriteUnit();
  // Consecutive pieces of one file (from the one at offset piece of the
  // image on) that a caller gave with the bytes between them as the file
  // holds them there: the bytes of the whole stretch, length of them at
  // offset at of joinedBytes_.
  struct Joined {
    std::size_t piece;
    std::uint32_t pieces;
    std::uint32_t length;
    std::size_t at;
  };
  struct InPlace {
    const std::vector<Joined>* joined = nullptr;
    const std::uint8_t* joinedBytes = nullptr;
    std::vector<std::uint8_t>* stretch = nullptr;  // a buffer for the writes of stretches
    // The writes within the files' sizes go through mappings of them (see
    // TFileHandler::BeginMappedWrites).
    bool mapped = false;
  };
  static void WriteInPlace(const std::vector<std::uint8_t>& image, const Files& files, bool durable,
                           bool& reached, const HeaderSizes& headerSizes, const InPlace& with);
  void AddPiece(std::uint8_t which, std::int64_t offset, const void* data, std::uint32_t count);

  bool active_ = false;
  std::string name_;
  Files files_{};
  std::vector<std::uint8_t> image_;  // the journal being built: header, pieces
  std::uint32_t pieces_ = 0;
  std::vector<Joined> joined_;
  std::vector<std::uint8_t> joinedBytes_;
  std::vector<std::uint8_t> stretch_;
  bool reachedFiles_ = false;
  bool durable_ = false;
  TFileHandler file_;  // the journal file, kept open between units
  HeaderSizes headerSizes_{};
  HeaderSource header_;
};

}  // namespace korvax
