/*
 * Opens a Jet database from an OLE DB connection string and runs two commands on it, emptying a
 * table and dropping one. Open parses the string, checks its keywords and creates the Database,
 * which the connection owns until Close flushes and destroys it. Execute splits its text into
 * words, matches the leading keywords and passes the table name on to the Database. Errors from
 * the Database go through TranslateJetErrors, so that callers see EOleException.
 */
#include "jet/ado_connection.h"

#include <cctype>
#include <vector>

#include "jet/jet_error.h"

namespace jet {
namespace {

// Changes only ASCII letters, whatever the locale, so the bytes of UTF-8 characters pass through
// as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

[[noreturn]] void BadConnectionString() {
  throw EOleException("Format of the initialization string is not valid.", 0);
}

// The words of a command: blanks separate, [ ] enclose one name.
std::vector<std::string> Words(const std::string& sql) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '[') {
      size_t close = sql.find(']', i + 1);
      if (close == std::string::npos)
        throw EOleException("Invalid bracketing of name '" + sql.substr(i) + "'.", 3126);
      // The \x01 marks a bracketed word so that it is not taken for a keyword and an empty pair of
      // brackets still gives a non-empty word. "delete from [My Table]" becomes "delete", "from"
      // and "\x01My Table".
      words.push_back("\x01" + sql.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    size_t j = i;
    while (j < sql.size() && sql[j] != ' ' && sql[j] != '\t' && sql[j] != '\r' && sql[j] != '\n') ++j;
    words.push_back(sql.substr(i, j - i));
    i = j;
  }
  return words;
}

// A table name as written: bracketed (marked with \x01) or plain; names with
// characters Jet does not allow in object names are refused.
std::string TableName(const std::string& word) {
  // Reading word[0] relies on Words, which yields no empty word. The name can still be empty after
  // the marker is removed, as for "[]", and is refused next.
  std::string name = word[0] == '\x01' ? word.substr(1) : word;
  if (name.empty()) throw EOleException("Syntax error in FROM clause.", 3131);
  for (unsigned char c : name)
    if (c < 0x20 || c == '.' || c == '!' || c == '`' || c == '[' || c == ']' || c == ';' || c == '\'' || c == '"')
      throw EOleException("'" + name + "' is not a valid name.  Make sure that it does not include invalid "
                          "characters or punctuation and that it is not too long.",
                          3125);
  return name;
}

}  // namespace

std::map<std::string, std::string> ParseConnectionString(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    // A piece that ends before any "=" may hold only blanks. So ";;" and a closing ";" are
    // accepted, while "abc;" is refused.
    if (semi != std::string::npos && (eq == std::string::npos || semi < eq)) {
      if (!Trim(text.substr(i, semi - i)).empty()) BadConnectionString();
      i = semi + 1;
      continue;
    }
    if (eq == std::string::npos) {
      if (!Trim(text.substr(i)).empty()) BadConnectionString();
      break;
    }
    std::string key = Lower(Trim(text.substr(i, eq - i)));
    if (key.empty()) BadConnectionString();
    size_t j = eq + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string value;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      char q = text[j++];
      // A ";" or "=" inside quotes is plain text here, and a doubled quote adds one: "a;b""c" in
      // double quotes yields a;b"c. Text that ends before the closing quote is refused.
      while (true) {
        if (j >= text.size()) BadConnectionString();
        if (text[j] == q) {
          if (j + 1 < text.size() && text[j + 1] == q) {
            value += q;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += text[j++];
      }
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // Only blanks may stand between the closing quote and the next ";" or the end.
      if (j < text.size() && text[j] != ';') BadConnectionString();
    } else {
      size_t end = text.find(';', j);
      if (end == std::string::npos) end = text.size();
      value = Trim(text.substr(j, end - j));
      j = end;
    }
    // The emplace fails when the key is already there. Keys are lower-cased first, so "Mode" and
    // "mode" count as the same keyword.
    if (!out.emplace(key, value).second) BadConnectionString();
    // Here j is at a ";" or at the end of the text; the ";" is stepped over.
    i = j < text.size() ? j + 1 : j;
  }
  return out;
}

std::string JetConnectionString(const std::string& file) {
  std::string quoted = "\"";
  for (char c : file) {
    // Doubling the quote is what ParseConnectionString undoes, so a file name comes back from it
    // unchanged.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + quoted + ";Persist Security Info=False";
}

AdoConnection::~AdoConnection() {
  try {
    Close();
  } catch (...) {
  }
}

void AdoConnection::Open() {
  // An open connection stays on its file, even if the connection string has been changed since.
  if (db_) return;
  auto keys = ParseConnectionString(connection_string_);
  auto provider = keys.find("provider");
  if (provider == keys.end() || Lower(provider->second) != "microsoft.jet.oledb.4.0")
    throw EOleException("Provider cannot be found. It may not be properly installed.", 0);
  auto source = keys.find("data source");
  if (source == keys.end() || source->second.empty())
    throw EOleException("Could not find file ''.", kErrIo);
  // Only the provider and the data source have an effect. The other keywords listed, and those
  // starting with "jet oledb:", are accepted and ignored; an unknown one is an error.
  for (const auto& [k, v] : keys) {
    if (k == "provider" || k == "data source" || k == "persist security info" || k == "user id" ||
        k == "password" || k == "mode")
      continue;
    if (k.rfind("jet oledb:", 0) == 0) continue;
    BadConnectionString();
  }
  // db_ is set only once the Database is constructed, so a failed open leaves the connection
  // closed.
  db_ = TranslateJetErrors([&] { return std::make_unique<Database>(source->second, true); });
}

void AdoConnection::Close() {
  if (!db_) return;
  // Taking the database out of db_ first means the connection counts as closed, and the Database
  // is destroyed, even when Flush throws.
  std::unique_ptr<Database> db = std::move(db_);
  TranslateJetErrors([&] { db->Flush(); });
}

Database& AdoConnection::Db() {
  if (!db_) throw EOleException("Operation is not allowed when the object is closed.", 0);
  return *db_;
}

void AdoConnection::Execute(const std::string& sql) {
  Database& db = Db();
  std::vector<std::string> w = Words(sql);
  // Tells whether word k is the given lower-case keyword, written in any case. A bracketed word
  // never matches, and k may lie past the end.
  auto is = [&](size_t k, const char* word) { return k < w.size() && w[k][0] != '\x01' && Lower(w[k]) == word; };
  if (is(0, "delete") && is(1, "from")) {
    // Exactly three words are accepted. Fewer means the table name is missing; more, such as a
    // Where clause, is refused rather than ignored, since ignoring it would delete every row.
    if (w.size() != 3) {
      if (w.size() < 3) throw EOleException("Syntax error in FROM clause.", 3131);
      throw EOleException("Only 'Delete From <table>' is supported for DELETE statements.", kErrUnsupported);
    }
    std::string name = TableName(w[2]);
    if (!db.FindTable(name))
      throw EOleException("The Microsoft Jet database engine cannot find the input table or query '" + name +
                              "'.  Make sure it exists and that its name is spelled correctly.",
                          3078);
    TranslateJetErrors([&] { db.DeleteAllRows(name); });
    return;
  }
  if (is(0, "drop") && is(1, "table")) {
    if (w.size() != 3) throw EOleException("Syntax error in DROP TABLE or DROP INDEX.", 3295);
    std::string name = TableName(w[2]);
    TranslateJetErrors([&] { db.DropTable(name); });
    return;
  }
  // An empty command also ends here, as no keyword matches.
  throw EOleException("Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'.",
                      3129);
}

}  // namespace jet
