// Win32 file semantics on Linux.
//
// Share modes are flock() locks taken right after open (LOCK_EX for an
// exclusive open, LOCK_SH for a shared one; flock locks belong to the open
// file description, so they also separate two opens in one process).  Once the
// lock is held the name is checked to still denote the opened inode.
// Byte-range locks are open-file-description locks (F_OFD_SETLK) on the
// handle's descriptor, with a table of the held ranges beside them: the kernel
// would let one description re-lock or coalesce its own ranges, the table
// refuses any overlap and makes unlock exact.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/last_error.h"
#include "platform/path.h"

namespace platform {
namespace {

constexpr std::int32_t kErrorNotLocked = 158;

// The held ranges of one handle by first byte to last byte; they never
// overlap, so the neighbours of a new range tell whether it would.
using LockedRanges = std::map<std::int64_t, std::int64_t>;

struct OpenFileEntry {
  int fd = -1;
  bool canWrite = false;    // the caller asked for write access
  bool fdWritable = false;  // the descriptor is O_RDWR
  bool deleteOnClose = false;
  std::string path;
  std::mutex mutex;  // serialises calls on this handle and guards locks
  LockedRanges locks;
};

std::mutex g_handlesMutex;
std::unordered_map<FileHandle, std::shared_ptr<OpenFileEntry>> g_handles;
FileHandle g_nextHandle = 1;

std::shared_ptr<OpenFileEntry> FindEntry(FileHandle handle) {
  std::lock_guard guard(g_handlesMutex);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) {
    SetLastOSError(kErrorInvalidHandle);
    return nullptr;
  }
  return it->second;
}

FileHandle Register(std::shared_ptr<OpenFileEntry> entry) {
  std::lock_guard guard(g_handlesMutex);
  while (g_handles.count(g_nextHandle) != 0 || g_nextHandle <= 0) {
    g_nextHandle = g_nextHandle <= 0 ? 1 : g_nextHandle + 1;
  }
  FileHandle handle = g_nextHandle++;
  g_handles.emplace(handle, std::move(entry));
  return handle;
}

std::string ParentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// errno of a call on path as the thread's last error; a missing folder on the
// path is "path not found", a missing last component "file not found".
void SetPathError(int err, const std::string& path, OSCall call = OSCall::kGeneric) {
  SetLastOSErrorFromErrno(err, call);
  if (err == ENOENT && !IsFolder(ParentFolder(path))) SetLastOSError(kErrorPathNotFound);
}

bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

void CloseKeepingError(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

enum class OpenResult { kOk, kFailed, kRetry };

// Takes the share lock on fd and checks that path still names the same file;
// locked, when given, receives the file's status read under the lock.
OpenResult TakeShareLock(int fd, const std::string& path, FileShare share,
                         struct stat* locked = nullptr) {
  int rc;
  do {
    rc = flock(fd, (share == FileShare::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    if (errno == EWOULDBLOCK)
      SetLastOSError(kErrorSharingViolation);
    else
      SetLastOSErrorFromErrno(errno);
    return OpenResult::kFailed;
  }
  struct stat byFd {}, byName {};
  if (fstat(fd, &byFd) != 0) {
    SetLastOSErrorFromErrno(errno);
    return OpenResult::kFailed;
  }
  if (stat(path.c_str(), &byName) != 0 || byFd.st_dev != byName.st_dev ||
      byFd.st_ino != byName.st_ino)
    return OpenResult::kRetry;  // deleted or replaced meanwhile
  if (locked) *locked = byFd;
  return OpenResult::kOk;
}

constexpr int kShareRetries = 8;

// Opens path with flags and the share lock.  readOnlyFallback: when O_RDWR is
// refused, open O_RDONLY instead.  Returns the descriptor or -1; locked, when
// given, receives the file's status read under the share lock.
int OpenLocked(const std::string& path, int flags, FileShare share, bool readOnlyFallback,
               bool& fdWritable, struct stat* locked = nullptr) {
  for (int attempt = 0; attempt < kShareRetries; ++attempt) {
    int openFlags = flags;
    int fd = open(path.c_str(), openFlags | O_CLOEXEC, 0666);
    if (fd == -1 && readOnlyFallback && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      openFlags = (flags & ~O_ACCMODE) | O_RDONLY;
      fd = open(path.c_str(), openFlags | O_CLOEXEC, 0666);
    }
    if (fd == -1) {
      SetPathError(errno, path, (flags & O_CREAT) ? OSCall::kCreate : OSCall::kGeneric);
      return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      SetLastOSErrorFromErrno(errno);
      close(fd);
      return -1;
    }
    if (S_ISDIR(st.st_mode)) {
      close(fd);
      SetLastOSError((flags & O_CREAT) ? kErrorAccessDenied : kErrorFileNotFound);
      return -1;
    }
    OpenResult r = TakeShareLock(fd, path, share, locked);
    if (r == OpenResult::kOk) {
      fdWritable = (openFlags & O_ACCMODE) == O_RDWR;
      posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      return fd;
    }
    close(fd);
    if (r == OpenResult::kFailed) return -1;
  }
  SetLastOSError(kErrorSharingViolation);
  return -1;
}

FileHandle RegisterOpen(int fd, const std::string& path, bool canWrite, bool fdWritable,
                        bool deleteOnClose) {
  auto entry = std::make_shared<OpenFileEntry>();
  entry->fd = fd;
  entry->canWrite = canWrite;
  entry->fdWritable = fdWritable;
  entry->deleteOnClose = deleteOnClose;
  entry->path = path;
  return Register(std::move(entry));
}

bool ValidRange(std::int64_t offset, std::int64_t length) {
  return offset >= 0 && length > 0 && offset <= INT64_MAX - (length - 1);
}

bool SetOfdLock(int fd, short type, std::int64_t offset, std::int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    if (errno == EAGAIN || errno == EACCES)
      SetLastOSError(kErrorLockViolation);
    else
      SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool FsyncFolder(const std::string& folder) {
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd == -1) return false;
  bool ok = fsync(dfd) == 0;
  close(dfd);
  return ok;
}

// Moves a file to another file system: copy next to the target under a fresh
// name, then link it onto the target (which fails if the target appeared).
bool CopyAcrossFileSystems(int srcFd, const struct stat& srcStat, const std::string& target) {
  if (!S_ISREG(srcStat.st_mode)) {
    SetLastOSError(kErrorNotSameDevice);
    return false;
  }
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int out = -1;
  for (int i = 0; i < 100 && out == -1; ++i) {
    temp = target + ".move-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    out = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out == -1 && errno != EEXIST) break;
  }
  if (out == -1) {
    SetPathError(errno, temp, OSCall::kCreate);
    return false;
  }
  bool ok = lseek(srcFd, 0, SEEK_SET) == 0;
  std::vector<char> buf(65536);
  while (ok) {
    ssize_t n = read(srcFd, buf.data(), buf.size());
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w == -1 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else done += w;
    }
  }
  if (ok) {
    struct timespec times[2] = {srcStat.st_atim, srcStat.st_mtim};
    ok = fchmod(out, srcStat.st_mode & 07777) == 0 && futimens(out, times) == 0 && fsync(out) == 0;
  }
  int err = errno;
  close(out);
  if (ok && link(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  unlink(temp.c_str());
  if (!ok) {
    SetPathError(err, target, OSCall::kRename);
    return false;
  }
  FsyncFolder(ParentFolder(target));
  return true;
}

// Resolves an engine name and reads the status of what it names; false with
// the last error set when either fails.
bool StatByName(std::string_view name, std::string& path, struct stat& st) {
  bool statusRead = false;
  if (!ResolveOsPath(name, path, st, statusRead)) return false;
  if (statusRead) return true;
  if (stat(path.c_str(), &st) != 0) {
    SetPathError(errno, path);
    return false;
  }
  return true;
}

// StatByName for a name that must be a file: a folder counts as not found.
bool StatFileByName(std::string_view name, std::string& path, struct stat& st) {
  if (!StatByName(name, path, st)) return false;
  if (S_ISDIR(st.st_mode)) {
    SetLastOSError(kErrorFileNotFound);
    return false;
  }
  return true;
}

}  // namespace

FileHandle OpenFile(std::string_view name, FileAccess access, FileShare share,
                    bool deleteOnClose) {
  std::string path;
  struct stat st {};
  if (!StatFileByName(name, path, st)) return -1;
  const bool wantWrite = access != FileAccess::kRead;
  // Root could write anyway; the missing write bits are what Windows calls
  // the read-only attribute.
  if ((wantWrite || deleteOnClose) && IsReadOnlyMode(st.st_mode)) {
    SetLastOSError(kErrorAccessDenied);
    return -1;
  }
  bool fdWritable = false;
  int fd = OpenLocked(path, O_RDWR, share, !wantWrite, fdWritable);
  if (fd == -1) return -1;
  return RegisterOpen(fd, path, wantWrite, fdWritable, deleteOnClose);
}

FileHandle CreateFileAlways(std::string_view name) {
  std::string path;
  if (!ResolveOsPath(name, path)) return -1;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) {
      SetLastOSError(kErrorAccessDenied);
      return -1;
    }
  }
  bool fdWritable = false;
  // No O_TRUNC: the contents go only once the exclusive hold is ours.
  struct stat opened {};
  int fd = OpenLocked(path, O_RDWR | O_CREAT, FileShare::kExclusive, false, fdWritable, &opened);
  if (fd == -1) return -1;
  // Truncating a file that is empty already is not only useless: ext4 takes
  // any truncation to zero as a file being rewritten and writes its blocks
  // out at close, so a short-lived file would cost a disk write (and a
  // discard once it is deleted).
  if (opened.st_size != 0 && ftruncate(fd, 0) != 0) {
    SetLastOSErrorFromErrno(errno);
    close(fd);
    return -1;
  }
  return RegisterOpen(fd, path, true, fdWritable, false);
}

FileHandle CreateNewFile(std::string_view name, bool deleteOnClose) {
  std::string path;
  if (!ResolveOsPath(name, path)) return -1;  // an existing case variant is reused
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd == -1) {
    SetPathError(errno, path, OSCall::kCreate);
    return -1;
  }
  if (TakeShareLock(fd, path, FileShare::kExclusive) != OpenResult::kOk) {
    if (GetLastOSError() == 0) SetLastOSError(kErrorSharingViolation);
    close(fd);
    return -1;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return RegisterOpen(fd, path, true, true, deleteOnClose);
}

bool CloseFile(FileHandle handle) {
  std::shared_ptr<OpenFileEntry> entry;
  {
    std::lock_guard guard(g_handlesMutex);
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) {
      SetLastOSError(kErrorInvalidHandle);
      return false;
    }
    entry = std::move(it->second);
    g_handles.erase(it);
  }
  std::lock_guard guard(entry->mutex);
  // Unlink while the exclusive hold still keeps others off the name.
  if (entry->deleteOnClose) unlink(entry->path.c_str());
  entry->locks.clear();  // the last close of the description drops its locks
  bool ok = close(entry->fd) == 0;
  if (!ok) SetLastOSErrorFromErrno(errno);
  entry->fd = -1;
  return ok;
}

bool DeleteFile(std::string_view name) {
  std::string path;
  if (!ResolveOsPath(name, path)) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    SetPathError(errno, path);
    return false;
  }
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode))) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  bool fdWritable = false;
  int fd = OpenLocked(path, O_RDONLY, FileShare::kExclusive, false, fdWritable);
  if (fd == -1) return false;
  bool ok = unlink(path.c_str()) == 0;
  if (!ok) SetPathError(errno, path);
  CloseKeepingError(fd);
  return ok;
}

bool MoveFile(std::string_view oldName, std::string_view newName) {
  std::string oldPath, newResolved, newPath;
  if (!ResolveOsPath(oldName, oldPath)) return false;
  if (!ResolveOsPath(newName, newResolved) || !ResolveOsPathKeepingName(newName, newPath))
    return false;
  struct stat src {};
  if (lstat(oldPath.c_str(), &src) != 0) {
    SetPathError(errno, oldPath);
    return false;
  }
  struct stat dst {};
  if (lstat(newResolved.c_str(), &dst) == 0 &&
      (dst.st_dev != src.st_dev || dst.st_ino != src.st_ino)) {
    SetLastOSError(kErrorAlreadyExists);
    return false;
  }
  if (newPath == oldPath) return true;
  // The exclusive hold refuses the move while the file is open anywhere.
  int fd = -1;
  if (S_ISREG(src.st_mode)) {
    bool fdWritable = false;
    fd = OpenLocked(oldPath, O_RDONLY, FileShare::kExclusive, false, fdWritable);
    if (fd == -1) return false;
  }
  bool ok = renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0;
  if (!ok && errno == EINVAL) {
    // File system without RENAME_NOREPLACE: link fails atomically on a taken name.
    ok = link(oldPath.c_str(), newPath.c_str()) == 0;
    if (ok) unlink(oldPath.c_str());
  }
  if (!ok && errno == EXDEV && fd != -1) {
    ok = CopyAcrossFileSystems(fd, src, newPath);
    if (ok) unlink(oldPath.c_str());
    if (fd != -1) CloseKeepingError(fd);
    return ok;
  }
  if (!ok) SetPathError(errno, newPath, OSCall::kRename);
  if (fd != -1) CloseKeepingError(fd);
  return ok;
}

std::int64_t SeekFile(FileHandle handle, int origin, std::int64_t distance) {
  auto entry = FindEntry(handle);
  if (!entry) return -1;
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default:
      SetLastOSError(kErrorInvalidParameter);
      return -1;
  }
  std::lock_guard guard(entry->mutex);
  off_t pos = lseek(entry->fd, static_cast<off_t>(distance), whence);
  if (pos == -1) {
    if (errno == EINVAL)
      SetLastOSError(kErrorNegativeSeek);
    else
      SetLastOSErrorFromErrno(errno);
    return -1;
  }
  return static_cast<std::int64_t>(pos);
}

std::int64_t GetFileSize(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return -1;
  std::lock_guard guard(entry->mutex);
  struct stat st {};
  if (fstat(entry->fd, &st) != 0) {
    SetLastOSErrorFromErrno(errno);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

namespace {

// Reads until count bytes are in or the file ends: at offset when one is
// given (the position is left as it is), otherwise at the position.
std::int32_t ReadUpTo(FileHandle handle, const std::int64_t* offset, void* buffer, std::int32_t count) {
  auto entry = FindEntry(handle);
  if (!entry) return -1;
  if (count < 0 || (count > 0 && !buffer)) {
    SetLastOSError(kErrorInvalidParameter);
    return -1;
  }
  if (offset && *offset < 0) {
    SetLastOSError(kErrorNegativeSeek);
    return -1;
  }
  std::lock_guard guard(entry->mutex);
  std::int32_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    const auto want = static_cast<std::size_t>(count - done);
    const ssize_t n = offset ? pread(entry->fd, out + done, want, static_cast<off_t>(*offset + done))
                             : read(entry->fd, out + done, want);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) {
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

}  // namespace

std::int32_t ReadFile(FileHandle handle, void* buffer, std::int32_t count) {
  return ReadUpTo(handle, nullptr, buffer, count);
}

std::int32_t ReadFileAt(FileHandle handle, std::int64_t offset, void* buffer, std::int32_t count) {
  return ReadUpTo(handle, &offset, buffer, count);
}

std::int32_t WriteFile(FileHandle handle, const void* buffer, std::int32_t count) {
  auto entry = FindEntry(handle);
  if (!entry) return -1;
  if (!entry->canWrite) {
    SetLastOSError(kErrorAccessDenied);
    return -1;
  }
  if (count < 0 || (count > 0 && !buffer)) {
    SetLastOSError(kErrorInvalidParameter);
    return -1;
  }
  std::lock_guard guard(entry->mutex);
  std::int32_t done = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = write(entry->fd, in + done, static_cast<std::size_t>(count - done));
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastOSErrorFromErrno(n == 0 ? ENOSPC : errno);
      return -1;
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

bool TruncateFile(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  if (!entry->canWrite) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  std::lock_guard guard(entry->mutex);
  off_t pos = lseek(entry->fd, 0, SEEK_CUR);
  if (pos == -1 || ftruncate(entry->fd, pos) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool FlushFile(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (fsync(entry->fd) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool LockFileRegion(FileHandle handle, std::int64_t offset, std::int64_t length) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  if (!ValidRange(offset, length)) {
    SetLastOSError(kErrorInvalidParameter);
    return false;
  }
  const std::int64_t last = offset + (length - 1);
  std::lock_guard guard(entry->mutex);
  auto next = entry->locks.lower_bound(offset);
  const bool overlaps = (next != entry->locks.end() && next->first <= last) ||
                        (next != entry->locks.begin() && std::prev(next)->second >= offset);
  if (overlaps) {
    SetLastOSError(kErrorLockViolation);
    return false;
  }
  // A read-only descriptor cannot hold a write lock; a read lock still keeps
  // other processes' write locks off the range.
  if (!SetOfdLock(entry->fd, entry->fdWritable ? F_WRLCK : F_RDLCK, offset, length)) return false;
  entry->locks.emplace_hint(next, offset, last);
  return true;
}

bool LockFileRegionBytes(FileHandle handle, std::int64_t offset, std::int64_t length) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  if (!ValidRange(offset, length)) {
    SetLastOSError(kErrorInvalidParameter);
    return false;
  }
  const std::int64_t last = offset + (length - 1);
  std::lock_guard guard(entry->mutex);
  auto next = entry->locks.lower_bound(offset);
  const bool overlaps = (next != entry->locks.end() && next->first <= last) ||
                        (next != entry->locks.begin() && std::prev(next)->second >= offset);
  if (overlaps) {
    SetLastOSError(kErrorLockViolation);
    return false;
  }
  if (!SetOfdLock(entry->fd, entry->fdWritable ? F_WRLCK : F_RDLCK, offset, length)) return false;
  for (std::int64_t at = last; at >= offset; --at) next = entry->locks.emplace_hint(next, at, at);
  return true;
}

bool UnlockFileRegion(FileHandle handle, std::int64_t offset, std::int64_t length) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  const auto it = entry->locks.find(offset);
  if (it != entry->locks.end() && length > 0 && it->second == offset + (length - 1)) {
    if (!SetOfdLock(entry->fd, F_UNLCK, offset, length)) return false;
    entry->locks.erase(it);
    return true;
  }
  SetLastOSError(kErrorNotLocked);
  return false;
}

bool UnlockFileRegionRun(FileHandle handle, std::int64_t offset, std::int64_t length) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (ValidRange(offset, length)) {
    const std::int64_t last = offset + (length - 1);
    const auto first = entry->locks.find(offset);
    auto end = first;
    std::int64_t covered = offset - 1;  // the last byte the ranges so far cover
    while (end != entry->locks.end() && end->first == covered + 1 && end->second <= last) {
      covered = end->second;
      ++end;
    }
    if (covered == last) {
      // The kernel holds touching ranges of one description as one: one release.
      if (!SetOfdLock(entry->fd, F_UNLCK, offset, length)) return false;
      entry->locks.erase(first, end);
      return true;
    }
  }
  SetLastOSError(kErrorNotLocked);
  return false;
}

std::int32_t GetFileAttributes(std::string_view name) {
  std::string path;
  struct stat st {};
  if (!StatByName(name, path, st)) return -1;
  if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
  return IsReadOnlyMode(st.st_mode) ? kFileAttributeReadOnly : kFileAttributeNormal;
}

std::int32_t FileAgeDOS(std::string_view name) {
  std::string path;
  struct stat st {};
  if (!StatFileByName(name, path, st)) return -1;
  struct tm local {};
  time_t t = st.st_mtime;
  if (!localtime_r(&t, &local) || local.tm_year < 80 || local.tm_year > 207) return -1;
  const std::uint32_t date = (static_cast<std::uint32_t>(local.tm_year - 80) << 9) |
                             (static_cast<std::uint32_t>(local.tm_mon + 1) << 5) |
                             static_cast<std::uint32_t>(local.tm_mday);
  const std::uint32_t time = (static_cast<std::uint32_t>(local.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(local.tm_min) << 5) |
                             static_cast<std::uint32_t>(local.tm_sec / 2);
  return static_cast<std::int32_t>((date << 16) | time);
}

bool FileExistsOnDisk(std::string_view name) { return FileAgeDOS(name) != -1; }

}  // namespace platform
