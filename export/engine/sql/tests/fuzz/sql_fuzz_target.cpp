// Fuzz entry for the SQL statement parser.
//
// The input is an SQL text.  It is prepared on a local statement and then
// executed with a query processor that binds and runs nothing, so that every
// further ";"-separated statement of the text is parsed as well.  Engine
// errors are the expected way to refuse a text; anything else (a crash, a
// sanitizer report, another exception, a leaked expression node) is a
// finding.
//
// The same entry runs inside sql_tests over seeded mutations of valid
// statements; tests/fuzz/CMakeLists.txt builds it as a libFuzzer binary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/exp_token.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_engine_services.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"

namespace {

class IdleProcessor : public korvax::sql::TQueryProcessor {
 public:
  void Prepare(korvax::sql::TDataQuery&) override {}
  void Execute(korvax::sql::TDataQuery&, korvax::TDataCursor*& result) override { result = nullptr; }
  void FinishUnion(korvax::sql::TDataQuery&) override {}
  bool ResolveColumnToken(korvax::sql::TDataQuery&, korvax::TExpToken&) override { return false; }
  void ApplySubQueryFilter(korvax::sql::TDataQuery&, korvax::TExpToken&) override {}
  void FreeCursor(korvax::TDataCursor*& cursor) noexcept override { cursor = nullptr; }
  void DropFilter(korvax::TDataCursor*, void*) noexcept override {}
};

void ParseAll(const std::string& text) {
  static korvax::TDataSession session(false);
  korvax::TDataDirectory* directory = session.OpenDataDirectory("", "C:\\Fuzz", false);
  try {
    korvax::sql::TQueryStatement statement(directory);
    statement.Prepare(text);
    korvax::TDataCursor* result = nullptr;
    statement.Execute(result, 0, false, nullptr, 0, nullptr);
  } catch (const korvax::EKORVAXEngineError&) {
  }
  session.CloseDataDirectory(directory, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  korvax::InitializeExpTokenPool();
  static IdleProcessor processor;
  korvax::sql::TQueryProcessor* before = korvax::sql::QueryProcessor();
  korvax::sql::SetQueryProcessor(&processor);
  const std::int64_t inUse = korvax::ExpTokenPool()->InUseCount();
  ParseAll(std::string(reinterpret_cast<const char*>(data), size));
  korvax::sql::SetQueryProcessor(before);
  if (korvax::ExpTokenPool()->InUseCount() != inUse) std::abort();
  return 0;
}
