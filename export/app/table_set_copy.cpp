#include "table_set_copy.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "classlib/fields.h"
#include "components/korvax_database.h"
#include "components/korvax_query.h"
#include "components/korvax_session.h"
#include "platform/codepage.h"
#include "platform/path.h"

namespace exportapp {

const std::array<TTableSet, 4> kTableSets = {{
    {"6", "中央党群(6.中央离退休表)"},
    {"7", "中央党群(7.全国离退休表)"},
    {"31", "地方党群(31.离退休干部表)"},
    {"83", "分析系统(83.全国离退休干部统计资料)"},
}};

const TTableSet* FindTableSet(const std::string& number) {
  for (const TTableSet& s : kTableSets)
    if (number == s.number) return &s;
  return nullptr;
}

std::string MemoTextForTarget(std::string bytes) {
  const std::size_t at = bytes.find("\xFF\xFE");
  if (at != std::string::npos) bytes.replace(at, 2, "##");
  return platform::AnsiToUtf8(bytes);
}

bool IsFolder(const std::string& osPath) {
  std::string resolved;
  std::error_code ec;
  return platform::ResolveOsPath(platform::OsPathToEngineName(osPath), resolved) &&
         std::filesystem::is_directory(resolved, ec);
}

TSetOutcome CopyTableSet(jet::AdoConnection& connection, const std::string& dataFolder, const std::string& setNumber,
                         TExportUi& ui) {
  TSetOutcome outcome;
  outcome.number = setNumber;
  const TTableSet* set = FindTableSet(setNumber);
  outcome.name = set != nullptr ? set->name : "";

  const std::string folder = dataFolder + "/" + setNumber;
  if (!IsFolder(folder)) return outcome;
  outcome.folderFound = true;

  std::unique_ptr<jet::AdoQuery> target =
      CDataOperate::OpenQuery(connection, "Select * From Data" + setNumber + " Where 1=0", ui, &outcome.reason);
  if (!target) {
    outcome.failed = true;
    return outcome;
  }

  using korvax::components::TKORVAXDatabase;
  using korvax::components::TKORVAXQuery;
  auto database = std::make_unique<TKORVAXDatabase>(nullptr);
  database->SetDatabaseName("KORVAX" + CDataOperate::NewGuidString());
  auto query = std::make_unique<TKORVAXQuery>(nullptr);
  query->SetDatabaseName(database->DatabaseName());
  query->SetRequestLive(true);

  try {
    // With its own trailing separator the folder keeps one kind of
    // separator in the file names the engine builds (and names in messages).
    database->SetDirectory(platform::OsPathToEngineName(folder + "/"));
    database->Open();
    query->Close();
    query->SetSQL("Select * From Data");
    query->Open();

    // Source fields paired with their target fields, once per set.
    struct Pair {
      classlib::TField* source;
      jet::AdoField* target;
    };
    std::vector<Pair> pairs;
    for (int i = 0; i < query->FieldCount(); ++i) {
      classlib::TField* f = query->Fields()[i];
      if (jet::AdoField* t = target->FindField(platform::AnsiToUtf8(f->FieldName()))) pairs.push_back({f, t});
    }
    // The fields every row sets, looked up with the first row.
    jet::AdoField* year = nullptr;
    jet::AdoField* number = nullptr;
    jet::AdoField* name = nullptr;
    const std::string noYear;
    while (!query->Eof()) {
      target->Append();
      if (year == nullptr) {
        year = &target->FieldByName("统计年度");
        number = &target->FieldByName("套表编号");
        name = &target->FieldByName("套表名称");
      }
      year->SetAsString(noYear);
      number->SetAsString(setNumber);
      name->SetAsString(outcome.name);
      for (const Pair& p : pairs) {
        if (p.source->IsBlob()) {
          p.target->SetAsString(MemoTextForTarget(p.source->AsString()));
          continue;
        }
        // Text goes from the code page to UTF-8, anything else as it is.
        const classlib::Variant v = p.source->AsVariant();
        if (v.kind() == classlib::Variant::Kind::kString)
          p.target->SetAsString(platform::AnsiToUtf8(v.AsString()));
        else
          p.target->SetValue(v);
      }
      target->Post();
      ++outcome.rowsWritten;
      query->Next();
    }
    // Posted rows reach the file here; a failing write must not pass unseen.
    target->Close();
  } catch (const std::exception& e) {
    outcome.failed = true;
    outcome.reason = ExceptionText(e);
  } catch (...) {
    outcome.failed = true;
    outcome.reason = "未知错误";
  }

  query.reset();
  database.reset();
  try {
    target.reset();
  } catch (...) {
  }
  return outcome;
}

}  // namespace exportapp
