// Named events.  The names live in the service database folder's "objects"
// folder (the "Global\" and "Local\" prefixes name the same space here).  An
// event exists while a handle to it is open anywhere; nothing here signals or
// waits, only creation, access and lifetime are modelled.
#pragma once

#include <memory>
#include <string_view>

#include "platform/win_types.h"

namespace win {

class NamedEvent {
 public:
  // CreateEventA.  `owner_only` gives the event an access list that admits only
  // the creating account; otherwise any account may open it.  When the event
  // exists already the handle is to that event and the last error is
  // ERROR_ALREADY_EXISTS (ERROR_SUCCESS otherwise); ERROR_ACCESS_DENIED when its
  // access list refuses the caller.  nullptr with the last error on failure.
  static std::unique_ptr<NamedEvent> create(std::string_view ansi_name, bool manual_reset,
                                            bool initially_signalled, bool owner_only);
  ~NamedEvent();  // CloseHandle
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

 private:
  NamedEvent(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace win
