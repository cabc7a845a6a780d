/*
 * Gives an insert-only view of one table. Open reads the table's definition through the connection
 * and makes one AdoField per column together with a single row buffer; the fields hold no values
 * themselves but write into that buffer by position. A row goes through Append, field writes and
 * Post, which hands the buffer to the Database, and Close flushes what was posted. The inserting
 * flag is what allows field writes, so they are refused before Append and after Post or Cancel.
 */
#include "jet/ado_query.h"

#include <cstdint>
#include <cstring>

#include "classlib/exceptions.h"
#include "jet/jet_error.h"
#include "jet/text.h"

namespace jet {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Sets `out` to the variant's value; a text reuses out's buffer.  Only a
// text's bytes are read, so another kind leaves them as they were (the
// in-place fills empty them).
void AssignVariant(const classlib::Variant& v, jet::Value& out) {
  using K = classlib::Variant::Kind;
  // Cleared for every kind, since a flag left from Ucs2TextToFill would make a new UTF-8 text be
  // read as UCS-2.
  out.ucs2 = false;
  switch (v.kind()) {
    case K::kEmpty: case K::kNull: out.kind = jet::Value::kNull; break;
    case K::kBoolean: out.kind = jet::Value::kBool; out.i = v.AsBool(); break;
    case K::kInteger: out.kind = jet::Value::kInt; out.i = v.AsInt(); break;
    case K::kDouble: out.kind = jet::Value::kDouble; out.d = v.AsDouble(); break;
    case K::kCurrency: out.kind = jet::Value::kCurrency; out.i = v.AsCurrencyScaled(); break;
    case K::kDate: out.kind = jet::Value::kDate; out.d = v.AsDate(); break;
    case K::kString: out.kind = jet::Value::kText; out.s = v.AsString(); return;
  }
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
  // Four words without the Where clause, six with it. The condition must be the single word "1=0";
  // written as "1 = 0" it makes eight words and is refused.
  if (w.size() != 4 && w.size() != 6) return false;
  if (Lower(w[0]) != "select" || w[1] != "*" || Lower(w[2]) != "from") return false;
  if (w.size() == 6 && (Lower(w[4]) != "where" || w[5] != "1=0")) return false;
  table = w[3][0] == '\x01' ? w[3].substr(1) : w[3];
  return !table.empty();
}

}  // namespace

AdoField::AdoField(AdoQuery* owner, std::string name, uint8_t type, size_t position)
    : owner_(owner), name_(std::move(name)), type_(type), position_(position) {}

// Looks the value up in the owner's row at each call, so a field is usable only while its query
// exists and is open.
jet::Value& AdoField::Slot() const { return owner_->row_[position_]; }

void AdoField::CheckEditing() const {
  if (!owner_->inserting_) throw classlib::EDatabaseError("Dataset not in edit or insert mode");
}

void AdoField::SetAsString(const std::string& text) {
  CheckEditing();
  jet::Value& slot = Slot();
  slot.kind = jet::Value::kText;
  slot.ucs2 = false;
  slot.s = text;
}

// Takes over the caller's string instead of copying its bytes.
void AdoField::SetAsString(std::string&& text) {
  CheckEditing();
  jet::Value& slot = Slot();
  slot.kind = jet::Value::kText;
  slot.ucs2 = false;
  slot.s = std::move(text);
}

// The first call after Append finds a null and empties the old bytes while keeping their buffer. A
// further call in the same row finds a text and returns it with its content, so a caller that
// wants a fresh text must clear it.
std::string& AdoField::TextToFill() {
  CheckEditing();
  jet::Value& slot = Slot();
  if (slot.kind != jet::Value::kText) slot.s.clear();  // another kind's leftover
  slot.kind = jet::Value::kText;
  slot.ucs2 = false;
  return slot.s;
}

std::string* AdoField::Ucs2TextToFill() {
  CheckEditing();
  // Checked before the slot is touched, so a null return leaves the field's value as it was and
  // the caller can fall back on another setter.
  if (type_ != kTypeText && type_ != kTypeMemo) return nullptr;
  jet::Value& slot = Slot();
  if (slot.kind != jet::Value::kText) slot.s.clear();  // another kind's leftover
  slot.kind = jet::Value::kText;
  slot.ucs2 = true;
  return &slot.s;
}

void AdoField::SetValue(const classlib::Variant& v) {
  CheckEditing();
  AssignVariant(v, Slot());
}

void AdoField::Clear() {
  CheckEditing();
  Slot() = jet::Value::Null();
}

// Needs no insert in progress: after Post the row still holds the posted values, until the next
// Append makes them null.
classlib::Variant AdoField::Value() const {
  const jet::Value& v = Slot();
  switch (v.kind) {
    case jet::Value::kNull: return classlib::Variant::Null();
    case jet::Value::kBool: return classlib::Variant::FromBool(v.i != 0);
    case jet::Value::kInt: return classlib::Variant::FromInt(v.i);
    case jet::Value::kCurrency: return classlib::Variant::FromCurrency(v.i);
    case jet::Value::kDouble: return classlib::Variant::FromDouble(v.d);
    case jet::Value::kDate: return classlib::Variant::FromDate(v.d);
    case jet::Value::kText:
      // Callers get UTF-8 whichever way the text was filled in.
      if (v.ucs2)
        return classlib::Variant::FromString(Ucs2ToUtf8(reinterpret_cast<const uint8_t*>(v.s.data()), v.s.size()));
      return classlib::Variant::FromString(v.s);
    // The bytes are handed over as they are, with no conversion.
    case jet::Value::kBinary: return classlib::Variant::FromString(v.s);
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
  // The steps that can be refused, finding the table and reading its definition, come before the
  // field list is rebuilt, and active_ is set last.
  TableDef def = TranslateJetErrors([&] { return db.Definition(*t); });
  fields_.clear();
  name_keys_.clear();
  next_lookup_ = 0;
  for (const Column& c : def.columns) {
    // The size before the push is the new field's index, so position, fields_, name_keys_ and row_
    // all line up. The constructor is private, which std::make_unique could not call.
    fields_.push_back(std::unique_ptr<AdoField>(new AdoField(this, c.name, c.type, fields_.size())));
    name_keys_.push_back(NameKey(c.name));
  }
  row_.assign(fields_.size(), jet::Value::Null());
  // Post uses the name as the database holds it, not as the query text spelled it.
  table_ = t->name;
  active_ = true;
}

// The state is reset before the flush, so the query is closed even if writing fails. Field
// pointers handed out earlier are invalid from here on. With the connection already closed there
// is nothing left to flush.
void AdoQuery::Close() {
  if (!active_) return;
  inserting_ = false;
  active_ = false;
  fields_.clear();
  name_keys_.clear();
  next_lookup_ = 0;
  // The rows reach the file here, where a failed write is seen; the sync
  // that makes them durable comes with the connection's close.
  if (connection_.Connected()) TranslateJetErrors([&] { connection_.Db().Flush(false); });
}

AdoField* AdoQuery::FindField(const std::string& name) {
  // From the field after the last one found, wrapping around: the same first
  // match as a search from the start, since field names are unique.
  const std::string key = NameKey(name);
  const size_t n = name_keys_.size();
  // next_lookup_ stays below the field count, or is 0 when there are no fields; Open and Close
  // reset it whenever the list changes.
  size_t i = next_lookup_;
  for (size_t k = 0; k < n; ++k) {
    // With fields A, B and C and B found last, the search starts at C: finding C takes one
    // comparison, finding A takes two.
    if (key == name_keys_[i]) {
      next_lookup_ = i + 1 == n ? 0 : i + 1;
      return fields_[i].get();
    }
    if (++i == n) i = 0;
  }
  return nullptr;
}

AdoField& AdoQuery::FieldByName(const std::string& name) {
  AdoField* f = FindField(name);
  if (!f) throw classlib::EDatabaseError("Field '" + name + "' not found");
  return *f;
}

void AdoQuery::Append() {
  if (!active_) throw classlib::EDatabaseError("Cannot perform this operation on a closed dataset");
  // A row still pending is posted first. If that fails, the exception leaves before the loop
  // below, so the pending values are not lost.
  if (inserting_) Post();
  // A null's text is never read: the one of the last row stays, with its
  // buffer, until a text is filled in place (the fills empty it then).
  for (jet::Value& v : row_) {
    // Only the kind and the flag change. Clearing the text too would lose nothing but the chance
    // to reuse its buffer.
    v.kind = jet::Value::kNull;
    v.ucs2 = false;
  }
  inserting_ = true;
}

void AdoQuery::Post() {
  if (!inserting_) throw classlib::EDatabaseError("Dataset not in edit or insert mode");
  // The flag is cleared only after this succeeds, so a refused row can be corrected and posted
  // again.
  TranslateJetErrors([&] { connection_.Db().Append(table_, row_); });
  inserting_ = false;
}

// The values stay in the row buffer but cannot be posted, and the next Append sets them to null.
void AdoQuery::Cancel() { inserting_ = false; }

}  // namespace jet
