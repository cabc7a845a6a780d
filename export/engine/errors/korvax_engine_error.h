// The engine's exception class, through which every engine error travels up.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "classlib/exceptions.h"
#include "engine/errors/engine_error.h"

namespace korvax {

// Message: "KORVAX Engine Error # " + code + " " + the code's message text.
// The message and the context are copied from the last-error record when it
// is constructed, all under one hold of the record's lock, so they always
// describe the same raise.
class EKORVAXEngineError : public classlib::EDatabaseError {
 public:
  explicit EKORVAXEngineError(EngineErrorCode code);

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
