// SQLite as the oracle of the differential tests: an in-memory database
// whose query results come back as the engine tests' text rows.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sql/tests/execution_support.h"
#include "platform/codepage.h"

namespace korvax::sql::testing {

// Owns one in-memory connection, so tables made through Exec last as long as the object. Failures
// to run or prepare a statement are recorded as test failures, not thrown.
class Sqlite {
 public:
  Sqlite() {
    sqlite3_open(":memory:", &db_);
    // By default SQLite's LIKE ignores ASCII case, so 'A%' would also match 'alex'.
    Exec("PRAGMA case_sensitive_like = ON");
    // COLLATE GBK: texts ordered by their bytes in code page 936, as the
    // keys of the engine's indexes order them.
    sqlite3_create_collation(db_, "GBK", SQLITE_UTF8, nullptr, &CompareGbk);
  }
  ~Sqlite() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << (error ? error : "?") << " in " << sql;
      sqlite3_free(error);
    }
  }
  // Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT leaves the number unchanged.
  int Changes() const { return sqlite3_changes(db_); }
  Rows Query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << sqlite3_errmsg(db_) << " in " << sql;
      return rows;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // The type belongs to this row's value, not to the column's declaration, so it can differ
        // from row to row.
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row.emplace_back("NULL"); break;
          case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: {
            char text[64];
            // Fixed six decimals: 2.5 becomes "2.500000".
            std::snprintf(text, sizeof text, "%.6f", sqlite3_column_double(st, i));
            row.emplace_back(text);
            break;
          }
          default: row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); break;
        }
      }
      rows.push_back(std::move(row));
    }
    // An unfinalized statement would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(st);
    return rows;
  }

 private:
  // SQLite passes byte lengths without a terminating zero. The comparison treats bytes as
  // unsigned, so 'A' (41) sorts before 李 (C0 EE), and a prefix before the longer text.
  static int CompareGbk(void*, int n1, const void* a, int n2, const void* b) {
    const std::string x = platform::Utf8ToCodePage(std::string(static_cast<const char*>(a), n1), 936);
    const std::string y = platform::Utf8ToCodePage(std::string(static_cast<const char*>(b), n2), 936);
    return x.compare(y);
  }
  sqlite3* db_ = nullptr;
};

}  // namespace korvax::sql::testing
