/*
 * Represents a named event as a file whose existence stands for the event and whose permissions
 * stand for its access list. create turns the name into a file name, makes or opens that file and
 * takes a shared lock on it. The destructor uses the same lock to find out whether other handles
 * remain.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/ansi_text.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/service_database.h"

namespace win {
namespace {

// Turns an event name into one file name: "Global\App:1" becomes "event.App%3A1". A backslash left
// after the prefix is refused.
std::optional<std::string> object_file_name(std::string_view ansi_name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (ansi_name.substr(0, prefix.size()) == prefix) ansi_name.remove_prefix(prefix.size());
  }
  if (ansi_name.empty() || ansi_name.size() > 250 || ansi_name.find('\\') != std::string_view::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  std::optional<std::string> utf8 = ansi_to_utf8(ansi_name);
  if (!utf8) {
    SetLastError(ERROR_INVALID_NAME);
    return std::nullopt;
  }
  // Object names keep their case; anything but [A-Za-z0-9_-] is escaped.
  std::string out = "event.";
  // "%" is escaped too, so two different names cannot end up as the same file name.
  for (unsigned char c : *utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view ansi_name, bool manual_reset,
                                               bool initially_signalled, bool owner_only) {
  std::optional<std::string> file = object_file_name(ansi_name);
  if (!file) return nullptr;
  std::string db = service_database_folder();
  if (!scmdb::ensure_layout(db)) return nullptr;
  std::string path = db + "/objects/" + *file;
  DWORD result = ERROR_SUCCESS;
  // O_EXCL lets exactly one caller create the file; the others get EEXIST and open it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The umask may have narrowed the mode given to open, so it is set again explicitly.
    if (fchmod(fd, owner_only ? 0600 : 0666) != 0) {
      fail_with_errno();
      close(fd);
      unlink(path.c_str());
      return nullptr;
    }
  } else if (errno == EEXIST) {
    // The creator's permissions decide here; this call's owner_only has no effect on an existing
    // event.
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      fail_with_errno();
      return nullptr;
    }
    result = ERROR_ALREADY_EXISTS;
  } else {
    fail_with_errno();
    return nullptr;
  }
  // Every open handle holds a shared lock; the last one to close removes the name.
  flock(fd, LOCK_SH);
  // Comes last because it must also replace an older error with ERROR_SUCCESS.
  SetLastError(result);
  return std::unique_ptr<NamedEvent>(new NamedEvent(fd, path));
}

NamedEvent::~NamedEvent() {
  // The exclusive lock is refused while another handle holds its shared one, even in this process,
  // because flock locks belong to each separate open.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) unlink(path_.c_str());
  close(fd_);
}

}  // namespace win
