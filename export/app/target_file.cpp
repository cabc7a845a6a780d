#include "target_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "data_operate.h"

namespace exportapp {

namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;

// The folder of path, for the calls that take a folder.
std::string FolderOf(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder.empty() ? "." : folder.string();
}

bool IsHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Text as CDataOperate::NewGuidString makes it: hex groups of 8-4-4-4-12,
// upper case, version 4, the standard variant.
bool IsGuidString(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexUpper(s[i])) return false;
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'A' || s[19] == 'B');
}

// The longest file name the folder takes (255 bytes where it cannot be
// asked).
std::size_t LongestName(int dirFd) {
  const long most = ::fpathconf(dirFd, _PC_NAME_MAX);
  return most > 0 ? static_cast<std::size_t>(most) : 255;
}

// FNV-1a over the bytes: with the kept head of a name, it tells that name
// from another with the same head.
std::uint64_t NameHash(const std::string& name) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The part of a temporary file's name before the GUID for the target named
// name: "." + name + ".", or, where the whole name would not leave room for
// the GUID and ".tmp" within longest bytes, "." + as much of name as fits
// (cut between UTF-8 characters) + "~" + 16 hex digits of its hash + ".".
std::string TemporaryHead(const std::string& name, std::size_t longest) {
  constexpr std::size_t kTail = 36 + 4;  // the GUID and ".tmp"
  if (1 + name.size() + 1 + kTail <= longest) return "." + name + ".";
  constexpr std::size_t kMarks = 1 + 1 + 16 + 1;  // ".", "~", the hash, "."
  if (longest < kMarks + kTail + 1) return std::string();
  std::size_t keep = std::min(name.size(), longest - kMarks - kTail);
  // Not inside a character: back over continuation bytes to a lead byte.
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llX", static_cast<unsigned long long>(NameHash(name)));
  return "." + name.substr(0, keep) + "~" + hash + ".";
}

// The name a temporary file for the target named name gets:
// TemporaryHead + GUID + ".tmp", within the longest name the folder takes.
std::string TemporaryName(const std::string& name, const std::string& guid, std::size_t longest) {
  const std::string head = TemporaryHead(name, longest);
  return head.empty() ? std::string() : head + guid + ".tmp";
}

bool IsTemporaryName(const std::string& entry, const std::string& name, std::size_t longest) {
  const std::string head = TemporaryHead(name, longest);
  const std::string tail = ".tmp";
  if (head.empty() || entry.size() != head.size() + 36 + tail.size()) return false;
  if (entry.compare(0, head.size(), head) != 0 || entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  return IsGuidString(entry.substr(head.size(), 36));
}

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name in folder dir still names the file open as fd.
bool StillNamed(int fd, int dir, const char* name) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameInode(opened, named);
}

bool CopyAll(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

std::string FollowLinks(const std::string& path) {
  fs::path p(path);
  for (int links = 0; links < kMostLinks; ++links) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative link is read from the link's own folder.
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p.string();
}

bool IsLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec)) && !ec;
}

bool MayNotReplace(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

void RemoveLeftTemporaries(const std::string& target) {
  const fs::path to(target);
  const std::string name = to.filename().string();
  DIR* dir = ::opendir(FolderOf(to).c_str());
  if (dir == nullptr) return;
  const int dirFd = ::dirfd(dir);
  const std::size_t longest = LongestName(dirFd);
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name, name, longest)) continue;
    struct stat named {};
    if (::fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // A running export holds its file locked; once the lock is ours the
    // name must still be that file's.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, dirFd, entry->d_name))
      ::unlinkat(dirFd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

TTargetBuild::~TTargetBuild() { Abandon(); }

bool TTargetBuild::Begin(const std::string& templateFile, const std::string& target) {
  Abandon();
  target_ = target;
  RemoveLeftTemporaries(target);
  const int in = ::open(templateFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const fs::path to(target);
  const std::string folder = FolderOf(to);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A file that will take an existing target's permission bits at the end
  // is its owner's alone until then; a new target gets a new file's bits.
  struct stat previous {};
  const mode_t mode = ::stat(target.c_str(), &previous) == 0 ? 0600 : 0644;
  const std::size_t longest = dirFd >= 0 ? LongestName(dirFd) : 0;
  for (int attempt = 0; dirFd >= 0 && fd_ < 0 && attempt < 3; ++attempt) {
    const std::string name = TemporaryName(to.filename().string(), CDataOperate::NewGuidString(), longest);
    if (name.empty()) break;
    const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Locked, and still under its name: another export clearing what ended
    // exports left may have come between the create and the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(fd, dirFd, name.c_str())) {
      fd_ = fd;
      temp_ = (to.parent_path() / name).string();
    } else {
      ::close(fd);
    }
  }
  if (dirFd >= 0) ::close(dirFd);
  const bool copied = fd_ >= 0 && CopyAll(in, fd_) && ::fsync(fd_) == 0;
  ::close(in);
  if (!copied) {
    Abandon();
    return false;
  }
  return true;
}

bool TTargetBuild::Replace(std::string& error) {
  auto fail = [&](const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  if (fd_ < 0) {
    errno = EBADF;
    return fail("open");
  }
  struct stat previous {}, ours {};
  if (::stat(target_.c_str(), &previous) == 0 && S_ISREG(previous.st_mode) && ::fstat(fd_, &ours) == 0) {
    mode_t bits = previous.st_mode & 0777;
    if (previous.st_uid != ours.st_uid || previous.st_gid != ours.st_gid) {
      // The owner where the user may give it (an administrator), otherwise
      // at least the group (a member of it).
      if (::fchown(fd_, previous.st_uid, previous.st_gid) != 0 && ::fchown(fd_, static_cast<uid_t>(-1), previous.st_gid) != 0)
        bits &= ~static_cast<mode_t>(S_IRWXG);  // the group's rights are not handed to another group
    }
    if (::fchmod(fd_, bits) != 0) {
      // The file stays its owner's alone.
    }
  }
  if (::fsync(fd_) != 0) return fail("fsync");
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return fail("rename");
  temp_.clear();
  ::close(fd_);
  fd_ = -1;
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(FolderOf(fs::path(target_)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void TTargetBuild::Abandon() {
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace exportapp
