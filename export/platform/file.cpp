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
//
// Temporary files are MemoryFile objects registered under the folded form of
// their absolute name; handles to them are ordinary entries with the memory
// member set, whose position the entry keeps.  Share modes and range locks
// are checked among the process's own handles, the only ones that reach
// them.  Lock order: an entry's mutex, then g_memoryMutex, then a memory
// file's mutex; g_handlesMutex is only ever taken alone or last.
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/path.h"

namespace platform {
namespace {

constexpr std::int32_t kErrorNotLocked = 158;

// A held range by its first byte: its last byte, the handle holding it, and
// whether it stands for one-byte locks of each of its bytes (taken in one
// step, unlocked byte by byte or in runs of any part of them).  Ranges never
// overlap, so the neighbours of a new range tell whether it would.
struct LockedRange {
  std::int64_t last;
  FileHandle owner;
  bool bytes;
};
using LockedRanges = std::map<std::int64_t, LockedRange>;

// Contents past this size leave the process's memory for an unnamed file.
constexpr std::int64_t kMemoryFileSpillBytes = std::int64_t{64} << 20;

struct MemoryFile {
  std::mutex mutex;  // guards everything below
  std::string path;  // the OS path it was created under (its folder exists)
  std::vector<char> data;  // the contents while spillFd is -1
  int spillFd = -1;        // an unnamed file of the folder holding them
  std::int64_t size = 0;
  time_t modified = 0;
  int opens = 0;
  bool exclusive = false;  // the one open handle is exclusive
  LockedRanges locks;  // the ranges of all handles

  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    if (spillFd != -1) close(spillFd);
  }
};

// A watch of a parked file's changes (see ReleaseShareLock): the number of
// the watch and the queue it belongs to.
struct ParkWatch {
  int wd = -1;
  std::uint64_t generation = 0;
  std::uint64_t seen = 0;  // the watch's count of changes when last looked at
  bool Held() const { return wd >= 0; }
};

struct OpenFileEntry {
  int fd = -1;
  bool canWrite = false;    // the caller asked for write access
  bool fdWritable = false;  // the descriptor is O_RDWR
  bool deleteOnClose = false;
  std::string path;  // a temporary file's key
  std::mutex mutex;  // serialises calls on this handle and guards locks
  LockedRanges locks;
  FileHandle handle = 0;
  std::shared_ptr<MemoryFile> memory;  // set for a temporary file
  // The handle's position, kept here for disk files too: reads and writes
  // go to it with pread and pwrite, and a seek is no system call (except
  // from the end, which needs the size).  The descriptor's own offset is
  // never used.
  std::int64_t position = 0;
  // A shared open of a disk file found under its name as spelled: the only
  // kind whose share lock may be given up while the handle stays open.
  bool mayPark = false;
  bool shareReleased = false;
  struct stat parked {};  // the identity recorded when it was given up
  // The process that gave it up: a child made by fork shares the open file
  // (and its range locks) with its parent, so it never takes it back.
  pid_t parkedBy = 0;
  // The file's status as last read through this handle (under the share
  // lock at the open, by a size query, by the retake of the share lock),
  // while nothing written or cut through the handle can have changed it
  // since: what a park records without reading it again.  A change made by
  // anyone else meanwhile leaves it older than the file, which only makes
  // the retake refuse the file.
  struct stat known {};
  bool knownCurrent = false;
  // The watch that sees every change of a file parked soon after its last
  // change (see ReleaseShareLock), if any; kept while the handle is open.
  ParkWatch watch;
  // Set by a retake that found the file unchanged by its name and its
  // watch: the watch has counted every change since it last started, and
  // the file matched known (read by that retake, or later under the share
  // lock) whenever the watch had counted none.  Cleared by the next park
  // and by a status read after a write or cut through the handle.
  bool watchCoversKnown = false;
  // A shared writable mapping of the file's first viewLength bytes (see
  // BeginMappedWrites), kept while the handle is open so that its pages
  // fault once; viewLimit is the end of the bytes positional writes copy
  // into it, -1 outside mapped writes; viewLast the last byte copied since
  // the begin, -1 when none.  viewFileSystem: 1 when the file system takes
  // mapped writes, 0 when not, -1 not yet looked at.  The mapped reads (see
  // BeginMappedReads) go through a read-only mapping of their own, readView
  // of readViewLength bytes: a page a read faults into a writable one is
  // mapped read-only, and a later write to it faults again, where a page
  // that a write faults in first takes its writes (its whole folio's) with
  // that one fault.  readLimit is the end of the bytes ReadFileAtMapped
  // copies out of it, -1 when none.
  void* view = nullptr;
  std::size_t viewLength = 0;
  std::int64_t viewLimit = -1;
  std::int64_t viewLast = -1;
  void* readView = nullptr;
  std::size_t readViewLength = 0;
  std::int64_t readLimit = -1;
  int viewFileSystem = -1;
  OpenFileEntry() = default;
  OpenFileEntry(const OpenFileEntry&) = delete;
  OpenFileEntry& operator=(const OpenFileEntry&) = delete;
  ~OpenFileEntry() { DropView(); }
  void DropView() noexcept {
    if (view) munmap(view, viewLength);
    view = nullptr;
    viewLength = 0;
    viewLimit = -1;
    viewLast = -1;
    if (readView) munmap(readView, readViewLength);
    readView = nullptr;
    readViewLength = 0;
    readLimit = -1;
  }
};

// This process's id, read from the system once: a park and its retake ask
// for it on every statement.  A child made by fork reads its own anew (the
// handler runs in the child before fork returns there).
std::atomic<pid_t> g_processId{0};

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

pid_t ProcessId() {
  pid_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered = [] { return pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0; }();
  pid = getpid();
  // Without the handler a child could take its parent's id for its own.
  if (registered) g_processId.store(pid, std::memory_order_relaxed);
  return pid;
}

std::mutex g_handlesMutex;
std::unordered_map<FileHandle, std::shared_ptr<OpenFileEntry>> g_handles;
FileHandle g_nextHandle = 1;
// Moves on (under g_handlesMutex) with every close: a thread's remembered
// entries serve while it stays where it was when they were looked up.
std::atomic<std::uint64_t> g_handleCloses{0};

// The entries of the handles a thread used last: a statement's reads, writes,
// seeks and locks go to a few handles, and the table's lock for each call cost
// more than the call's own work on a file in memory.  Handle numbers are not
// given out again only once closed, and a close empties every thread's memory
// of entries, so an entry remembered is that of an open handle (or of one
// another thread closes while this call runs, as the table's entry could be).
struct RememberedEntries {
  static constexpr int kCount = 4;
  std::uint64_t closes = 0;
  FileHandle handles[kCount] = {};
  std::shared_ptr<OpenFileEntry> entries[kCount];
  int next = 0;

  ~RememberedEntries();
  void Forget(std::uint64_t now) {
    for (int i = 0; i < kCount; ++i) {
      handles[i] = 0;
      entries[i].reset();
    }
    closes = now;
  }
};
thread_local RememberedEntries t_rememberedEntries;
// Set as the thread's entries go at its end: what it looks up after that (a
// file closed by a static object's end) goes to the table alone.
thread_local bool t_rememberedEntriesGone = false;

RememberedEntries::~RememberedEntries() { t_rememberedEntriesGone = true; }

// Forgets the calling thread's remembered entries.
void ForgetRememberedEntries() {
  if (!t_rememberedEntriesGone) t_rememberedEntries.Forget(g_handleCloses.load(std::memory_order_acquire));
}

// The handle's entry in the table, or null with the error set.
std::shared_ptr<OpenFileEntry> LookUpEntry(FileHandle handle) {
  std::lock_guard guard(g_handlesMutex);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) {
    SetLastOSError(kErrorInvalidHandle);
    return nullptr;
  }
  return it->second;
}

std::shared_ptr<OpenFileEntry> FindEntry(FileHandle handle) {
  if (t_rememberedEntriesGone) return LookUpEntry(handle);
  RememberedEntries& known = t_rememberedEntries;
  const std::uint64_t closes = g_handleCloses.load(std::memory_order_acquire);
  if (known.closes == closes) {
    for (int i = 0; i < RememberedEntries::kCount; ++i)
      if (known.handles[i] == handle && handle > 0) return known.entries[i];
  } else {
    known.Forget(closes);
  }
  std::shared_ptr<OpenFileEntry> entry = LookUpEntry(handle);
  if (!entry) return nullptr;
  known.handles[known.next] = handle;
  known.entries[known.next] = entry;
  known.next = (known.next + 1) % RememberedEntries::kCount;
  return entry;
}

FileHandle Register(std::shared_ptr<OpenFileEntry> entry) {
  std::lock_guard guard(g_handlesMutex);
  while (g_handles.count(g_nextHandle) != 0 || g_nextHandle <= 0) {
    g_nextHandle = g_nextHandle <= 0 ? 1 : g_nextHandle + 1;
  }
  FileHandle handle = g_nextHandle++;
  entry->handle = handle;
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
// Takes the share lock on fd without waiting; false with the last error set
// (32 when another open holds a conflicting one).
bool LockShare(int fd, FileShare share) {
  int rc;
  do {
    rc = flock(fd, (share == FileShare::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    if (errno == EWOULDBLOCK)
      SetLastOSError(kErrorSharingViolation);
    else
      SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

OpenResult TakeShareLock(int fd, const std::string& path, FileShare share,
                         struct stat* locked = nullptr) {
  if (!LockShare(fd, share)) return OpenResult::kFailed;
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
    // The status read under the share lock also tells a folder (which only
    // a read-only open can have opened).
    struct stat st {};
    OpenResult r = TakeShareLock(fd, path, share, &st);
    if (r == OpenResult::kOk && S_ISDIR(st.st_mode)) {
      close(fd);
      SetLastOSError((flags & O_CREAT) ? kErrorAccessDenied : kErrorFileNotFound);
      return -1;
    }
    if (r == OpenResult::kOk) {
      if (locked) *locked = st;
      fdWritable = (openFlags & O_ACCMODE) == O_RDWR;
      return fd;
    }
    close(fd);
    if (r == OpenResult::kFailed) return -1;
  }
  SetLastOSError(kErrorSharingViolation);
  return -1;
}

FileHandle RegisterOpen(int fd, const std::string& path, bool canWrite, bool fdWritable,
                        bool deleteOnClose, bool mayPark = false, const struct stat* known = nullptr) {
  auto entry = std::make_shared<OpenFileEntry>();
  entry->fd = fd;
  entry->mayPark = mayPark;
  if (known) {
    entry->known = *known;
    entry->knownCurrent = true;
  }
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
bool StatByName(std::string_view name, std::string& path, struct stat& st,
                bool* asSpelled = nullptr) {
  bool statusRead = false, missing = false;
  if (asSpelled) *asSpelled = false;
  if (!ResolveOsPath(name, path, st, statusRead, &missing)) return false;
  if (asSpelled) *asSpelled = statusRead;
  if (statusRead) return true;
  if (missing) {
    SetLastOSError(kErrorFileNotFound);
    return false;
  }
  if (stat(path.c_str(), &st) != 0) {
    SetPathError(errno, path);
    return false;
  }
  return true;
}

// StatByName for a name that must be a file: a folder counts as not found.
bool StatFileByName(std::string_view name, std::string& path, struct stat& st,
                    bool* asSpelled = nullptr) {
  if (!StatByName(name, path, st, asSpelled)) return false;
  if (S_ISDIR(st.st_mode)) {
    SetLastOSError(kErrorFileNotFound);
    return false;
  }
  return true;
}


// ---- Temporary files held in memory ---------------------------------------------

std::mutex g_memoryMutex;
std::unordered_map<std::string, std::shared_ptr<MemoryFile>> g_memoryFiles;
// The number of registered temporary files: while it is 0 no name needs a look.
std::atomic<std::size_t> g_memoryFileCount{0};

// The key of a temporary file's name (its absolute UTF-8 path, case-folded)
// and that path as spelled; false for a name no temporary file can have (not
// absolute, a "." or ".." component, a folder name, UNC, foreign bytes).
bool MemoryName(std::string_view name, std::string& key, std::string& path) {
  const auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (name.size() < 2 || !isSep(name[0]) || isSep(name[1]) || isSep(name.back())) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  std::string utf8;
  // Printable ASCII, in a code page that keeps ASCII, is its own UTF-8.
  const int codePage = ProcessCodePage();
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) &&
      CodePageKeepsAscii(codePage))
    utf8.assign(name);
  else if (!TryCodePageToUtf8(name, codePage, utf8))
    return false;
  path.clear();
  std::size_t start = 1;
  for (std::size_t i = 1; i <= utf8.size(); ++i) {
    if (i < utf8.size() && !isSep(utf8[i])) continue;
    std::string_view part(utf8.data() + start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    path += '/';
    path += part;
  }
  // Win32 drops trailing blanks and dots of the last component.
  const std::size_t lastStart = path.find_last_of('/') + 1;
  while (path.size() > lastStart && (path.back() == ' ' || path.back() == '.')) path.pop_back();
  if (path.size() == lastStart) return false;
  key = FoldFileNameCase(path);
  return true;
}

// Takes a name's key when temporary files may be involved: wanted is true for
// a create of one, otherwise only registered files matter.
bool MemoryNameFor(std::string_view name, bool wanted, std::string& key, std::string& path) {
  if (!wanted && g_memoryFileCount.load(std::memory_order_acquire) == 0) return false;
  return MemoryName(name, key, path);
}

// Under g_memoryMutex.
std::shared_ptr<MemoryFile> FindMemoryFile(const std::string& key) {
  const auto it = g_memoryFiles.find(key);
  return it == g_memoryFiles.end() ? nullptr : it->second;
}

// Under g_memoryMutex.
void ForgetMemoryFile(const std::string& key, const MemoryFile* file) {
  const auto it = g_memoryFiles.find(key);
  if (it == g_memoryFiles.end() || it->second.get() != file) return;
  g_memoryFiles.erase(it);
  g_memoryFileCount.fetch_sub(1, std::memory_order_release);
}

// Under g_memoryMutex.
std::shared_ptr<MemoryFile> AddMemoryFile(const std::string& key, const std::string& path) {
  auto file = std::make_shared<MemoryFile>();
  file->path = path;
  file->modified = time(nullptr);
  g_memoryFiles.emplace(key, file);
  g_memoryFileCount.fetch_add(1, std::memory_order_release);
  return file;
}

// A handle on file, or -1 (32) when the share modes conflict.  Under
// g_memoryMutex.
FileHandle OpenMemoryHandle(const std::shared_ptr<MemoryFile>& file, const std::string& key, bool exclusive,
                            bool canWrite, bool deleteOnClose) {
  {
    std::lock_guard guard(file->mutex);
    if (file->opens > 0 && (exclusive || file->exclusive)) {
      SetLastOSError(kErrorSharingViolation);
      return -1;
    }
    ++file->opens;
    file->exclusive = exclusive;
  }
  auto entry = std::make_shared<OpenFileEntry>();
  entry->canWrite = canWrite;
  entry->fdWritable = true;
  entry->deleteOnClose = deleteOnClose;
  entry->path = key;
  entry->memory = file;
  return Register(std::move(entry));
}

// Empties file.  Under its mutex.
bool ClearMemoryFile(MemoryFile& file) {
  if (file.spillFd != -1 && ftruncate(file.spillFd, 0) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  file.data.clear();
  file.size = 0;
  file.modified = time(nullptr);
  return true;
}

bool WriteAllAt(int fd, const char* bytes, std::int64_t count, std::int64_t offset) {
  for (std::int64_t done = 0; done < count;) {
    const ssize_t n = pwrite(fd, bytes + done, static_cast<std::size_t>(count - done),
                             static_cast<off_t>(offset + done));
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastOSErrorFromErrno(n == 0 ? ENOSPC : errno);
      return false;
    }
    done += n;
  }
  return true;
}

// Moves the contents into an unnamed file of the file's folder; where the
// folder takes none they stay in memory.  Under the file's mutex.
void SpillMemoryFile(MemoryFile& file) {
  const int fd = open(ParentFolder(file.path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd == -1) return;
  if (!WriteAllAt(fd, file.data.data(), file.size, 0)) {
    close(fd);
    return;
  }
  file.spillFd = fd;
  std::vector<char>().swap(file.data);
}

// Writes count bytes at offset, growing the file (a gap reads zeros).  Under
// the file's mutex.
bool WriteMemoryFile(MemoryFile& file, std::int64_t offset, const char* bytes, std::int32_t count) {
  if (count == 0) return true;  // as on disk: no write at all, so no gap either
  const std::int64_t end = offset + count;
  if (file.spillFd == -1 && end > kMemoryFileSpillBytes) SpillMemoryFile(file);
  if (file.spillFd != -1) {
    if (!WriteAllAt(file.spillFd, bytes, count, offset)) return false;
  } else {
    const auto size = static_cast<std::int64_t>(file.data.size());
    if (end > size) {
      // The bytes past the end are appended as they come, not cleared
      // first; only a gap before them reads as zeros.
      try {
        if (end > static_cast<std::int64_t>(file.data.capacity()))
          file.data.reserve(std::max<std::size_t>(static_cast<std::size_t>(end), file.data.capacity() * 2));
        if (offset > size) file.data.resize(static_cast<std::size_t>(offset));
        const std::int64_t inside = std::max<std::int64_t>(size - offset, 0);
        if (inside > 0) std::memcpy(file.data.data() + offset, bytes, static_cast<std::size_t>(inside));
        file.data.insert(file.data.end(), bytes + inside, bytes + count);
      } catch (const std::bad_alloc&) {
        SetLastOSError(kErrorNotEnoughMemory);
        return false;
      }
    } else {
      std::memcpy(file.data.data() + offset, bytes, static_cast<std::size_t>(count));
    }
  }
  file.size = std::max(file.size, end);
  file.modified = time(nullptr);
  return true;
}

// Up to count bytes from fd, at *offset or (offset null) at its position,
// until the end of the file: the count read, or -1 with the error set.
std::int32_t ReadDescriptor(int fd, const std::int64_t* offset, char* out, std::int32_t count) {
  std::int32_t done = 0;
  while (done < count) {
    const auto want = static_cast<std::size_t>(count - done);
    const ssize_t n =
        offset ? pread(fd, out + done, want, static_cast<off_t>(*offset + done)) : read(fd, out + done, want);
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

// Up to count bytes at offset; the count read or -1.  Under the file's mutex.
std::int32_t ReadMemoryFile(MemoryFile& file, std::int64_t offset, char* out, std::int32_t count) {
  if (offset >= file.size) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, file.size - offset));
  if (file.spillFd == -1) {
    std::memcpy(out, file.data.data() + offset, static_cast<std::size_t>(n));
    return n;
  }
  return ReadDescriptor(file.spillFd, &offset, out, n);
}

// Cuts or extends the file to size.  Under the file's mutex.
bool ResizeMemoryFile(MemoryFile& file, std::int64_t size) {
  if (file.spillFd == -1 && size > kMemoryFileSpillBytes) SpillMemoryFile(file);
  if (file.spillFd != -1) {
    if (ftruncate(file.spillFd, static_cast<off_t>(size)) != 0) {
      SetLastOSErrorFromErrno(errno);
      return false;
    }
  } else {
    try {
      file.data.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      SetLastOSError(kErrorNotEnoughMemory);
      return false;
    }
  }
  file.size = size;
  file.modified = time(nullptr);
  return true;
}

// Writes a temporary file out as a new disk file at path; 183 when the name
// is taken.  Under the file's mutex.
bool WriteOutMemoryFile(MemoryFile& file, const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd == -1) {
    if (errno == EEXIST)
      SetLastOSError(kErrorAlreadyExists);
    else
      SetPathError(errno, path, OSCall::kRename);
    return false;
  }
  bool ok = true;
  std::vector<char> buffer(file.spillFd == -1 ? 0 : 65536);
  for (std::int64_t done = 0; ok && done < file.size;) {
    const char* bytes = file.data.data() + done;
    std::int64_t n = file.size - done;
    if (file.spillFd != -1) {
      n = ReadMemoryFile(file, done, buffer.data(),
                         static_cast<std::int32_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(buffer.size()))));
      bytes = buffer.data();
      if (n <= 0) {
        if (n == 0) SetLastOSError(kErrorHandleEof);
        ok = false;
        break;
      }
    }
    ok = WriteAllAt(fd, bytes, n, done);
    done += n;
  }
  if (ok) {
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = file.modified;
    futimens(fd, times);
  }
  const int err = errno;
  close(fd);
  if (!ok) {
    unlink(path.c_str());
    errno = err;
  }
  return ok;
}

// The local DOS date and time of t, or -1 where it cannot be expressed.
std::int32_t DosDateTime(time_t t) {
  struct tm local {};
  if (!localtime_r(&t, &local) || local.tm_year < 80 || local.tm_year > 207) return -1;
  const std::uint32_t date = (static_cast<std::uint32_t>(local.tm_year - 80) << 9) |
                             (static_cast<std::uint32_t>(local.tm_mon + 1) << 5) |
                             static_cast<std::uint32_t>(local.tm_mday);
  const std::uint32_t time = (static_cast<std::uint32_t>(local.tm_hour) << 11) |
                             (static_cast<std::uint32_t>(local.tm_min) << 5) |
                             static_cast<std::uint32_t>(local.tm_sec / 2);
  return static_cast<std::int32_t>((date << 16) | time);
}

}  // namespace

FileHandle OpenFile(std::string_view name, FileAccess access, FileShare share,
                    bool deleteOnClose) {
  std::string path;
  if (std::string key; MemoryNameFor(name, false, key, path)) {
    std::lock_guard guard(g_memoryMutex);
    if (auto file = FindMemoryFile(key))
      return OpenMemoryHandle(file, key, share == FileShare::kExclusive, access != FileAccess::kRead,
                              deleteOnClose);
  }
  struct stat st {};
  bool asSpelled = false;
  if (!StatFileByName(name, path, st, &asSpelled)) return -1;
  const bool wantWrite = access != FileAccess::kRead;
  // Root could write anyway; the missing write bits are what Windows calls
  // the read-only attribute.
  if ((wantWrite || deleteOnClose) && IsReadOnlyMode(st.st_mode)) {
    SetLastOSError(kErrorAccessDenied);
    return -1;
  }
  bool fdWritable = false;
  struct stat locked {};
  int fd = OpenLocked(path, O_RDWR, share, !wantWrite, fdWritable, &locked);
  if (fd == -1) return -1;
  return RegisterOpen(fd, path, wantWrite, fdWritable, deleteOnClose,
                      asSpelled && share == FileShare::kShared && !deleteOnClose, &locked);
}

namespace {

// A change made later than this after the file's last change could carry
// the same change time (the clock the file system stamps with moves in
// ticks), so a file changed that recently is not parked.  A change time
// of whole seconds may come from a file system that keeps no more: then
// the file must have been left alone for longer than two of them.
constexpr std::int64_t kParkQuietNanoseconds = 100'000'000;
constexpr std::int64_t kParkQuietWholeSecondsNanoseconds = 2'100'000'000;

std::int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool SameFileUnchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && Nanoseconds(a.st_mtim) == Nanoseconds(b.st_mtim) &&
         Nanoseconds(a.st_ctim) == Nanoseconds(b.st_ctim);
}

bool Unlock(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_UN);
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

// Watches of parked files: one notification queue for the process, each
// watch on the file's inode (two handles of one file share its watch).  A
// change of a watched file queues its event before the changing call
// returns, whatever the file system's clock shows.  Only file systems of
// this machine's own disks and memory are watched: a change made on another
// machine to a network file system reaches no watch here.  A child process
// shares the queue it inherited with its parent: it makes one of its own,
// and the watches it inherited count as having seen a change.
std::mutex g_watchMutex;
int g_watchQueue = -1;
pid_t g_watchPid = 0;
std::uint64_t g_watchGeneration = 0;       // moves when the queue is replaced
std::unordered_map<int, int> g_watchUses;  // watch -> handles that hold it
std::unordered_map<int, std::uint64_t> g_watchChanges;  // watch -> changes it saw

constexpr std::uint32_t kParkWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

bool LocalFileSystem(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
      return true;
    default:
      return false;
  }
}

// The process's own queue (the caller holds g_watchMutex); false when none
// can be had.
bool OwnWatchQueue() {
  const pid_t pid = ProcessId();
  if (g_watchQueue >= 0 && g_watchPid != pid) {
    close(g_watchQueue);  // this process's reference only
    g_watchQueue = -1;
    g_watchUses.clear();
    g_watchChanges.clear();
    ++g_watchGeneration;
  }
  if (g_watchQueue < 0) {
    g_watchQueue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_watchPid = pid;
  }
  return g_watchQueue >= 0;
}

// Reads every queued event (the caller holds g_watchMutex and owns the
// queue); a lost event counts as a change of every watched file.
void DrainWatchEvents() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(g_watchQueue, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW)
        for (const auto& [wd, uses] : g_watchUses) ++g_watchChanges[wd];
      else if (g_watchUses.count(event->wd) != 0)
        ++g_watchChanges[event->wd];
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

// A watch of the file open as fd, or none.
ParkWatch AddParkWatch(int fd) {
  if (!LocalFileSystem(fd)) return {};
  std::lock_guard guard(g_watchMutex);
  if (!OwnWatchQueue()) return {};
  // Events of earlier watches of the same number are old news.
  DrainWatchEvents();
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int wd = inotify_add_watch(g_watchQueue, self.c_str(), kParkWatchMask);
  if (wd < 0) return {};
  if (g_watchUses[wd]++ == 0) g_watchChanges.erase(wd);
  return {wd, g_watchGeneration, g_watchChanges[wd]};
}

// Whether the watched file changed since its watch was added or restarted.
bool WatchSawChange(const ParkWatch& watch) {
  std::lock_guard guard(g_watchMutex);
  if (!OwnWatchQueue() || watch.generation != g_watchGeneration) return true;
  DrainWatchEvents();
  return g_watchChanges[watch.wd] != watch.seen;
}

// Whether the watch is one of this process's queue as it stands (no fork
// or new queue since it was added).
bool WatchStillOurs(const ParkWatch& watch) {
  std::lock_guard guard(g_watchMutex);
  return OwnWatchQueue() && watch.generation == g_watchGeneration;
}

// Forgets what the watch saw so far: false when it is an inherited one.
bool RestartWatch(ParkWatch& watch) {
  std::lock_guard guard(g_watchMutex);
  if (!OwnWatchQueue() || watch.generation != g_watchGeneration) return false;
  DrainWatchEvents();
  watch.seen = g_watchChanges[watch.wd];
  return true;
}

void RemoveParkWatch(ParkWatch& watch) {
  if (!watch.Held()) return;
  std::lock_guard guard(g_watchMutex);
  // An inherited watch is the parent's: nothing of it is undone here.
  if (g_watchQueue >= 0 && g_watchPid == ProcessId() && watch.generation == g_watchGeneration) {
    auto it = g_watchUses.find(watch.wd);
    if (it != g_watchUses.end() && --it->second == 0) {
      g_watchUses.erase(it);
      inotify_rm_watch(g_watchQueue, watch.wd);
      g_watchChanges.erase(watch.wd);
    }
  }
  watch = {};
}

}  // namespace

bool ReleaseShareLock(FileHandle handle, bool watchIfRecent) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (entry->memory || !entry->mayPark || entry->shareReleased || !entry->locks.empty()) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  struct stat st = entry->known;
  // What the last retake's look vouches for serves this park only.
  const bool watchCovers = entry->watchCoversKnown && entry->knownCurrent;
  entry->watchCoversKnown = false;
  struct timespec now {};
  if ((!entry->knownCurrent && fstat(entry->fd, &st) != 0) ||
      clock_gettime(CLOCK_REALTIME, &now) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  const std::int64_t quiet =
      st.st_ctim.tv_nsec == 0 ? kParkQuietWholeSecondsNanoseconds : kParkQuietNanoseconds;
  if (Nanoseconds(now) - Nanoseconds(st.st_ctim) < quiet) {
    // Changed too recently for its times to tell a later change: a watch
    // of the file tells it instead (kept from an earlier park of the handle
    // while it stays open, what it saw in between forgotten).  The file's
    // status read once the watch stands must still be the one recorded;
    // what changes after that reaches the watch.
    if (!watchIfRecent) {
      SetLastOSError(kErrorAccessDenied);
      return false;
    }
    // Taken back under this very watch and neither written nor cut through
    // since: the watch goes on as it stands.  Whatever changed the file
    // after the retake is counted by it already, for the next retake to
    // see; nothing is forgotten, so nothing needs a look now.
    const bool watchGoesOn = watchCovers && entry->watch.Held() && WatchStillOurs(entry->watch);
    if (!watchGoesOn) {
      if (!entry->watch.Held() || !RestartWatch(entry->watch)) {
        RemoveParkWatch(entry->watch);
        entry->watch = AddParkWatch(entry->fd);
      }
      struct stat fresh {};
      if (!entry->watch.Held() || fstat(entry->fd, &fresh) != 0 || !SameFileUnchanged(fresh, st)) {
        SetLastOSError(kErrorAccessDenied);
        return false;
      }
    }
  } else {
    RemoveParkWatch(entry->watch);
  }
  if (!Unlock(entry->fd)) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  entry->parked = st;
  entry->parkedBy = ProcessId();
  entry->shareReleased = true;
  // A parked handle is one nobody uses: the pages its mapped writes
  // touched stay in the page cache, not mapped into this process.
  entry->DropView();
  return true;
}

bool RetakeShareLock(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (!entry->shareReleased) return true;
  if (entry->parkedBy != ProcessId()) {
    SetLastOSError(kErrorSharingViolation);
    return false;
  }
  if (!LockShare(entry->fd, FileShare::kShared)) return false;
  // The recorded inode stays allocated while this handle holds it, so the
  // name names it still exactly when the device and inode agree.
  struct stat byName {};
  if (stat(entry->path.c_str(), &byName) != 0 || !SameFileUnchanged(byName, entry->parked) ||
      (entry->watch.Held() && WatchSawChange(entry->watch))) {
    Unlock(entry->fd);
    SetLastOSError(kErrorSharingViolation);
    return false;
  }
  entry->shareReleased = false;
  entry->known = byName;
  entry->knownCurrent = true;
  entry->watchCoversKnown = entry->watch.Held();
  return true;
}

FileHandle CreateFileAlways(std::string_view name, bool temporary) {
  std::string path;
  if (std::string key, spelled; MemoryNameFor(name, temporary, key, spelled)) {
    std::lock_guard guard(g_memoryMutex);
    if (auto file = FindMemoryFile(key)) {
      {
        std::lock_guard fileGuard(file->mutex);
        if (file->opens > 0) {
          SetLastOSError(kErrorSharingViolation);
          return -1;
        }
        if (temporary && !ClearMemoryFile(*file)) return -1;
      }
      if (temporary) return OpenMemoryHandle(file, key, true, true, false);
      ForgetMemoryFile(key, file.get());  // replaced by a disk file below
    } else if (temporary) {
      // A file of this spelling on disk is replaced on disk; a folder that
      // does not exist as spelled is left to the resolution below.  A
      // current listing of the folder answers with one status read.
      const ListedName listed = LookUpFolderListing(spelled);
      struct stat st {};
      if (listed == ListedName::kAbsent || listed == ListedName::kVariant ||
          (listed == ListedName::kUnknown && lstat(spelled.c_str(), &st) != 0 && errno == ENOENT &&
           IsFolder(ParentFolder(spelled))))
        return OpenMemoryHandle(AddMemoryFile(key, spelled), key, true, true, false);
    }
  }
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

FileHandle CreateNewFile(std::string_view name, bool deleteOnClose, bool temporary) {
  std::string path;
  if (std::string key, spelled; MemoryNameFor(name, temporary, key, spelled)) {
    std::lock_guard guard(g_memoryMutex);
    if (FindMemoryFile(key)) {
      SetLastOSError(kErrorFileExists);
      return -1;
    }
    if (temporary) {
      // The name must be free on disk too, in any case variant: a current
      // listing of the folder tells with one status read.
      switch (LookUpFolderListing(spelled)) {
        case ListedName::kAbsent:
          return OpenMemoryHandle(AddMemoryFile(key, spelled), key, true, true, deleteOnClose);
        case ListedName::kExact:
        case ListedName::kVariant:
          SetLastOSError(kErrorFileExists);
          return -1;
        case ListedName::kUnknown:
          break;
      }
      struct stat st {};
      bool statusRead = false, missing = false;
      if (!ResolveOsPath(name, path, st, statusRead, &missing)) return -1;
      if (!missing && (statusRead || lstat(path.c_str(), &st) == 0)) {
        SetLastOSError(kErrorFileExists);
        return -1;
      }
      if (!missing && !IsFolder(ParentFolder(path))) {
        SetLastOSError(kErrorPathNotFound);
        return -1;
      }
      return OpenMemoryHandle(AddMemoryFile(key, path), key, true, true, deleteOnClose);
    }
  }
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
  return RegisterOpen(fd, path, true, true, deleteOnClose);
}

bool ReserveTemporaryFile(std::string_view name, std::string_view sibling, bool& siblingTaken) {
  siblingTaken = false;
  std::string keys[2], spelled[2];
  if (MemoryName(name, keys[0], spelled[0]) && MemoryName(sibling, keys[1], spelled[1])) {
    std::lock_guard guard(g_memoryMutex);
    if (FindMemoryFile(keys[0])) {
      SetLastOSError(kErrorFileExists);
      return false;
    }
    ListedName listed[2];
    LookUpFolderListing(spelled, listed, 2);
    switch (listed[0]) {
      case ListedName::kAbsent:
        // As CreateNewFile and CloseFile leave it: registered, empty, closed.
        AddMemoryFile(keys[0], spelled[0]);
        if (listed[1] == ListedName::kAbsent && !FindMemoryFile(keys[1])) {
          AddMemoryFile(keys[1], spelled[1]);
          siblingTaken = true;
        }
        return true;
      case ListedName::kExact:
      case ListedName::kVariant:
        SetLastOSError(kErrorFileExists);
        return false;
      case ListedName::kUnknown:
        break;
    }
  }
  const FileHandle handle = CreateNewFile(name, false, true);
  if (handle <= 0) return false;
  CloseFile(handle);
  return true;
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
    g_handleCloses.fetch_add(1, std::memory_order_release);
  }
  // The closing thread lets go of the entry now; another lets go of it at its
  // next look-up.
  ForgetRememberedEntries();
  std::lock_guard guard(entry->mutex);
  if (entry->memory) {
    MemoryFile& file = *entry->memory;
    std::unique_lock names(g_memoryMutex, std::defer_lock);
    if (entry->deleteOnClose) names.lock();
    std::lock_guard fileGuard(file.mutex);
    for (auto it = file.locks.begin(); it != file.locks.end();)
      it = it->second.owner == handle ? file.locks.erase(it) : std::next(it);
    if (--file.opens == 0) file.exclusive = false;
    if (entry->deleteOnClose && FindMemoryFile(entry->path).get() == &file) {
      ForgetMemoryFile(entry->path, &file);
      // Nothing opens it again; what another thread's remembered entry
      // still holds of it need not keep its contents.
      if (file.opens == 0) {
        if (file.spillFd != -1) close(file.spillFd);
        file.spillFd = -1;
        std::vector<char>().swap(file.data);
        file.size = 0;
      }
    }
    return true;
  }
  RemoveParkWatch(entry->watch);
  // Unlink while the exclusive hold still keeps others off the name.
  if (entry->deleteOnClose) unlink(entry->path.c_str());
  entry->locks.clear();  // the last close of the description drops its locks
  entry->DropView();
  bool ok = close(entry->fd) == 0;
  if (!ok) SetLastOSErrorFromErrno(errno);
  entry->fd = -1;
  return ok;
}

bool DeleteFile(std::string_view name) {
  std::string path;
  if (std::string key; MemoryNameFor(name, false, key, path)) {
    std::lock_guard guard(g_memoryMutex);
    if (auto file = FindMemoryFile(key)) {
      std::lock_guard fileGuard(file->mutex);
      if (file->opens > 0) {
        SetLastOSError(kErrorSharingViolation);
        return false;
      }
      ForgetMemoryFile(key, file.get());
      return true;
    }
  }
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

namespace {

// MoveFile for names of which at least one may be a temporary file's: 1 when
// the move is done, 0 when it failed, -1 when neither name is one.
int MoveMemoryFile(std::string_view oldName, std::string_view newName) {
  std::string oldKey, newKey, oldSpelled, newSpelled;
  const bool oldMemory = MemoryNameFor(oldName, false, oldKey, oldSpelled);
  const bool newMemory = MemoryNameFor(newName, false, newKey, newSpelled);
  if (!oldMemory && !newMemory) return -1;
  std::lock_guard guard(g_memoryMutex);
  const auto file = oldMemory ? FindMemoryFile(oldKey) : nullptr;
  const auto target = newMemory ? FindMemoryFile(newKey) : nullptr;
  if (target && target != file) {
    SetLastOSError(kErrorAlreadyExists);
    return 0;
  }
  if (!file) return -1;
  std::lock_guard fileGuard(file->mutex);
  if (file->opens > 0) {
    SetLastOSError(kErrorSharingViolation);
    return 0;
  }
  if (target == file) {  // a change of case
    file->path = newSpelled;
    return 1;
  }
  std::string newResolved, newPath;
  if (!ResolveOsPath(newName, newResolved) || !ResolveOsPathKeepingName(newName, newPath)) return 0;
  struct stat st {};
  if (lstat(newResolved.c_str(), &st) == 0) {
    SetLastOSError(kErrorAlreadyExists);
    return 0;
  }
  if (!WriteOutMemoryFile(*file, newPath)) return 0;
  ForgetMemoryFile(oldKey, file.get());
  return 1;
}

}  // namespace

bool MoveFile(std::string_view oldName, std::string_view newName) {
  if (const int moved = MoveMemoryFile(oldName, newName); moved >= 0) return moved == 1;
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
  if (entry->memory) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = entry->position;
    if (whence == SEEK_END) {
      std::lock_guard fileGuard(entry->memory->mutex);
      base = entry->memory->size;
    }
    if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance)) {
      SetLastOSError(distance < 0 ? kErrorNegativeSeek : kErrorInvalidParameter);
      return -1;
    }
    entry->position = base + distance;
    return entry->position;
  }
  std::int64_t base = whence == SEEK_CUR ? entry->position : 0;
  if (whence == SEEK_END) {
    struct stat st {};
    if (fstat(entry->fd, &st) != 0) {
      SetLastOSErrorFromErrno(errno);
      return -1;
    }
    base = static_cast<std::int64_t>(st.st_size);
  }
  if ((distance < 0 && base + distance < 0) || (distance > 0 && base > INT64_MAX - distance)) {
    SetLastOSError(distance < 0 ? kErrorNegativeSeek : kErrorInvalidParameter);
    return -1;
  }
  entry->position = base + distance;
  return entry->position;
}

std::int64_t GetFileSize(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return -1;
  std::lock_guard guard(entry->mutex);
  if (entry->memory) {
    std::lock_guard fileGuard(entry->memory->mutex);
    return entry->memory->size;
  }
  struct stat st {};
  if (fstat(entry->fd, &st) != 0) {
    SetLastOSErrorFromErrno(errno);
    return -1;
  }
  // Written or cut through the handle since the status was read: the
  // handle's own change is no longer one a retake looked for.
  if (!entry->knownCurrent) entry->watchCoversKnown = false;
  entry->known = st;
  entry->knownCurrent = true;
  return static_cast<std::int64_t>(st.st_size);
}

bool GetKnownFileSize(FileHandle handle, std::int64_t& size) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (entry->memory || !entry->knownCurrent) return false;
  size = static_cast<std::int64_t>(entry->known.st_size);
  return true;
}

namespace {

// Reads until count bytes are in or the file ends: at offset when one is
// given (the position is left as it is), otherwise at the position.
// With mapped, a stretch below the size BeginMappedReads read is copied
// out of the mapping.
std::int32_t ReadUpTo(FileHandle handle, const std::int64_t* offset, void* buffer, std::int32_t count,
                      bool mapped = false) {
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
  auto* out = static_cast<char*>(buffer);
  if (entry->memory) {
    std::lock_guard fileGuard(entry->memory->mutex);
    const std::int32_t n = ReadMemoryFile(*entry->memory, offset ? *offset : entry->position, out, count);
    if (n > 0 && !offset) entry->position += n;
    return n;
  }
  if (mapped && offset && count > 0 && *offset + count <= entry->readLimit) {
    std::memcpy(out, static_cast<const char*>(entry->readView) + *offset, static_cast<std::size_t>(count));
    return count;
  }
  const std::int32_t n = ReadDescriptor(entry->fd, offset ? offset : &entry->position, out, count);
  if (n > 0 && !offset) entry->position += n;
  return n;
}

}  // namespace

std::int32_t ReadFile(FileHandle handle, void* buffer, std::int32_t count) {
  return ReadUpTo(handle, nullptr, buffer, count);
}

std::int32_t ReadFileAt(FileHandle handle, std::int64_t offset, void* buffer, std::int32_t count) {
  return ReadUpTo(handle, &offset, buffer, count);
}

std::int32_t ReadFileAtMapped(FileHandle handle, std::int64_t offset, void* buffer, std::int32_t count) {
  return ReadUpTo(handle, &offset, buffer, count, true);
}

namespace {

// Writes count bytes at offset when one is given (the position is left as
// it is), otherwise at the position.
std::int32_t WriteAll(FileHandle handle, const std::int64_t* offset, const void* buffer, std::int32_t count) {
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
  if (offset && *offset < 0) {
    SetLastOSError(kErrorNegativeSeek);
    return -1;
  }
  std::lock_guard guard(entry->mutex);
  const auto* in = static_cast<const char*>(buffer);
  const std::int64_t at = offset ? *offset : entry->position;
  if (at > INT64_MAX - count) {
    SetLastOSError(kErrorInvalidParameter);
    return -1;
  }
  if (entry->memory) {
    std::lock_guard fileGuard(entry->memory->mutex);
    if (!WriteMemoryFile(*entry->memory, at, in, count)) return -1;
    if (!offset) entry->position += count;
    return count;
  }
  std::int32_t done = 0;
  entry->knownCurrent = false;
  if (offset && count > 0 && at + count <= entry->viewLimit) {
    std::memcpy(static_cast<char*>(entry->view) + at, in, static_cast<std::size_t>(count));
    entry->viewLast = at + count - 1;
    return count;
  }
  while (done < count) {
    ssize_t n = pwrite(entry->fd, in + done, static_cast<std::size_t>(count - done), static_cast<off_t>(at + done));
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      // What was written moved the position, as a short write would.
      if (!offset) entry->position += done;
      SetLastOSErrorFromErrno(n == 0 ? ENOSPC : errno);
      return -1;
    }
    done += static_cast<std::int32_t>(n);
  }
  if (!offset) entry->position += done;
  return done;
}

}  // namespace

std::int32_t WriteFile(FileHandle handle, const void* buffer, std::int32_t count) {
  return WriteAll(handle, nullptr, buffer, count);
}

std::int32_t WriteFileAt(FileHandle handle, std::int64_t offset, const void* buffer, std::int32_t count) {
  return WriteAll(handle, &offset, buffer, count);
}

bool TruncateFile(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  if (!entry->canWrite) {
    SetLastOSError(kErrorAccessDenied);
    return false;
  }
  std::lock_guard guard(entry->mutex);
  if (entry->memory) {
    std::lock_guard fileGuard(entry->memory->mutex);
    return ResizeMemoryFile(*entry->memory, entry->position);
  }
  entry->knownCurrent = false;
  // Mapped writes and reads go on only over bytes the file keeps.
  entry->viewLimit = std::min(entry->viewLimit, entry->position);
  entry->readLimit = std::min(entry->readLimit, entry->position);
  if (ftruncate(entry->fd, static_cast<off_t>(entry->position)) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool KeepTemporaryFileOutOfMemory(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (!entry->memory) return true;
  std::lock_guard fileGuard(entry->memory->mutex);
  if (entry->memory->spillFd == -1) SpillMemoryFile(*entry->memory);
  return entry->memory->spillFd != -1;
}

namespace {

// Whether the file system of a disk file takes mapped writes (see
// BeginMappedWrites), looked at once for the handle.
bool TakesMappedAccess(OpenFileEntry& entry) {
  if (entry.viewFileSystem < 0) {
    // Only where a page of the file that holds data takes writes with no
    // new disk space: ext4 writes such pages in place; a copy-on-write file
    // system (or a reflinked copy) would allocate on the fault.
    struct statfs fs {};
    entry.viewFileSystem = fstatfs(entry.fd, &fs) == 0 && fs.f_type == 0xEF53 ? 1 : 0;
  }
  return entry.viewFileSystem == 1;
}

// Makes a mapping of the file (view, length bytes long, with protection
// prot) cover at least its first limit bytes; false, with no mapping, when
// it cannot be had.
bool MapAtLeast(int fd, int prot, void*& view, std::size_t& length, std::int64_t limit) {
  if (view && length >= static_cast<std::uint64_t>(limit)) return true;
  if (view) munmap(view, length);
  view = nullptr;
  length = 0;
  // Room for the file to grow a while without a new mapping (which would
  // fault every page again); the pages past the end are never touched.
  static const std::int64_t page = sysconf(_SC_PAGESIZE);
  const std::int64_t size = (limit + limit / 4 + (std::int64_t{1} << 20) + page - 1) / page * page;
  void* made = mmap(nullptr, static_cast<std::size_t>(size), prot, MAP_SHARED, fd, 0);
  if (made == MAP_FAILED) return false;
  view = made;
  length = static_cast<std::size_t>(size);
  return true;
}

}  // namespace

bool BeginMappedWrites(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  entry->viewLimit = -1;
  entry->viewLast = -1;
  if (entry->memory || !entry->canWrite || !entry->fdWritable) return false;
  if (!TakesMappedAccess(*entry)) return false;
  struct stat st {};
  if (fstat(entry->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::int64_t limit = static_cast<std::int64_t>(st.st_size);
  if (limit == 0) return false;
  // A hole would take new blocks on the fault: mapped writes stop at the
  // page of the first one.
  const off_t hole = lseek(entry->fd, 0, SEEK_HOLE);
  if (hole < 0) return false;
  static const std::int64_t page = sysconf(_SC_PAGESIZE);
  if (hole < limit) limit = static_cast<std::int64_t>(hole) / page * page;
  if (limit == 0) return false;
  if (!MapAtLeast(entry->fd, PROT_READ | PROT_WRITE, entry->view, entry->viewLength, limit)) return false;
  entry->viewLimit = limit;
  return true;
}

bool BeginMappedReads(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  entry->readLimit = -1;
  // A read of a hole through the mapping allocates nothing.
  if (entry->memory || !TakesMappedAccess(*entry)) return false;
  struct stat st {};
  if (fstat(entry->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::int64_t limit = static_cast<std::int64_t>(st.st_size);
  if (limit == 0 || !MapAtLeast(entry->fd, PROT_READ, entry->readView, entry->readViewLength, limit)) return false;
  entry->readLimit = limit;
  return true;
}

bool EndMappedWrites(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  const std::int64_t last = entry->viewLast;
  const bool inside = last >= 0 && last < entry->viewLimit;
  entry->viewLimit = -1;
  entry->viewLast = -1;
  if (!inside) return true;
  const char byte = static_cast<const char*>(entry->view)[last];
  for (;;) {
    const ssize_t n = pwrite(entry->fd, &byte, 1, static_cast<off_t>(last));
    if (n == 1) return true;
    if (n == -1 && errno == EINTR) continue;
    SetLastOSErrorFromErrno(n == 0 ? ENOSPC : errno);
    return false;
  }
}

bool FlushFile(FileHandle handle) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  if (entry->memory) return true;  // nothing of it is to outlive the process
  // The descriptor's sync writes the pages dirtied through a mapping too.
  if (fsync(entry->fd) != 0) {
    SetLastOSErrorFromErrno(errno);
    return false;
  }
  return true;
}

namespace {

// The range holding byte at, or the end.
LockedRanges::iterator RangeHolding(LockedRanges& locks, std::int64_t at) {
  auto it = locks.upper_bound(at);
  if (it == locks.begin()) return locks.end();
  --it;
  return it->second.last >= at ? it : locks.end();
}

bool Overlaps(const LockedRanges& locks, std::int64_t offset, std::int64_t last) {
  const auto next = locks.lower_bound(offset);
  return (next != locks.end() && next->first <= last) ||
         (next != locks.begin() && std::prev(next)->second.last >= offset);
}

// Enters [offset, last], free in locks, for owner; a run of one-byte locks
// joins the runs of owner it touches, which changes none of the locks held.
void AddRange(LockedRanges& locks, FileHandle owner, std::int64_t offset, std::int64_t last, bool bytes) {
  auto next = locks.lower_bound(offset);
  if (bytes && next != locks.end() && next->first == last + 1 && next->second.bytes &&
      next->second.owner == owner) {
    last = next->second.last;
    next = locks.erase(next);
  }
  if (bytes && next != locks.begin()) {
    const auto before = std::prev(next);
    if (before->second.last == offset - 1 && before->second.bytes && before->second.owner == owner) {
      before->second.last = last;
      return;
    }
  }
  locks.emplace_hint(next, offset, LockedRange{last, owner, bytes});
}

// The ranges [first, end) of owner that together cover [offset, last] as
// adjacent one-byte or whole locks would: each range whole, or any part of a
// run of one-byte locks; first is end when they do not.
struct CoveringRanges {
  LockedRanges::iterator first, end;
};
CoveringRanges FindCovering(LockedRanges& locks, FileHandle owner, std::int64_t offset, std::int64_t last) {
  const auto none = CoveringRanges{locks.end(), locks.end()};
  const auto first = RangeHolding(locks, offset);
  if (first == locks.end() || (!first->second.bytes && first->first != offset)) return none;
  std::int64_t covered = offset - 1;  // the last byte the ranges so far cover
  auto end = first;
  // Ranges never overlap: after the first, starting at or before covered + 1
  // means starting right there.
  while (covered < last && end != locks.end() && end->first <= covered + 1 && end->second.owner == owner) {
    if (!end->second.bytes && end->second.last > last) return none;
    covered = end->second.last;
    ++end;
  }
  return covered >= last ? CoveringRanges{first, end} : none;
}

// Takes [offset, last] out of the ranges found by FindCovering, keeping the
// bytes of a run of one-byte locks outside it.
void RemoveCovered(LockedRanges& locks, CoveringRanges found, std::int64_t offset, std::int64_t last) {
  auto stop = found.end;
  const auto back = std::prev(found.end);
  if (back->second.last > last)
    stop = locks.emplace_hint(found.end, last + 1, LockedRange{back->second.last, back->second.owner, true});
  auto first = found.first;
  if (first->first < offset) {
    first->second.last = offset - 1;
    ++first;
  }
  locks.erase(first, stop);
}

// The ranges unlocking [offset, offset + length - 1] takes away: with run set
// as many adjacent ones as cover it, otherwise the one range with exactly
// these bounds or a byte of a run of one-byte locks.
CoveringRanges FindUnlocked(LockedRanges& locks, FileHandle owner, std::int64_t offset, std::int64_t length,
                            bool run) {
  const auto none = CoveringRanges{locks.end(), locks.end()};
  if (!ValidRange(offset, length)) return none;
  const std::int64_t last = offset + (length - 1);
  if (run) return FindCovering(locks, owner, offset, last);
  const auto it = RangeHolding(locks, offset);
  if (it == locks.end() || it->second.owner != owner) return none;
  const bool exact = it->first == offset && it->second.last == last;
  if (it->second.bytes ? length != 1 : !exact) return none;
  return CoveringRanges{it, std::next(it)};
}

// Locks [offset, offset + length - 1] for handle as one range, or with
// eachByte as one-byte locks of each of its bytes, all in one step; false
// with nothing locked when any byte of it is locked already.
bool LockRegion(FileHandle handle, std::int64_t offset, std::int64_t length, bool eachByte) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  if (!ValidRange(offset, length)) {
    SetLastOSError(kErrorInvalidParameter);
    return false;
  }
  const std::int64_t last = offset + (length - 1);
  std::lock_guard guard(entry->mutex);
  if (entry->memory) {
    MemoryFile& file = *entry->memory;
    std::lock_guard fileGuard(file.mutex);
    if (Overlaps(file.locks, offset, last)) {
      SetLastOSError(kErrorLockViolation);
      return false;
    }
    AddRange(file.locks, handle, offset, last, eachByte);
    return true;
  }
  if (Overlaps(entry->locks, offset, last)) {
    SetLastOSError(kErrorLockViolation);
    return false;
  }
  // A read-only descriptor cannot hold a write lock; a read lock still keeps
  // other processes' write locks off the range.
  if (!SetOfdLock(entry->fd, entry->fdWritable ? F_WRLCK : F_RDLCK, offset, length)) return false;
  AddRange(entry->locks, handle, offset, last, eachByte);
  return true;
}

bool UnlockRegion(FileHandle handle, std::int64_t offset, std::int64_t length, bool run) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::lock_guard guard(entry->mutex);
  std::unique_lock<std::mutex> fileGuard;
  LockedRanges& locks = entry->memory ? entry->memory->locks : entry->locks;
  if (entry->memory) fileGuard = std::unique_lock(entry->memory->mutex);
  const CoveringRanges found = FindUnlocked(locks, handle, offset, length, run);
  if (found.first == locks.end()) {
    SetLastOSError(kErrorNotLocked);
    return false;
  }
  // The kernel holds touching ranges of one description as one and splits
  // them on release: one release of the whole range.
  if (!entry->memory && !SetOfdLock(entry->fd, F_UNLCK, offset, length)) return false;
  RemoveCovered(locks, found, offset, offset + (length - 1));
  return true;
}

// The regions released together: each as UnlockRegion without run would
// release it, checked first; then every stretch of them with no other
// locked byte between goes in one OS call.  The kernel's locks of a
// description are one list that each call walks, so locks held far apart
// go in a few calls where each alone would cost a walk.
bool UnlockRegions(FileHandle handle, std::vector<FileRegion> regions) {
  auto entry = FindEntry(handle);
  if (!entry) return false;
  std::sort(regions.begin(), regions.end(),
            [](const FileRegion& a, const FileRegion& b) { return a.offset < b.offset; });
  std::lock_guard guard(entry->mutex);
  std::unique_lock<std::mutex> fileGuard;
  LockedRanges& locks = entry->memory ? entry->memory->locks : entry->locks;
  if (entry->memory) fileGuard = std::unique_lock(entry->memory->mutex);
  const auto lastOf = [](const FileRegion& r) { return r.offset + (r.length - 1); };
  // The range holding each region, found in one walk of the ranges.
  std::vector<LockedRanges::iterator> holding(regions.size(), locks.end());
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const FileRegion& r = regions[i];
    // Two regions sharing a byte would release it twice.
    bool held = ValidRange(r.offset, r.length) && (i == 0 || lastOf(regions[i - 1]) < r.offset);
    if (held) {
      auto it = i == 0 ? locks.end() : holding[i - 1];
      if (it != locks.end() && it->second.last < r.offset) ++it;
      if (it == locks.end() || it->first > r.offset || it->second.last < r.offset) it = RangeHolding(locks, r.offset);
      held = it != locks.end() && it->second.owner == handle &&
             (it->second.bytes ? r.length == 1 : it->first == r.offset && it->second.last == lastOf(r));
      holding[i] = it;
    }
    if (!held) {
      SetLastOSError(kErrorNotLocked);
      return false;
    }
  }
  // Whether nothing locked lies between regions i and i + 1.
  const auto touching = [&](std::size_t i) {
    if (holding[i] == holding[i + 1]) return regions[i + 1].offset == lastOf(regions[i]) + 1;
    return holding[i]->second.last == lastOf(regions[i]) && std::next(holding[i]) == holding[i + 1] &&
           holding[i + 1]->first == regions[i + 1].offset;
  };
  const auto removeOneByOne = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const FileRegion& r = regions[i];
      RemoveCovered(locks, FindUnlocked(locks, handle, r.offset, r.length, false), r.offset, lastOf(r));
    }
  };
  if (!entry->memory) {
    for (std::size_t i = 0; i < regions.size();) {
      std::size_t end = i + 1;
      while (end < regions.size() && touching(end - 1)) ++end;
      if (!SetOfdLock(entry->fd, F_UNLCK, regions[i].offset, lastOf(regions[end - 1]) - regions[i].offset + 1)) {
        removeOneByOne(0, i);
        return false;
      }
      i = end;
    }
  }
  // A range whose bytes all go is dropped whole; a run of one-byte locks
  // that keeps some of them is cut around those that go.
  for (std::size_t i = 0; i < regions.size();) {
    std::size_t end = i + 1;
    while (end < regions.size() && holding[end] == holding[i]) ++end;
    const LockedRanges::iterator it = holding[i];
    if (static_cast<std::int64_t>(end - i) == it->second.last - it->first + 1 || !it->second.bytes)
      locks.erase(it);
    else
      removeOneByOne(i, end);
    i = end;
  }
  return true;
}

}  // namespace

bool LockFileRegion(FileHandle handle, std::int64_t offset, std::int64_t length) {
  return LockRegion(handle, offset, length, false);
}

bool LockFileRegionBytes(FileHandle handle, std::int64_t offset, std::int64_t length) {
  return LockRegion(handle, offset, length, true);
}

bool UnlockFileRegion(FileHandle handle, std::int64_t offset, std::int64_t length) {
  return UnlockRegion(handle, offset, length, false);
}

bool UnlockFileRegionRun(FileHandle handle, std::int64_t offset, std::int64_t length) {
  return UnlockRegion(handle, offset, length, true);
}

bool UnlockFileRegions(FileHandle handle, std::vector<FileRegion> regions) {
  return UnlockRegions(handle, std::move(regions));
}

namespace {

// The temporary file under name when there is one.
std::shared_ptr<MemoryFile> FindMemoryFileByName(std::string_view name) {
  std::string key, path;
  if (!MemoryNameFor(name, false, key, path)) return nullptr;
  std::lock_guard guard(g_memoryMutex);
  return FindMemoryFile(key);
}

}  // namespace

std::int32_t GetFileAttributes(std::string_view name) {
  if (FindMemoryFileByName(name)) return kFileAttributeNormal;
  std::string path;
  struct stat st {};
  if (!StatByName(name, path, st)) return -1;
  if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
  return IsReadOnlyMode(st.st_mode) ? kFileAttributeReadOnly : kFileAttributeNormal;
}

std::int32_t FileAgeDOS(std::string_view name) {
  if (const auto file = FindMemoryFileByName(name)) {
    std::lock_guard guard(file->mutex);
    return DosDateTime(file->modified);
  }
  std::string path;
  struct stat st {};
  if (!StatFileByName(name, path, st)) return -1;
  return DosDateTime(st.st_mtime);
}

bool FileExistsOnDisk(std::string_view name) { return FileAgeDOS(name) != -1; }

std::int64_t FileSizeOnDisk(std::string_view name) {
  std::string path;
  struct stat st {};
  if (!StatFileByName(name, path, st)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::vector<std::string> TemporaryFileNames(std::string_view folder) {
  std::string wanted(folder);
  while (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  wanted = FoldFileNameCase(wanted);
  std::vector<std::string> names;
  std::lock_guard guard(g_memoryMutex);
  for (const auto& [key, file] : g_memoryFiles) {
    std::lock_guard fileGuard(file->mutex);
    if (FoldFileNameCase(ParentFolder(file->path)) == wanted)
      names.push_back(file->path.substr(file->path.find_last_of('/') + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
