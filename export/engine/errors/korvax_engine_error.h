// The engine's exception class, through which every engine error travels up.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "classlib/exceptions.h"
#include "engine/errors/engine_error.h"

namespace korvax {

// The one exception class of every engine failure.  The dataset components
// and the export program catch it and read EngineCode where they must tell
// one failure from another (GetEngineErrorCode).
//
// Message: "KORVAX Engine Error # " + code + " " + the code's message text.
// The message and the context are copied from the last-error record when it
// is constructed, all under one hold of the record's lock, so they always
// describe the same raise.
class EKORVAXEngineError : public classlib::EDatabaseError {
 public:
  explicit EKORVAXEngineError(EngineErrorCode code);

  // The names the dataset components use: the code, the operating-system
  // and socket error codes at the time of the failure, and the seven context
  // strings (server, user, database, table, field, index, extra text).
  EngineErrorCode EngineCode() const noexcept { return errorCode_; }
  std::int32_t OSCode() const noexcept { return osErrorCode_; }
  std::int32_t SocketCode() const noexcept { return socketErrorCode_; }
  const std::string& ContextServer() const noexcept { return server_; }
  const std::string& ContextUser() const noexcept { return user_; }
  const std::string& ContextDatabase() const noexcept { return database_; }
  const std::string& ContextTable() const noexcept { return table_; }
  const std::string& ContextField() const noexcept { return field_; }
  const std::string& ContextIndex() const noexcept { return index_; }
  const std::string& ContextExtra() const noexcept { return extra_; }

  // The same values under the engine's own names.
  EngineErrorCode ErrorCode() const noexcept { return errorCode_; }
  std::int32_t OSErrorCode() const noexcept { return osErrorCode_; }
  std::int32_t SocketErrorCode() const noexcept { return socketErrorCode_; }
  const std::string& ServerName() const noexcept { return server_; }
  const std::string& UserName() const noexcept { return user_; }
  const std::string& DatabaseName() const noexcept { return database_; }
  const std::string& TableName() const noexcept { return table_; }
  const std::string& FieldName() const noexcept { return field_; }
  const std::string& IndexName() const noexcept { return index_; }
  const std::string& ExtraText() const noexcept { return extra_; }

 private:
  struct Snapshot;
  EKORVAXEngineError(EngineErrorCode code, Snapshot&& s);

  EngineErrorCode errorCode_;
  std::int32_t osErrorCode_ = 0;
  std::int32_t socketErrorCode_ = 0;
  std::string server_, user_, database_, table_, field_, index_, extra_;
};

// Throws EKORVAXEngineError for the code without touching the last-error record.
[[noreturn]] void KORVAXError(EngineErrorCode code);

// The engine code of an exception: its own for EKORVAXEngineError, else 11047.
EngineErrorCode GetEngineErrorCode(const std::exception& e);

}  // namespace korvax
