// The narrow links between a table's file handlers (data, index, blob) and
// the objects above them: the owning shared table and the cursor that asked
// for a record, page or block.  Both are interfaces so that the handlers can
// be built and tested without the shared table and cursor.
#pragma once

#include <cstdint>
#include <string>

namespace korvax {

// The session settings that govern a table's file handlers; the defaults are
// those of a session that changed none of them.
struct TTableFileSettings {
  std::int32_t RecordCacheBytes = 16384;
  std::int32_t RecordCacheCount = 8192;
  std::int32_t BlobCacheBytes = 32768;
  std::int32_t BlobCacheCount = 8192;
  bool ForceBufferFlush = false;
  bool StrictChangeDetection = false;

  bool operator==(const TTableFileSettings&) const = default;
};

// What a file handler needs of the shared table that owns it.
class TTableFileOwner {
 public:
  virtual ~TTableFileOwner() = default;

  // The settings of the session that governs the table (cache sizes, forced
  // flush, strict change detection); the defaults when it has no session.
  virtual TTableFileSettings FileSettings() const = 0;
  // Error context of every engine error a handler raises.
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseName() const = 0;
  // The table's written flag: set by every write of a header or of cached
  // items; a short read is accepted only after the table has been written
  // (see the handlers' read rules).
  virtual void SetWritten() = 0;
  virtual bool Written() const = 0;
  // True while the table holds its transaction lock: dirty items must then
  // stay in memory until the commit.
  virtual bool HoldsTransactionLock() const = 0;
  // Whether the table has a primary index (kept by the index file); without
  // one deleted record slots are never reused.
  virtual bool HasPrimaryIndex() const = 0;
};

// What a file handler needs of the cursor that asks for an item.
class TTableCursorLink {
 public:
  virtual ~TTableCursorLink() = default;

  // Runs the cursor's table synchronisation before an item is read from disk.
  // True means another process changed the table and the cursor has
  // re-synchronised: the handler answers "start again" (no item) and the
  // caller restarts its operation from the beginning.
  virtual bool SynchronizeTable() = 0;
  // The cursor's read-ahead count in records, for reads that ask for it.
  virtual std::int32_t ReadAheadCount() const { return 1; }
  // The same for a read through the read window, whose records are not
  // cached: only as far as the records the cursor is to visit.
  virtual std::int32_t VisibleReadAheadCount() const { return ReadAheadCount(); }
};

// Millisecond sleep between lock attempts (platform::Sleep by default; tests
// install a counter).
using LockSleepFunction = void (*)(std::uint32_t ms);

// Lock attempts after the first one for table and blob write locks.
inline constexpr std::int32_t kLockRetries = 32766;
inline constexpr std::uint32_t kLockRetrySleepMs = 3;

}  // namespace korvax
