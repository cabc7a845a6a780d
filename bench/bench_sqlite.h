// The SQLite peer of the engine benchmarks: a failed call throws with
// SQLite's message.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace korvax::bench {

inline void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace korvax::bench
