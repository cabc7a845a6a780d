// Operating-system file calls of the file registry and the map from OS errors
// to engine codes.  Names are engine names (process code-page bytes, "\" or
// "/"); the platform layer converts them at the OS boundary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax {

// Open modes: bits 0..1 the access (0 read, 1 write, 2 read-write), bits 4..7
// the sharing (1 exclusive, 4 shared read and write; 0, 2 and 3 are served as
// exclusive).  The engine uses exactly these four:
enum : std::uint8_t {
  kOpenExclusiveReadOnly = 0x10,
  kOpenExclusiveReadWrite = 0x12,
  kOpenSharedReadOnly = 0x40,
  kOpenSharedReadWrite = 0x42,
};

// Win32 attribute bit for read-only files (GetFileAttributesText).
inline constexpr std::int32_t kReadOnlyAttribute = 0x01;

// Opens an existing file; the handle (1 or more), or -1 with the last OS error
// set.  temporary asks for delete-on-close.
std::int32_t OpenOSFile(const std::string& name, std::uint8_t mode, bool temporary);
// Creates or empties a file, read-write and exclusive; the handle or -1.
std::int32_t CreateOSFile(const std::string& name, bool temporary);
bool CloseOSFile(std::int32_t handle);
// The share lock of an idle shared handle given up / taken again with the
// check that the name still names the same unchanged file (platform/file.h).
bool ReleaseOSFileShare(std::int32_t handle, bool watchIfRecent = false);
bool RetakeOSFileShare(std::int32_t handle);
bool DeleteOSFile(const std::string& name);
// Never replaces an existing file.
bool RenameOSFile(const std::string& oldName, const std::string& newName);
bool LockOSFileRegion(std::int32_t handle, std::int64_t offset, std::int64_t length);
bool UnlockOSFileRegion(std::int32_t handle, std::int64_t offset, std::int64_t length);
// Adjacent earlier locks covering the range exactly, released together.
bool UnlockOSFileRegionRun(std::int32_t handle, std::int64_t offset, std::int64_t length);
// Each byte of the range locked as its own range, in one step; all or none.
bool LockOSFileRegionBytes(std::int32_t handle, std::int64_t offset, std::int64_t length);
// The one-byte locks at the offsets unlocked in as few OS calls as the
// locks between them allow (platform::UnlockFileRegions).
bool UnlockOSFileBytes(std::int32_t handle, const std::vector<std::int64_t>& offsets);
// The new position, or -1 on failure (a bad origin or a position before 0).
std::int64_t SeekOSFile(std::int32_t handle, int origin, std::int64_t distance);
// The file's size, the position unmoved; -1 on failure.
std::int64_t GetOSFileSize(std::int32_t handle);
// The size the handle's last status read found, when nothing was written or
// cut through it since (platform::GetKnownFileSize).
bool GetKnownOSFileSize(std::int32_t handle, std::int64_t& size);
// Bytes transferred, -1 on failure.
std::int32_t ReadOSFile(std::int32_t handle, void* buffer, std::int32_t count);
// Bytes read at offset, the handle's position unused and unmoved; -1 on failure.
std::int32_t ReadOSFileAt(std::int32_t handle, std::int64_t offset, void* buffer,
                          std::int32_t count);
std::int32_t WriteOSFile(std::int32_t handle, const void* buffer, std::int32_t count);
std::int32_t WriteOSFileAt(std::int32_t handle, std::int64_t offset, const void* buffer,
                           std::int32_t count);
// Cuts the file at the handle's position.
bool TruncateOSFile(std::int32_t handle);
bool FlushOSFile(std::int32_t handle);
// See platform::BeginMappedWrites / EndMappedWrites.
bool BeginOSMappedWrites(std::int32_t handle);
bool EndOSMappedWrites(std::int32_t handle);
// See platform::BeginMappedReads / ReadFileAtMapped.
bool BeginOSMappedReads(std::int32_t handle);
std::int32_t ReadOSFileAtMapped(std::int32_t handle, std::int64_t offset, void* buffer, std::int32_t count);
// The attribute bits, -1 when the name does not exist.
std::int32_t GetFileAttributesText(const std::string& name);
// Local DOS date (high 16 bits) and time (low 16 bits) of the last write; -1
// for a missing file or a folder.
std::int32_t FileAgeDOS(const std::string& name);
bool FileExistsOnDisk(const std::string& name);

// The calling thread's last OS error (Win32 numbering).
std::int32_t GetLastOSError();
// Maps an OS error to its engine code: 2, 3 -> 11010; 4 -> 11012; 5, 32, 65
// -> 11013; 6 -> 11014; 8 -> 11016; 15 -> 11023; 17 -> 11025; others 11047.
std::uint16_t OSErrorToEngineCode(std::int32_t osError);
// OSErrorToEngineCode (GetLastOSError ()).
std::uint16_t LastOSErrorToEngineCode();

}  // namespace korvax
