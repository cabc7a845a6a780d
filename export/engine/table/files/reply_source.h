// TReplySource: how the table files read the values of a server's reply
// without knowing where the reply is kept (the session that received it, or a
// copy a cursor keeps).
#pragma once

#include <cstdint>

#include "engine/errors/engine_error.h"

namespace korvax {

// A source of reply values (the session's reply, or a copy a cursor keeps).
class TReplySource {
 public:
  virtual ~TReplySource() = default;
  // Copies the next value into destination and returns its length; raises
  // when it is missing or longer than capacity.
  virtual std::int32_t ReadReplyData(void* destination, std::int32_t capacity) = 0;
};

// One value of exactly sizeof(T) bytes from a reply source or a session; a
// missing or shorter value is a protocol error (KORVAX_UNCOMPRESS).
template <class T, class Source>
T ReadExactReplyValue(Source& source) {
  T v{};
  if (source.ReadReplyData(&v, sizeof v) != static_cast<std::int32_t>(sizeof v))
    RaiseEngineError(KORVAX_UNCOMPRESS);
  return v;
}

}  // namespace korvax
