// Provisional: the last-error record without the message table.
#include "engine/table/engine_error.h"

#include <mutex>

#include "components/korvax_engine_error.h"

namespace korvax {
namespace {
// Recursive, because a thread inside EnterLastErrorLock may still call the functions below, which
// lock again; a plain mutex would block that thread on itself.
std::recursive_mutex lastErrorLock;
// One record for the whole process, not one per thread: the next error raised on any thread
// replaces it.
struct LastError {
  EngineErrorCode code = 0;
  std::int32_t os = 0, socket = 0;
  std::string items[7];
} lastError;
}  // namespace

// Held across several calls, it keeps the code and its items from one error; each call needs a
// LeaveLastErrorLock on the same thread.
void EnterLastErrorLock() { lastErrorLock.lock(); }
void LeaveLastErrorLock() { lastErrorLock.unlock(); }

void SetLastErrorContext(EngineErrorCode code, std::int32_t osError, std::int32_t socketError,
                         std::string_view server, std::string_view user,
                         std::string_view database, std::string_view table,
                         std::string_view field, std::string_view index, std::string_view extra) {
  std::lock_guard guard(lastErrorLock);
  lastError.code = code;
  lastError.os = osError;
  lastError.socket = socketError;
  std::string_view in[7] = {server, user, database, table, field, index, extra};
  // Each item is cut to 255 bytes; the array order is the index order of GetLastErrorContextItem.
  for (int i = 0; i < 7; ++i) lastError.items[i] = std::string(in[i].substr(0, 255));
}

void ClearLastErrorContext() { SetLastErrorContext(0, 0, 0, {}, {}, {}, {}, {}, {}, {}); }

EngineErrorCode GetLastErrorCode() {
  std::lock_guard guard(lastErrorLock);
  return lastError.code;
}

// 0 to 6 are the names, 7 the OS error, 8 the socket error; other indexes give an empty string.
std::string GetLastErrorContextItem(int index) {
  std::lock_guard guard(lastErrorLock);
  if (index >= 0 && index < 7) return lastError.items[index];
  if (index == 7) return std::to_string(lastError.os);
  if (index == 8) return std::to_string(lastError.socket);
  return {};
}

std::string GetEngineErrorMessage(EngineErrorCode) { return "An unknown error occurred"; }
std::string GetEngineErrorName(EngineErrorCode) { return {}; }

void RaiseEngineError(EngineErrorCode code, std::string_view server, std::string_view user,
                      std::string_view database, std::string_view table, std::string_view field,
                      std::string_view index, std::string_view extra) {
  // The record is complete before KORVAXError runs.
  ClearLastErrorContext();
  SetLastErrorContext(code, 0, 0, server, user, database, table, field, index, extra);
  KORVAXError(code);
}

}  // namespace korvax
