// Files with the Win32 semantics the engine relies on.
//
// - Share modes: an open is either exclusive (no sharing) or shared (read and
//   write sharing).  Opens conflict between processes and between separate
//   opens of one process; a conflict fails with 32 (sharing violation).
//   Create-always, delete and rename of a file that is open anywhere fail the
//   same way.  Read-only files (no write bit) refuse write access with 5.
// - Byte-range locks are exclusive, never merge or split, fail on any overlap
//   (also with a range locked through the same handle) and are released only
//   by unlocking the exact earlier range.  They work across processes.
// - Positions are per handle (one open file description per handle).
// - Names are engine names (see path.h): code-page bytes, "\" or "/",
//   matched without regard to case.
//
// - Temporary files (created with temporary set) live in this process's
//   memory under their name: the calls below serve them like disk files
//   (share modes, range locks, delete-on-close, reopening by name, deletion),
//   but other processes do not see them and nothing reaches the disk unless
//   one is moved to another name, which writes it out as an ordinary file.
//   They are meant for the private files of a session that are gone when
//   it is done with them.  A name that is not absolute, or holds "." or ".."
//   components, is created on disk as if temporary were not set.  A large
//   one moves its contents into an unnamed file of its folder.
//
// Every failing call returns its failure value and sets the thread's last
// error (last_error.h).  All functions are thread-safe; calls on one handle
// are serialised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An open file; valid handles are 1 or more.
using FileHandle = std::int32_t;

enum class FileAccess { kRead, kWrite, kReadWrite };
enum class FileShare { kExclusive, kShared };

// File attribute bits reported by GetFileAttributes.
enum : std::int32_t {
  kFileAttributeReadOnly = 0x01,
  kFileAttributeDirectory = 0x10,
  kFileAttributeNormal = 0x80,
};

// Opens an existing file; -1 on failure (2/3 when it does not exist or is a
// folder, 5 for write access to a read-only file, 32 on a share conflict).
// With deleteOnClose the file is removed when this handle closes.
FileHandle OpenFile(std::string_view name, FileAccess access, FileShare share,
                    bool deleteOnClose = false);
// Creates or replaces a file, opened read-write and exclusively.  An existing
// file keeps its contents until the exclusive hold is taken, so a refused
// create (32, or 5 for a read-only file) leaves it intact.  With temporary
// set the file is a temporary one (above) unless a file of that spelling
// exists on disk, which is then replaced as without it (a case variant on
// disk is not looked for: temporary names are names just found free).
FileHandle CreateFileAlways(std::string_view name, bool temporary = false);
// Creates a file that must not exist yet (in any case variant, on disk or as
// a temporary file): 80 when it does.  Opened read-write and exclusively;
// with temporary set it is a temporary file.
FileHandle CreateNewFile(std::string_view name, bool deleteOnClose = false, bool temporary = false);
// Takes name as CreateNewFile with temporary set and a CloseFile of its
// handle would (the temporary file stays, empty and closed, for a create of
// that name to replace): true when taken, false (80 when name exists) when
// not.  When the one look at the folder that tells name is free tells the
// same of sibling, a name of that folder, sibling is taken too (siblingTaken).
bool ReserveTemporaryFile(std::string_view name, std::string_view sibling, bool& siblingTaken);
// Closes the handle (releasing its range locks); false for an unknown handle.
bool CloseFile(FileHandle handle);

// Deletes a file: 2/3 when missing, 5 when read-only or a folder, 32 when open.
bool DeleteFile(std::string_view name);
// Renames without ever replacing: 183 when the new name exists (a change of
// case of the same file is allowed), 32 when the file is open.  Moves across
// file systems by copying.  A temporary file is written out under the new
// name as an ordinary disk file.
bool MoveFile(std::string_view oldName, std::string_view newName);

// Moves the position: origin 0 from the start, 1 from the current position,
// 2 from the end.  Returns the new position, or -1 (131 for a position before
// the start, 87 for a bad origin).
std::int64_t SeekFile(FileHandle handle, int origin, std::int64_t distance);
// The file's size in bytes, the position unmoved; -1 on failure.
std::int64_t GetFileSize(FileHandle handle);
// The size in the status the handle read last (at its open, a GetFileSize or
// a RetakeShareLock), without reading it again: true when nothing was written
// or cut through the handle since, false (size untouched) otherwise and for
// a temporary file.  It says nothing of what anyone else did to the file
// since: the caller must know by other means that nothing changed it.
bool GetKnownFileSize(FileHandle handle, std::int64_t& size);
// Reads up to count bytes at the position; the count read (0 at the end), or
// -1 on failure.
std::int32_t ReadFile(FileHandle handle, void* buffer, std::int32_t count);
// Reads up to count bytes at offset without using or moving the handle's
// position; the count read (0 at or past the end), or -1 on failure (131 for
// a negative offset).
std::int32_t ReadFileAt(FileHandle handle, std::int64_t offset, void* buffer, std::int32_t count);
// Writes count bytes at the position; the count written or -1 (5 on a
// read-only handle, 112 when the disk is full).
std::int32_t WriteFile(FileHandle handle, const void* buffer, std::int32_t count);
// The same at offset, without using or moving the handle's position (131
// for a negative offset).
std::int32_t WriteFileAt(FileHandle handle, std::int64_t offset, const void* buffer, std::int32_t count);
// Cuts or extends the file to the current position.
bool TruncateFile(FileHandle handle);
// Makes the file's data durable (a failure counts as a failed write).
bool FlushFile(FileHandle handle);
// Writes in place through a shared mapping of the file, for a caller that
// writes many stretches here and there: a copy into mapped pages costs far
// less kernel time than a write each into a file whose page cache holds
// large folios.  BeginMappedWrites reads the file's size: until
// EndMappedWrites, a WriteFileAt that ends at or below it copies its bytes
// into a mapping of the file kept while the handle is open and not parked
// (ReleaseShareLock drops it); other writes go as ever.  The page cache holds the copied bytes as it holds a
// write's: other handles and processes read them at once, a kill of the
// process leaves them, FlushFile makes them durable.  The caller keeps
// everyone else from cutting the file until EndMappedWrites (a cut
// through this handle ends the mapped writes up to the cut itself): a
// mapped byte past the end of the file cannot be touched.  False, with
// every write going as ever, for a temporary file, a handle without write
// access, and a file system or a stretch of the file (a hole) where a
// touched page might need new disk space: a mapped write has no way to
// report a full disk.
bool BeginMappedWrites(FileHandle handle);
// Ends the mapped writes; when anything went through the mapping, the last
// byte of it is written again with a write, so that the file's times and
// the change watches of other handles see the change as after the writes
// of the ordinary path.  False when that write fails.
bool EndMappedWrites(FileHandle handle);
// Reads through a mapping of the file too (a read-only one, kept as the
// writable one is), for a caller that reads many stretches here and
// there: a copy out of mapped pages costs far less than a read each.  BeginMappedReads reads the file's size: from then on a
// ReadFileAtMapped of a stretch that ends at or below it copies its bytes
// out of the mapping (the page cache's bytes, which a read would give);
// any other goes as ReadFileAt.  The size stays the one read (a cut
// through this handle lowers it) until the next BeginMappedReads or a
// park (ReleaseShareLock), which ends the mapped reads.  The caller calls
// ReadFileAtMapped only while it holds what keeps everyone else from
// cutting the file since its BeginMappedReads, and begins anew under each
// new hold: a mapped byte past the end of the file cannot be touched.
// False, every read going as ever, for a temporary file and a file system
// that takes no mapped writes.
bool BeginMappedReads(FileHandle handle);
std::int32_t ReadFileAtMapped(FileHandle handle, std::int64_t offset, void* buffer, std::int32_t count);
// Moves a temporary file's contents out of the process's memory into the
// unnamed file of its folder now, as a large one's go, so that nothing it
// holds from then on takes the process's memory: true when they are there
// (and for a file on disk), false when the folder takes no unnamed file and
// they stay in memory.
bool KeepTemporaryFileOutOfMemory(FileHandle handle);

// Locks [offset, offset + length - 1] exclusively; false (33) on any overlap
// with a range locked through this process or another one, and for a length
// of 0 or a negative offset (87).  Never waits.
bool LockFileRegion(FileHandle handle, std::int64_t offset, std::int64_t length);
// Unlocks a range locked earlier with exactly this offset and length; false
// (158) otherwise.
bool UnlockFileRegion(FileHandle handle, std::int64_t offset, std::int64_t length);
// Unlocks, in one step, adjacent ranges locked earlier through this handle
// that together cover [offset, offset + length - 1] exactly, as that many
// UnlockFileRegion calls would; false (158) with nothing unlocked when the
// range is not covered so.
bool UnlockFileRegionRun(FileHandle handle, std::int64_t offset, std::int64_t length);
// Locks each byte of [offset, offset + length - 1] as its own range, in one
// step, as that many LockFileRegion calls of one byte would when all of them
// succeed; false with nothing locked when any of them would fail.
bool LockFileRegionBytes(FileHandle handle, std::int64_t offset, std::int64_t length);
// A range of a file's bytes.
struct FileRegion {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
// Unlocks the regions given, each as UnlockFileRegion would (a range locked
// earlier with exactly its bounds, or one byte of LockFileRegionBytes), in
// one OS call for each stretch of them that no other locked byte breaks;
// false (158) with nothing unlocked when any of them is not locked so or two
// share a byte.  A failed OS call leaves the stretches before it unlocked.
bool UnlockFileRegions(FileHandle handle, std::vector<FileRegion> regions);

// Parking a handle: a handle kept open while nobody uses it, holding no
// share lock, so that other opens (here and in other processes), deletes,
// renames and creates see the file as closed.  ReleaseShareLock gives up the
// share lock of a shared open of a disk file found under its name as spelled
// (no case variant, no link) that holds no range locks, and records the
// file's identity (device, inode, size, mode, modification and change
// times); false, with the lock kept, when any of that does not hold.  A
// file changed too recently for a later change to show in its times is
// parked only with watchIfRecent, under a watch of the file (the system's
// file change notification), which tells every later change; false, with
// the lock kept, when it is not asked for or no watch can be had (a network file system, whose changes made
// elsewhere reach no watch here, gets none).  The
// identity recorded is the status the handle read last (at its open, a
// GetFileSize or a RetakeShareLock) unless something was written or cut
// through the handle since, when it is read afresh: a change made by anyone
// else in between only leaves the record older than the file, which the
// retake then refuses as changed.  A handle taken back from its park under a
// watch, and neither written nor cut through since, is parked again under
// that watch as it stands, which has counted every change since it started.
// RetakeShareLock takes the shared lock again and checks that the name still
// names that file, unchanged since (by its identity, and by its watch when
// it has one): true only then; otherwise nothing is
// held (the share lock is given up again) and the last error is set (32 when
// the lock is refused, or in a child made by fork after the release: it
// shares the open file, and so its range locks, with its parent).  Either
// way the handle stays open.
bool ReleaseShareLock(FileHandle handle, bool watchIfRecent = false);
bool RetakeShareLock(FileHandle handle);

// The attribute bits of a file or folder, -1 when it does not exist.
std::int32_t GetFileAttributes(std::string_view name);
// Last-write time of a file as a local DOS date (high 16 bits) and time (low
// 16 bits); -1 when there is no such file, it is a folder, or the time cannot
// be expressed (before 1980).
std::int32_t FileAgeDOS(std::string_view name);
// True for an existing file (a folder is no file).
bool FileExistsOnDisk(std::string_view name);
// The size of a file on disk by name (memory files do not count); -1 when
// there is none.
std::int64_t FileSizeOnDisk(std::string_view name);
// The names of this process's temporary files in folder (an OS path), as
// they were created, in byte order: what a listing of the folder would show
// of them.
std::vector<std::string> TemporaryFileNames(std::string_view folder);

}  // namespace platform
