// The service database folder, shared by the manager calls (scm.cpp) and the
// service side (service_dispatcher.cpp).  Not for use outside this layer.
//
// Layout (all folders mode 0700, files 0600):
//   <db>/lock                  the database lock: flock LOCK_EX while held
//   <db>/mutex                 flock LOCK_EX around every read-modify-write below
//   <db>/objects/<name>        named objects (named_event.h)
//   <db>/services/<key>/       one folder per service; <key> is the service name
//                              in UTF-8, ASCII letters lower-cased, and every byte
//                              other than [a-z0-9._-] written as %XX; a key over
//                              255 bytes is cut and ends in ":" and a digest
//     config                   lines "field=value", the value with every byte
//                              below 0x20, 0x7F and "%" written as %XX; fields:
//                              uid, name, display, type, start, error, binary,
//                              description, deleted (0 or 1); all required
//     status                   one line of decimal numbers: state, accepted
//                              controls, Win32 exit code, service exit code,
//                              check point, wait hint, service type, process id,
//                              process start time (clock ticks after boot, from
//                              /proc/<pid>/stat); absent means stopped
//     processes                the processes the running service answers for
//                              besides itself (its server's), one a line of
//                              three decimal numbers: process id, start time,
//                              process group; absent when there are none
//     stderr                   the standard error stream of the service process
//                              the folder backend started last (its notices,
//                              such as lost log lines), replaced at each start
//     control                  the running service's control socket (stream):
//                              the caller writes a 4-byte control code, the
//                              service answers a 4-byte result (0 or an error
//                              code) once its handler returned
// Files are replaced by writing a temporary file and renaming it, so readers
// never see half a record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/scm.h"
#include "platform/win_types.h"

namespace win::scmdb {

// Environment variables through which a started service process learns its
// database folder, its service key and the descriptor of its start channel.
inline constexpr const char* kDatabaseVariable = "SERVICE_DATABASE_DIR";
inline constexpr const char* kServiceKeyVariable = "SERVICE_START_KEY";
inline constexpr const char* kStartChannelVariable = "SERVICE_START_FD";

// Creates the folder layout when missing; false with the last error set.  The
// database folder and its "services" and "objects" folders must belong to this
// process's user or to root and must not be writable by group or others, and
// no folder above it may be open to others (others_may_write in files.h);
// otherwise ERROR_UNSAFE_SERVICE_DATABASE (a record there could name any
// program for the manager to run).
bool ensure_layout(const std::string& db);

// The same rule for one entry of the database (not followed when it is a
// symbolic link, which is refused); false with the last error set.
bool trusted_entry(const std::string& path, bool folder);

// An flock held on a file until destroyed.
class FileLock {
 public:
  // Opens (creating) `path` and takes `operation` (LOCK_EX or LOCK_SH, with or
  // without LOCK_NB); nullopt with the last error set, ERROR_SERVICE_DATABASE_LOCKED
  // when LOCK_NB found it held.
  static std::optional<FileLock> acquire(const std::string& path, int operation);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();
  int release();  // gives up ownership of the descriptor (for SC_LOCK)

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The longest name of a folder or unit, in bytes (the file system's limit).
inline constexpr size_t kMaxFolderName = 255;
// The largest "config" file of a service, which the writer never exceeds and
// the reader refuses as damaged beyond.
inline constexpr size_t kMaxRecordBytes = 1 << 20;

// The folder key of a service name, or nullopt with ERROR_INVALID_NAME for a
// name that is empty, holds "/", "\" or a control character, or has more
// than kMaxServiceNameCharacters characters.  A key longer than
// kMaxFolderName is shortened (shortened_name), so every allowed name has one.
std::optional<std::string> service_key(std::string_view ansi_name);

// `name` (made of plain characters and escapes, each `escape` and two
// hexadecimal digits) cut to a prefix that keeps escapes whole, followed by
// ":" and the SHA-256 of the whole name, so that it has at most `limit` bytes.
// Names never hold ":" otherwise, so a shortened name meets no other.
std::string shortened_name(const std::string& name, size_t limit, std::string_view escape);

// Characters of an ANSI text (double-byte characters count once); whether a
// text holds a byte below 0x20 or 0x7F.
size_t character_count(std::string_view ansi);
bool has_control_character(std::string_view text);

struct ServiceRecord {
  std::string uid;
  std::string name;
  std::string display_name;
  DWORD type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string binary_path;
  std::string description;
  bool deleted = false;
};

struct StatusRecord {
  SERVICE_STATUS status{};
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

std::string service_folder(const std::string& db, const std::string& key);

// The file that takes a started service process's standard error stream on
// the folder backend (under systemd the journal takes it).
inline constexpr const char* kServiceErrorFile = "stderr";

// Reads a service's record; false with ERROR_SERVICE_DOES_NOT_EXIST when there
// is none, ERROR_FILE_CORRUPT when it cannot be read as a record,
// ERROR_UNSAFE_SERVICE_DATABASE when its folder or file is not trusted.
bool read_record(const std::string& folder, ServiceRecord& record);
bool write_record(const std::string& folder, const ServiceRecord& record);

// The stored status (stopped when none) with the liveness rule applied: a
// status other than stopped whose process is gone becomes stopped with
// ERROR_PROCESS_ABORTED (and is stored so).  Whenever the status's process is
// gone, what it recorded of its other processes is ended first
// (end_left_processes), so a service is never seen stopped, nor started anew,
// while processes it left behind run on.  Call under the database mutex.
StatusRecord current_status(const std::string& folder, DWORD service_type);
bool write_status(const std::string& folder, const StatusRecord& status);

// Replaces the record of the service's other processes; an empty list removes
// it.  Call under the database mutex.
bool write_processes(const std::string& folder, const std::vector<ProcessIdentity>& processes);

// How long left processes have after SIGTERM, and again after SIGKILL.
inline constexpr unsigned kLeftProcessGraceMs = 5000;

// Ends the recorded processes of a service whose process is gone, as far as
// they still run (end_recorded_processes), and removes the record.  A record
// that is not trusted (see trusted_entry) or cannot be read is left alone and
// acted on not at all.  Call under the database mutex.
void end_left_processes(const std::string& folder);

// Removes a service's folder.
void remove_service_folder(const std::string& folder);

// The start time of a process, or 0 when it does not exist or has ended.
unsigned long long process_start_time(pid_t pid);

// The socket address of a service's control channel, reached through an open
// descriptor of its folder so that the address stays short.
std::string control_socket_path(int folder_fd);

}  // namespace win::scmdb
