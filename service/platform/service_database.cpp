/*
 * Keeps the service database as plain text files: a folder for each service under "services", with
 * its configuration in "config", its last status in "status" and its recorded processes in
 * "processes". A service name goes through service_key to service_folder, and that path is what
 * the readers and writers take. Files are written through replace_file, which renames a finished
 * copy into place, so a reader meets the old text or the new one. Reading a status can also change
 * the disk: current_status compares the recorded process with the running one, ends leftovers and
 * stores the corrected status.
 */
#include "platform/service_database.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/ansi_text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/sha256.h"

namespace win::scmdb {
namespace {

// An existing folder counts as success and keeps the mode it has; 0700 applies only to a new one.
// EEXIST also comes back for a plain file, hence the second look with stat, which follows a
// symbolic link.
bool make_folder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return fail_with_errno();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail_with_errno();
  if (!S_ISDIR(st.st_mode)) return fail_with(ERROR_PATH_NOT_FOUND);
  return true;
}

// Keeps a value on one line of the record: a newline becomes "%0A", and "%" itself becomes "%25"
// so that unescape_value can reverse it. Bytes above 0x7F pass unchanged.
std::string escape_value(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      // Room for "%", two digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses escape_value. A "%" without two hexadecimal digits after it makes the whole value
// invalid instead of being taken literally.
std::optional<std::string> unescape_value(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // Both digits must lie inside the text: in "%41" the index is 0 and 2 is still below the size
    // 3, while "%4" is refused.
    if (i + 2 >= value.size()) return std::nullopt;
    int hi = hex_digit(value[i + 1]);
    int lo = hex_digit(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Accepts decimal digits only, with no sign or space. Ten digits cannot overflow the 64-bit sum,
// so the range is checked once at the end: 4294967295 passes, 4294967296 does not.
std::optional<DWORD> parse_number(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<DWORD>(v);
}

// Writes the new text beside the target and renames it over the old file, which stays untouched if
// any step fails. The temporary file must be in the same folder, since rename does not work across
// file systems. The pid in its name keeps two processes from writing to the same one.
bool replace_file(const std::string& path, const std::string& contents) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail_with_errno();
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is recorded first because close and unlink may overwrite errno.
      fail_with_errno();
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    // write may take fewer bytes than asked, so the loop continues from what was stored.
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    fail_with_errno();
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A plain file's text; nothing else in its place is opened so that the open
// could wait (a pipe would wait for a writer).
std::optional<std::string> read_small_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  // The type is checked on the open descriptor, so it describes the very file that is read.
  // Without a regular file the text stays empty, the loop is skipped and nothing is returned.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.emplace();
  char buf[4096];
  while (text) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) text.reset();
      break;
    }
    text->append(buf, static_cast<size_t>(n));
    // Too long a file gives no text at all, not a cut one; resetting it also ends the loop.
    if (text->size() > kMaxRecordBytes) text.reset();
  }
  close(fd);
  return text;
}

// The entry must have the expected type, belong to the effective user or root, and not be writable
// by group or others.
bool trusted_status(const struct stat& st, bool folder) {
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// Uses lstat, so a symbolic link is judged as itself and refused, being neither a folder nor a
// regular file.
bool trusted_entry(const std::string& path, bool folder) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail_with_errno();
  if (!trusted_status(st, folder)) return fail_with(ERROR_UNSAFE_SERVICE_DATABASE);
  return true;
}

// Builds the folders from the top down and checks them. For "/var/lib/service-manager" the loop
// visits "/var" and "/var/lib"; starting the search at 1 skips the leading slash.
bool ensure_layout(const std::string& db) {
  if (db.empty()) return fail_with(ERROR_PATH_NOT_FOUND);
  // Parents of the database folder are made as ordinary folders.  One that
  // others may write lets them put a folder of theirs in the database's place.
  for (size_t pos = db.find('/', 1); pos != std::string::npos; pos = db.find('/', pos + 1)) {
    std::string parent = db.substr(0, pos);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return fail_with_errno();
    struct stat st;
    if (stat(parent.c_str(), &st) != 0) return fail_with_errno();
    if (others_may_write(st)) return fail_with(ERROR_UNSAFE_SERVICE_DATABASE);
  }
  if (!make_folder(db) || !make_folder(db + "/services") || !make_folder(db + "/objects")) {
    return false;
  }
  // The database folder itself may be reached through a symbolic link.
  struct stat st;
  if (stat(db.c_str(), &st) != 0) return fail_with_errno();
  if (!trusted_status(st, true)) return fail_with(ERROR_UNSAFE_SERVICE_DATABASE);
  return trusted_entry(db + "/services", true) && trusted_entry(db + "/objects", true);
}

// The lock belongs to the open file, and closing its last descriptor frees it, also when the
// process ends. The lock file itself is left in place. Whether a held lock fails at once or waits
// depends on LOCK_NB in the operation.
std::optional<FileLock> FileLock::acquire(const std::string& path, int operation) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail_with_errno();
    return std::nullopt;
  }
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved because close may change errno.
    int err = errno;
    close(fd);
    SetLastError(err == EWOULDBLOCK ? ERROR_SERVICE_DATABASE_LOCKED : error_from_errno(err));
    return std::nullopt;
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

// Hands the descriptor to the caller with the lock still held; the destructor then has nothing to
// close.
int FileLock::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

size_t character_count(std::string_view ansi) {
  // A lead byte of a double-byte character is 0x81 or above; a text that is
  // not valid in the code page still counts, byte by byte where it fails.
  size_t n = 0;
  // The bytes 41 82 A0 count as two characters: one byte for 41, then a pair. A lead byte at the
  // very end counts alone, so the index never passes the end.
  for (size_t i = 0; i < ansi.size(); ++n) {
    i += static_cast<unsigned char>(ansi[i]) >= 0x81 && i + 1 < ansi.size() ? 2 : 1;
  }
  return n;
}

bool has_control_character(std::string_view text) {
  // The bytes are read as unsigned; as signed values those from 0x80 up would be negative and pass
  // for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The limit must be at least 65, one for ":" and 64 for the digest, or the subtraction wraps
// around. The digest covers the whole name, so long names with the same beginning still differ.
std::string shortened_name(const std::string& name, size_t limit, std::string_view escape) {
  // A prefix that keeps escapes whole, then ":" (which names never hold
  // otherwise) and the digest of the whole name.
  const std::string digest = sha256_hex(name);
  size_t keep = std::min(name.size(), limit - 1 - digest.size());
  // The escape's first character stands only at the start of an escape,
  // which is that text and two hexadecimal digits.
  const size_t escape_length = escape.size() + 2;
  // Looks for an escape that the cut would split. With "%" and a cut at 10, a "%" at index 8 has
  // only one digit before the cut, so the cut moves back to 8.
  for (size_t back = 1; back < escape_length && back <= keep; ++back) {
    if (name[keep - back] == escape[0]) {
      keep -= back;
      break;
    }
  }
  return name.substr(0, keep) + ":" + digest;
}

// Turns a service name into its folder name. Names that differ only in ASCII case give the same
// key, which is what makes lookups ignore case: "Print Spooler" and "print spooler" both become
// "print%20spooler".
std::optional<std::string> service_key(std::string_view ansi_name) {
  if (ansi_name.empty() || ansi_name.find_first_of("/\\") != std::string_view::npos ||
      has_control_character(ansi_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::optional<std::string> utf8 = ansi_to_utf8(ansi_name);
  if (!utf8 || character_count(ansi_name) > kMaxServiceNameCharacters) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::string key;
  for (unsigned char c : *utf8) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // A leading dot is escaped, so a key can't be "." or "..". A colon is escaped too, which
    // leaves ":" free to mark a shortened name.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        (c == '.' && !key.empty())) {
      key += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      key += buf;
    }
  }
  if (key.size() > kMaxFolderName) key = shortened_name(key, kMaxFolderName, "%");
  return key;
}

std::string service_folder(const std::string& db, const std::string& key) {
  return db + "/services/" + key;
}

// Accepts a record only when complete: an unknown field, a malformed value or a missing field
// makes it corrupt. The caller's record is assigned at the very end, so a failure leaves it
// unchanged.
bool read_record(const std::string& folder, ServiceRecord& record) {
  struct stat st;
  // Checked apart from trusted_entry so that an absent service gets its own error.
  if (lstat(folder.c_str(), &st) != 0) return fail_with(ERROR_SERVICE_DOES_NOT_EXIST);
  if (!trusted_entry(folder, true)) return false;
  if (lstat((folder + "/config").c_str(), &st) != 0) return fail_with(ERROR_FILE_CORRUPT);
  if (!trusted_entry(folder + "/config", false)) return false;
  std::optional<std::string> text = read_small_file(folder + "/config");
  if (!text) return fail_with(ERROR_FILE_CORRUPT);
  ServiceRecord r;
  unsigned seen = 0;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first "=", so a value such as a command line may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail_with(ERROR_FILE_CORRUPT);
    std::string field = line.substr(0, eq);
    std::optional<std::string> value = unescape_value(line.substr(eq + 1));
    if (!value) return fail_with(ERROR_FILE_CORRUPT);
    // Parsed for every field, but a text field ignores the result.
    std::optional<DWORD> number = parse_number(*value);
    auto need_number = [&](DWORD& out, unsigned bit) {
      if (!number) return false;
      out = *number;
      seen |= bit;
      return true;
    };
    bool ok = true;
    if (field == "uid") {
      r.uid = *value;
      seen |= 1;
    } else if (field == "name") {
      r.name = *value;
      seen |= 2;
    } else if (field == "display") {
      r.display_name = *value;
      seen |= 4;
    } else if (field == "type") {
      ok = need_number(r.type, 8);
    } else if (field == "start") {
      ok = need_number(r.start_type, 16);
    } else if (field == "error") {
      ok = need_number(r.error_control, 32);
    } else if (field == "binary") {
      r.binary_path = *value;
      seen |= 64;
    } else if (field == "description") {
      r.description = *value;
      seen |= 128;
    } else if (field == "deleted") {
      ok = number && *number <= 1;
      if (ok) r.deleted = *number == 1;
      seen |= 256;
    } else {
      ok = false;
    }
    if (!ok) return fail_with(ERROR_FILE_CORRUPT);
  }
  // Nine fields set the bits 1 to 256, which add up to 511. A new field needs the next bit, a new
  // total here and a line in write_record.
  if (seen != 511 || r.name.empty()) return fail_with(ERROR_FILE_CORRUPT);
  record = r;
  return true;
}

bool write_record(const std::string& folder, const ServiceRecord& r) {
  std::string text;
  text += "uid=" + escape_value(r.uid) + "\n";
  text += "name=" + escape_value(r.name) + "\n";
  text += "display=" + escape_value(r.display_name) + "\n";
  text += "type=" + std::to_string(r.type) + "\n";
  text += "start=" + std::to_string(r.start_type) + "\n";
  text += "error=" + std::to_string(r.error_control) + "\n";
  text += "binary=" + escape_value(r.binary_path) + "\n";
  text += "description=" + escape_value(r.description) + "\n";
  text += std::string("deleted=") + (r.deleted ? "1" : "0") + "\n";
  // What the reader would refuse is never written.
  if (text.size() > kMaxRecordBytes) return fail_with(ERROR_SERVICE_RECORD_TOO_LARGE);
  return replace_file(folder + "/config", text);
}

// Gives 0 when no identity can be had for the pid.
unsigned long long process_start_time(pid_t pid) {
  std::optional<ProcessIdentity> identity = process_identity(pid);
  return identity ? identity->start_time : 0;
}

// An empty list is stored as no file at all, so a file that is already missing counts as success.
bool write_processes(const std::string& folder, const std::vector<ProcessIdentity>& processes) {
  const std::string path = folder + "/processes";
  if (processes.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail_with_errno();
    return true;
  }
  std::ostringstream out;
  for (const ProcessIdentity& p : processes) {
    out << p.pid << ' ' << p.start_time << ' ' << p.group << '\n';
  }
  return replace_file(path, out.str());
}

// Ends the processes listed by write_processes, then removes the list. Every line is checked
// before any process is touched, and a damaged list stays on disk.
void end_left_processes(const std::string& folder) {
  const std::string path = folder + "/processes";
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !trusted_entry(path, false)) return;
  std::optional<std::string> text = read_small_file(path);
  if (!text) return;
  std::vector<ProcessIdentity> recorded;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long long pid = 0, group = 0;
    unsigned long long start = 0;
    std::string rest;
    // A line must hold exactly three numbers. Values of 1 or below are refused: pid 1 is init, and
    // kill gives 0 and negative numbers a meaning wider than one process.
    if (!(fields >> pid >> start >> group) || (fields >> rest) || pid <= 1 || group <= 1 ||
        pid > 0x7FFFFFFF || group > 0x7FFFFFFF) {
      return;  // damaged: nothing in it is acted on
    }
    recorded.push_back({static_cast<pid_t>(pid), start, static_cast<pid_t>(group)});
  }
  end_recorded_processes(recorded, real_clock(), kLeftProcessGraceMs);
  unlink(path.c_str());
}

// Returns the stored status, corrected when the process behind it is gone. A missing or unreadable
// file means stopped.
StatusRecord current_status(const std::string& folder, DWORD service_type) {
  StatusRecord s;
  s.status.dwServiceType = service_type;
  s.status.dwCurrentState = SERVICE_STOPPED;
  std::optional<std::string> text = read_small_file(folder + "/status");
  if (!text) return s;
  std::istringstream in(*text);
  std::string f[9];
  for (std::string& x : f) in >> x;
  // The order of the words in the file, which write_status must match; the service type comes
  // seventh, unlike in SERVICE_STATUS. In "4 1 0 0 0 0 16 812 55021" the state is 4, the type 16,
  // the pid 812 and the start time 55021.
  DWORD* targets[7] = {&s.status.dwCurrentState,       &s.status.dwControlsAccepted,
                       &s.status.dwWin32ExitCode,      &s.status.dwServiceSpecificExitCode,
                       &s.status.dwCheckPoint,         &s.status.dwWaitHint,
                       &s.status.dwServiceType};
  bool ok = true;
  for (int i = 0; i < 7 && ok; ++i) {
    std::optional<DWORD> v = parse_number(f[i]);
    ok = v.has_value();
    if (ok) *targets[i] = *v;
  }
  std::optional<DWORD> pid = parse_number(f[7]);
  char* end = nullptr;
  unsigned long long start = std::strtoull(f[8].c_str(), &end, 10);
  ok = ok && pid && !f[8].empty() && end && *end == '\0';
  if (!ok || s.status.dwCurrentState < SERVICE_STOPPED || s.status.dwCurrentState > SERVICE_PAUSED) {
    // A damaged status file says nothing about a process; it counts as stopped.
    StatusRecord stopped;
    // A fresh record is returned because the other may already hold some of the parsed values.
    stopped.status.dwServiceType = service_type;
    stopped.status.dwCurrentState = SERVICE_STOPPED;
    return stopped;
  }
  s.pid = static_cast<pid_t>(*pid);
  s.start_time = start;
  // The pid alone is not enough, since the system reuses pids. If 812 was recorded with start time
  // 55021 and now runs with 90000, it is another process.
  const bool process_gone = s.pid <= 0 || process_start_time(s.pid) != s.start_time;
  if (process_gone) end_left_processes(folder);
  // A service that reported stopped keeps its own exit code; only one that vanished in another
  // state gets ERROR_PROCESS_ABORTED.
  if (s.status.dwCurrentState != SERVICE_STOPPED && process_gone) {
    s.status.dwCurrentState = SERVICE_STOPPED;
    s.status.dwControlsAccepted = 0;
    s.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    s.status.dwServiceSpecificExitCode = 0;
    s.status.dwCheckPoint = 0;
    s.status.dwWaitHint = 0;
    s.pid = 0;
    s.start_time = 0;
    // Stored so that later readers find the stopped state without a process to compare.
    write_status(folder, s);
  }
  return s;
}

bool write_status(const std::string& folder, const StatusRecord& s) {
  std::ostringstream out;
  out << s.status.dwCurrentState << ' ' << s.status.dwControlsAccepted << ' '
      << s.status.dwWin32ExitCode << ' ' << s.status.dwServiceSpecificExitCode << ' '
      << s.status.dwCheckPoint << ' ' << s.status.dwWaitHint << ' ' << s.status.dwServiceType
      << ' ' << s.pid << ' ' << s.start_time << '\n';
  return replace_file(folder + "/status", out.str());
}

// Names are gathered before anything is unlinked, so the folder does not change during the scan.
// Only files and links go; a subfolder would make rmdir fail and leave the folder standing.
void remove_service_folder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir != nullptr) {
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
    for (const std::string& n : names) unlink((folder + "/" + n).c_str());
  }
  rmdir(folder.c_str());
}

// A Unix socket address holds only about a hundred bytes, and this path stays short however deep
// the database lies: descriptor 7 gives "/proc/self/fd/7/control". It works only in the calling
// process and while the descriptor is open.
std::string control_socket_path(int folder_fd) {
  return "/proc/self/fd/" + std::to_string(folder_fd) + "/control";
}

}  // namespace win::scmdb
