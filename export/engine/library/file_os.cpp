/*
 * Passes the file registry's disk calls to the platform layer and turns OS error numbers into
 * KORVAX_ codes. Most functions forward their arguments unchanged, and only the open mode, the
 * one-byte unlocks and the error map are worked out here. Handles come from OpenOSFile or
 * CreateOSFile and are what the other handle calls take until CloseOSFile. Failures come back as
 * the platform reports them; a caller that wants the cause asks LastOSErrorToEngineCode
 * afterwards.
 */
#include "engine/library/file_os.h"

#include "engine/errors/engine_error.h"
#include "platform/file.h"
#include "platform/last_error.h"

namespace korvax {

// The mode byte is read in two parts: the low two bits choose the access and the high four the
// sharing, while bits 2 and 3 are ignored. For 0x42 the access bits give 2, read-write, and the
// sharing bits give 4, shared; for 0x10 they give 0, read, and 1, exclusive. An access value of 3
// is served as read-write too.
std::int32_t OpenOSFile(const std::string& name, std::uint8_t mode, bool temporary) {
  platform::FileAccess access;
  switch (mode & 0x03) {
    case 0: access = platform::FileAccess::kRead; break;
    case 1: access = platform::FileAccess::kWrite; break;
    default: access = platform::FileAccess::kReadWrite; break;
  }
  // Only "share read and write" is served as sharing; the deny-read and
  // deny-write modes, which the engine never uses, are kept exclusive.
  const platform::FileShare share =
      ((mode & 0xF0) >> 4) == 4 ? platform::FileShare::kShared : platform::FileShare::kExclusive;
  return platform::OpenFile(name, access, share, temporary);
}

std::int32_t CreateOSFile(const std::string& name, bool temporary) {
  // The temporary attribute asks the platform to keep the file in memory
  // (Windows keeps such files in its cache); a create never deletes on close.
  return platform::CreateFileAlways(name, temporary);
}

bool CloseOSFile(std::int32_t handle) { return platform::CloseFile(handle); }
bool ReleaseOSFileShare(std::int32_t handle, bool watchIfRecent) {
  return platform::ReleaseShareLock(handle, watchIfRecent);
}
bool RetakeOSFileShare(std::int32_t handle) { return platform::RetakeShareLock(handle); }
bool DeleteOSFile(const std::string& name) { return platform::DeleteFile(name); }
bool RenameOSFile(const std::string& oldName, const std::string& newName) {
  return platform::MoveFile(oldName, newName);
}
bool LockOSFileRegion(std::int32_t handle, std::int64_t offset, std::int64_t length) {
  return platform::LockFileRegion(handle, offset, length);
}
bool UnlockOSFileRegion(std::int32_t handle, std::int64_t offset, std::int64_t length) {
  return platform::UnlockFileRegion(handle, offset, length);
}
bool UnlockOSFileRegionRun(std::int32_t handle, std::int64_t offset, std::int64_t length) {
  return platform::UnlockFileRegionRun(handle, offset, length);
}
bool LockOSFileRegionBytes(std::int32_t handle, std::int64_t offset, std::int64_t length) {
  return platform::LockFileRegionBytes(handle, offset, length);
}
bool UnlockOSFileBytes(std::int32_t handle, const std::vector<std::int64_t>& offsets) {
  // Each offset becomes a region of length 1, in the caller's order, so offsets 5, 6 and 9 give
  // {5,1}, {6,1} and {9,1}. Joining neighbours is left to the platform call.
  std::vector<platform::FileRegion> regions(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) regions[i] = {offsets[i], 1};
  return platform::UnlockFileRegions(handle, std::move(regions));
}
std::int64_t SeekOSFile(std::int32_t handle, int origin, std::int64_t distance) {
  return platform::SeekFile(handle, origin, distance);
}
// Reads from the handle's own position and moves it, so a seek and the read that relies on it must
// not be split by another user of the same handle. ReadOSFileAt has no such need.
std::int32_t ReadOSFile(std::int32_t handle, void* buffer, std::int32_t count) {
  return platform::ReadFile(handle, buffer, count);
}
std::int32_t ReadOSFileAt(std::int32_t handle, std::int64_t offset, void* buffer,
                          std::int32_t count) {
  return platform::ReadFileAt(handle, offset, buffer, count);
}
std::int32_t WriteOSFile(std::int32_t handle, const void* buffer, std::int32_t count) {
  return platform::WriteFile(handle, buffer, count);
}
std::int32_t WriteOSFileAt(std::int32_t handle, std::int64_t offset, const void* buffer,
                           std::int32_t count) {
  return platform::WriteFileAt(handle, offset, buffer, count);
}
std::int64_t GetOSFileSize(std::int32_t handle) { return platform::GetFileSize(handle); }
bool GetKnownOSFileSize(std::int32_t handle, std::int64_t& size) {
  return platform::GetKnownFileSize(handle, size);
}
// Takes no size: the position set by an earlier seek decides where the file ends.
bool TruncateOSFile(std::int32_t handle) { return platform::TruncateFile(handle); }
bool FlushOSFile(std::int32_t handle) { return platform::FlushFile(handle); }
bool BeginOSMappedWrites(std::int32_t handle) { return platform::BeginMappedWrites(handle); }
bool EndOSMappedWrites(std::int32_t handle) { return platform::EndMappedWrites(handle); }
bool BeginOSMappedReads(std::int32_t handle) { return platform::BeginMappedReads(handle); }
std::int32_t ReadOSFileAtMapped(std::int32_t handle, std::int64_t offset, void* buffer, std::int32_t count) {
  return platform::ReadFileAtMapped(handle, offset, buffer, count);
}
std::int32_t GetFileAttributesText(const std::string& name) {
  return platform::GetFileAttributes(name);
}
std::int32_t FileAgeDOS(const std::string& name) { return platform::FileAgeDOS(name); }
bool FileExistsOnDisk(const std::string& name) { return platform::FileExistsOnDisk(name); }

std::int32_t GetLastOSError() { return platform::GetLastOSError(); }

// The codes are positive; callers that return them as failures negate them. Errors 32 and 65 share
// a code with 5, so a file held by another opener reads as access denied. Any number not listed, 0
// included, gives KORVAX_OSUNKNOWN.
std::uint16_t OSErrorToEngineCode(std::int32_t osError) {
  switch (osError) {
    case 2:
    case 3:
      return KORVAX_OSENOENT;
    case 4:
      return KORVAX_OSEMFILE;
    case 5:
    case 32:
    case 65:
      return KORVAX_OSEACCES;
    case 6:
      return KORVAX_OSEBADF;
    case 8:
      return KORVAX_OSENOMEM;
    case 15:
      return KORVAX_OSENODEV;
    case 17:
      return KORVAX_OSENOTSAM;
    default:
      return KORVAX_OSUNKNOWN;
  }
}

// Call this straight after the failed call, because a later OS call on the thread may replace the
// error.
std::uint16_t LastOSErrorToEngineCode() { return OSErrorToEngineCode(GetLastOSError()); }

}  // namespace korvax
