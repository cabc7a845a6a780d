// The calling thread's last error, as the platform keeps it, and the system's
// message texts for the codes this layer reports.
#pragma once

#include <optional>
#include <string>

#include "platform/win_types.h"

namespace win {

// Last error of the calling thread; each thread has its own.
DWORD GetLastError();
void SetLastError(DWORD code);

// The code a failing platform call reports for an errno value.  Values with no
// platform counterpart are kept as they are (and then have no message text).
DWORD error_from_errno(int err);

// Sets the last error from errno and returns FALSE, for "fail with errno" exits.
BOOL fail_with_errno();
// Sets the last error to `code` and returns FALSE.
BOOL fail_with(DWORD code);

// The system's message text for `code` in the default language, ending with the
// platform's "\r\n" as the system tables do; nullopt when the system has none.
std::optional<std::string> system_message_text(DWORD code);

}  // namespace win
