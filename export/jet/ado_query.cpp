#include "jet/ado_query.h"

#include "classlib/exceptions.h"
#include "jet/jet_error.h"

namespace jet {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

jet::Value FromVariant(const classlib::Variant& v) {
  using K = classlib::Variant::Kind;
  switch (v.kind()) {
    case K::kEmpty: case K::kNull: return jet::Value::Null();
    case K::kBoolean: return jet::Value::Bool(v.AsBool());
    case K::kInteger: return jet::Value::Int(v.AsInt());
    case K::kDouble: return jet::Value::Double(v.AsDouble());
    case K::kCurrency: return jet::Value::Currency(v.AsCurrencyScaled());
    case K::kDate: return jet::Value::Date(v.AsDate());
    case K::kString: return jet::Value::Text(v.AsString());
  }
  return jet::Value::Null();
}

// "select * from <name> [where 1=0]", blanks free, name bracketed or plain.
bool ParseSelect(const std::string& sql, std::string& table) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < sql.size()) {
    if (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\r' || sql[i] == '\n') {
      ++i;
      continue;
    }
    if (sql[i] == '[') {
      size_t close = sql.find(']', i);
      if (close == std::string::npos) return false;
      w.push_back("\x01" + sql.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    size_t j = i;
    while (j < sql.size() && sql[j] != ' ' && sql[j] != '\t' && sql[j] != '\r' && sql[j] != '\n') ++j;
    w.push_back(sql.substr(i, j - i));
    i = j;
  }
  if (w.size() != 4 && w.size() != 6) return false;
  if (Lower(w[0]) != "select" || w[1] != "*" || Lower(w[2]) != "from") return false;
  if (w.size() == 6 && (Lower(w[4]) != "where" || w[5] != "1=0")) return false;
  table = w[3][0] == '\x01' ? w[3].substr(1) : w[3];
  return !table.empty();
}

}  // namespace

void AdoField::CheckEditing() const {
  if (!owner_->inserting_) throw classlib::EDatabaseError("Dataset not in edit or insert mode");
}

void AdoField::SetAsString(const std::string& text) {
  CheckEditing();
  value_ = jet::Value::Text(text);
}

void AdoField::SetValue(const classlib::Variant& v) {
  CheckEditing();
  value_ = FromVariant(v);
}

void AdoField::Clear() {
  CheckEditing();
  value_ = jet::Value::Null();
}

classlib::Variant AdoField::Value() const {
  switch (value_.kind) {
    case jet::Value::kNull: return classlib::Variant::Null();
    case jet::Value::kBool: return classlib::Variant::FromBool(value_.i != 0);
    case jet::Value::kInt: return classlib::Variant::FromInt(value_.i);
    case jet::Value::kCurrency: return classlib::Variant::FromCurrency(value_.i);
    case jet::Value::kDouble: return classlib::Variant::FromDouble(value_.d);
    case jet::Value::kDate: return classlib::Variant::FromDate(value_.d);
    case jet::Value::kText: case jet::Value::kBinary: return classlib::Variant::FromString(value_.s);
  }
  return classlib::Variant::Null();
}

AdoQuery::~AdoQuery() {
  try {
    Close();
  } catch (...) {
  }
}

void AdoQuery::ExecSQL() { connection_.Execute(sql_); }

void AdoQuery::Open() {
  if (active_) return;
  std::string table;
  if (!ParseSelect(sql_, table))
    throw EOleException("Only 'Select * From <table> Where 1=0' can be opened here.", kErrUnsupported);
  Database& db = connection_.Db();
  const TableInfo* t = db.FindTable(table);
  if (!t)
    throw EOleException("The Microsoft Jet database engine cannot find the input table or query '" + table +
                            "'.  Make sure it exists and that its name is spelled correctly.",
                        3078);
  TableDef def = TranslateJetErrors([&] { return db.Definition(*t); });
  fields_.clear();
  for (const Column& c : def.columns) fields_.push_back(std::unique_ptr<AdoField>(new AdoField(this, c.name, c.type)));
  table_ = t->name;
  active_ = true;
}

void AdoQuery::Close() {
  if (!active_) return;
  inserting_ = false;
  active_ = false;
  fields_.clear();
  if (connection_.Connected()) TranslateJetErrors([&] { connection_.Db().Flush(); });
}

AdoField* AdoQuery::FindField(const std::string& name) {
  for (auto& f : fields_)
    if (SameName(f->name_, name)) return f.get();
  return nullptr;
}

AdoField& AdoQuery::FieldByName(const std::string& name) {
  AdoField* f = FindField(name);
  if (!f) throw classlib::EDatabaseError("Field '" + name + "' not found");
  return *f;
}

void AdoQuery::Append() {
  if (!active_) throw classlib::EDatabaseError("Cannot perform this operation on a closed dataset");
  if (inserting_) Post();
  for (auto& f : fields_) f->value_ = jet::Value::Null();
  inserting_ = true;
}

void AdoQuery::Post() {
  if (!inserting_) throw classlib::EDatabaseError("Dataset not in edit or insert mode");
  std::vector<jet::Value> values;
  values.reserve(fields_.size());
  for (auto& f : fields_) values.push_back(f->value_);
  TranslateJetErrors([&] { connection_.Db().Append(table_, values); });
  inserting_ = false;
}

void AdoQuery::Cancel() { inserting_ = false; }

}  // namespace jet
