// An ADO-like query over an AdoConnection: commands through ExecSQL, and the
// export's target "Select * From <table> Where 1=0", which yields the table's
// field list and no rows, to which rows are added with Append, field values
// and Post.  Posted rows reach the file when the query or connection closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "classlib/variant.h"
#include "jet/ado_connection.h"
#include "jet/row_codec.h"

namespace jet {

class AdoQuery;

// One field of an open query.  Values are kept until Post.
class AdoField {
 public:
  const std::string& FieldName() const { return name_; }
  uint8_t DataType() const { return type_; }  // the Jet column type code
  // Text as UTF-8; converted to the column's type at Post.
  void SetAsString(const std::string& text);
  void SetAsString(std::string&& text);
  // Makes the value a text and hands out its UTF-8 bytes to be written in
  // place (the buffer of the field's last value is reused).
  std::string& TextToFill();
  // The same as UCS-2LE bytes, for a Text or Memo column only (null for any
  // other): the text as it is stored, not converted again at Post.
  std::string* Ucs2TextToFill();
  void SetValue(const classlib::Variant& v);
  void Clear();
  classlib::Variant Value() const;

 private:
  friend class AdoQuery;
  AdoField(AdoQuery* owner, std::string name, uint8_t type, size_t position);
  void CheckEditing() const;
  jet::Value& Slot() const;
  AdoQuery* owner_;
  std::string name_;
  uint8_t type_;
  size_t position_;  // in the query's row
};

class AdoQuery {
 public:
  // The connection must outlive the query.
  explicit AdoQuery(AdoConnection& connection) : connection_(connection) {}
  ~AdoQuery();  // closes; a failing write is swallowed (call Close to see it)
  AdoQuery(const AdoQuery&) = delete;
  AdoQuery& operator=(const AdoQuery&) = delete;

  void SetSQL(std::string text) { sql_ = std::move(text); }
  const std::string& SQL() const { return sql_; }

  // Runs the text as a command (AdoConnection::Execute).
  void ExecSQL();
  // Opens "Select * From <table> [Where 1=0]"; raises EOleException.
  void Open();
  // Drops an unposted row and writes the posted ones (the connection's
  // Close syncs them).
  void Close();
  bool Active() const { return active_; }
  bool Eof() const { return true; }  // only empty results are opened

  size_t FieldCount() const { return fields_.size(); }
  AdoField& Field(size_t i) { return *fields_.at(i); }
  // nullptr when absent; names compare as Jet compares them (NameKey:
  // without regard to case, trailing blanks aside).
  AdoField* FindField(const std::string& name);
  // Raises classlib::EDatabaseError "Field '<name>' not found".
  AdoField& FieldByName(const std::string& name);

  // Starts a new row with every field null.
  void Append();
  // Writes the row started by Append; raises EOleException (the row stays
  // pending so that it can be corrected or cancelled).
  void Post();
  void Cancel();
  bool Inserting() const { return inserting_; }

 private:
  friend class AdoField;
  AdoConnection& connection_;
  std::string sql_;
  std::string table_;
  bool active_ = false;
  bool inserting_ = false;
  std::vector<std::unique_ptr<AdoField>> fields_;
  // The fields' names as they compare (NameKey), in field order, side by
  // side for FindField.
  std::vector<std::string> name_keys_;
  // The values of the row being inserted, by field; a value that is not a
  // text (a null too) keeps the bytes of an earlier text, which nothing reads.
  std::vector<jet::Value> row_;
  size_t next_lookup_ = 0;       // where FindField starts: callers mostly go in field order
};

}  // namespace jet
