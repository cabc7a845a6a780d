// An ADO-like connection to a Jet 4.0 file, standing in for ADO with the
// Jet 4.0 OLE DB provider.  It understands the connection strings the export
// builds ("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=<file>;Persist
// Security Info=False") and runs exactly the commands the export sends:
// "Delete From <table>" and "drop table <table>".
//
// Errors surface as EOleException with a Jet-style English message, which
// the export shows in its dialogs.  Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "classlib/exceptions.h"
#include "jet/database.h"
#include "jet/jet_error.h"

namespace jet {

// The error ADO raises: the provider's message and the Jet error number.
class EOleException : public classlib::Exception {
 public:
  EOleException(std::string message, int jet_code, std::string column = {})
      : Exception(std::move(message)), code_(jet_code), column_(std::move(column)) {}
  int JetCode() const noexcept { return code_; }
  // The column whose value a posted row could not store (UTF-8); empty
  // when the failure is not one column's.
  const std::string& Column() const noexcept { return column_; }

 private:
  int code_;
  std::string column_;
};

// Splits an OLE DB connection string into keywords (lower-cased) and values.
// Values may be quoted with " or ' (a doubled quote inside stands for one);
// an unquoted value runs to the next ";".  A keyword given twice, or text
// that is not "keyword=value", raises EOleException.
std::map<std::string, std::string> ParseConnectionString(const std::string& text);

// Builds the export's connection string for `file`, quoting the file name so
// that no character in it can add or change a keyword.
std::string JetConnectionString(const std::string& file);

class AdoConnection {
 public:
  AdoConnection() = default;
  ~AdoConnection();  // closes; a failing final write is swallowed (call Close to see it)
  AdoConnection(const AdoConnection&) = delete;
  AdoConnection& operator=(const AdoConnection&) = delete;

  void SetConnectionString(std::string text) { connection_string_ = std::move(text); }
  const std::string& ConnectionString() const { return connection_string_; }
  void SetLoginPrompt(bool on) { login_prompt_ = on; }

  // Opens the file named by "Data Source" for reading and writing.
  void Open();
  // Writes pending rows, syncs the file and closes it.
  void Close();
  bool Connected() const { return db_ != nullptr; }
  // The damage the open database has met (Database::Damage); empty when
  // there was none or the connection is closed.
  std::string Damage() const { return db_ ? db_->Damage() : std::string(); }

  // Runs one command (see above; trailing blanks allowed, table names may be
  // bracketed).  Raises EOleException.
  void Execute(const std::string& sql);

  // The open database; raises EOleException when not connected.
  Database& Db();

 private:
  std::string connection_string_;
  bool login_prompt_ = false;
  std::unique_ptr<Database> db_;
};

// Runs `fn`, turning jet::Error into EOleException.
template <typename F>
auto TranslateJetErrors(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error& e) {
    throw EOleException(e.what(), e.Code(), e.Column());
  }
}

}  // namespace jet
