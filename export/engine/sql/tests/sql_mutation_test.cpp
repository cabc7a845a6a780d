// Seeded random token edits of valid statements through the fuzz entry: each
// edited text parses or gives an engine error, and never crashes, hangs,
// raises anything else or leaks an expression node.  Longer runs: the
// libFuzzer binary of tests/fuzz.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql_test_support.h"

// C linkage and this exact signature are what libFuzzer expects of its entry point, so the same
// function can serve this test and a fuzz binary. Keep the declaration in step with the
// definition, since no header ties the two together.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace korvax::sql::testing {
namespace {

class SqlMutationTest : public SqlTest {};

// Adjacent string literals are concatenated, so a lost comma would silently merge two seeds into
// one. Adding or removing an entry also changes the modulus of the seed choice and with it the
// edits of the rounds that follow.
const char* const kSeeds[] = {
    "Select * From Data",
    "SELECT DISTINCT a AS x, SUM(b), COUNT(*) FROM t1 t JOIN t2 ON t.k = t2.k LEFT OUTER JOIN t3 "
    "ON t3.k = t.k WHERE a IN (SELECT c FROM u WHERE d = ?) AND b BETWEEN 1 AND 5 GROUP BY a, 2 "
    "HAVING SUM(b) > 1 ORDER BY 1 DESC, a NOCASE TOP 10 WITH LOCKS LANGUAGE 'ANSI Standard' "
    "ENCRYPTED WITH 'pw' NOJOINOPTIMIZE",
    "SELECT a INTO MEMORY r FROM Sales\\t RIGHT JOIN u ON u.a = t.a UNION ALL (SELECT b FROM v) "
    "UNION SELECT c FROM w ORDER BY 1 TOP 2;",
    "INSERT INTO t (a, 'b', c) VALUES (1, 'x' || 'y', ?) NOAUTOINC COMMIT INTERVAL 5 FLUSH",
    "INSERT INTO t (SELECT a, b FROM u WHERE c LIKE 'z%')",
    "UPDATE t x SET a = a + 1, b = ? FROM t x, u JOIN v ON v.k = u.k WHERE x.k = u.k COMMIT FLUSH",
    "DELETE FROM t WHERE a IS NOT NULL COMMIT INTERVAL 3 NOJOINOPTIMIZE",
    "CREATE TABLE IF NOT EXISTS t (a AUTOINC, b CHAR(10) DESCRIPTION 'd' NOT NULL DEFAULT 'q' MIN "
    "a MAX z CHARCASE LOWER, c DECIMAL(10,2), d BLOB(1,2), e MEMO, CONSTRAINT k UNIQUE PRIMARY KEY "
    "(a) COMPRESS FULL TEXT INDEX (b) STOP WORDS 'a an' SPACE CHARS ' ' INCLUDE CHARS 'x' "
    "DESCRIPTION 'T' BLOB BLOCK SIZE 1024 USER MAJOR VERSION 2 LAST AUTOINC -4)",
    "ALTER TABLE MEMORY t ADD COLUMN c INT AT 1, REDEFINE b nb CHAR(5) DEFAULT x, DROP d, "
    "DROP CONSTRAINT k PRIMARY KEY, ADD PRIMARY KEY (c) NOBACKUP",
    "CREATE UNIQUE DESC NOCASE INDEX IF NOT EXISTS i ON dir\\t (a, 'b c') COMPRESS DUPBYTE",
    "DROP INDEX IF EXISTS dir\\t.i; DROP TABLE IF EXISTS MEMORY t",
    "START TRANSACTION; COMMIT WORK FLUSH; ROLLBACK WORK",
};

const char* const kVocabulary[] = {
    "SELECT", "FROM",   "WHERE",   "JOIN",    "LEFT",     "RIGHT",    "FULL",   "OUTER", "ON",
    "UNION",  "ALL",    "ORDER",   "BY",      "GROUP",    "HAVING",   "TOP",    "INTO",  "MEMORY",
    "INSERT", "VALUES", "UPDATE",  "SET",     "DELETE",   "CREATE",   "TABLE",  "INDEX", "ALTER",
    "ADD",    "DROP",   "REDEFINE", "PRIMARY", "KEY",     "COMMIT",   "INTERVAL", "IF",  "NOT",
    "EXISTS", "AS",     "NULL",    "TEXT",    "STOP",     "WORDS",    "LANGUAGE", "SORT", "CAST",
    "COUNT",  "SUM",    "IN",      "LIKE",    "BETWEEN",  "AND",      "OR",     "(",     ")",
    ",",      ".",      ";",       "=",       "\\",       "?",        "*",      "-",     "'x'",
    "''",     "[b]",    "1",       "0",       "99999999999", "70000", "1.5e3",  "/*",    "'",
    "\"",     "[",      "#65",     "CHAR(5)", "INT",      "BLOB",     "||",     "<>",
};

// Identifiers, numbers, quoted strings, bracketed names and single symbols.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    // Starting at i + 1 makes each pass consume at least one character, so the loop ends for every
    // input. A symbol keeps this length: "||" becomes two tokens, and "-4" becomes "-" and "4".
    std::size_t j = i + 1;
    // The casts matter because isalnum is undefined for a negative char. A dot only continues a
    // token, so "t1.k" stays whole while "10,2" gives three tokens.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' ||
                                 text[j] == '.'))
        ++j;
    } else if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : c;
      while (j < text.size() && text[j] != close) ++j;
      // Takes in the closing character, so 'a an' is one token with its blank. Without a closing
      // character j is already at the end, and the minimum keeps it from passing the end.
      j = std::min(text.size(), j + 1);
    }
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

TEST_F(SqlMutationTest, SeedsAreValidStatements) {
  for (const char* seed : kSeeds) {
    SCOPED_TRACE(seed);
    // Code 0 means that no engine error was raised; otherwise the extra text of the error is
    // printed beside the seed from the trace.
    const auto e = PrepareError(seed);
    EXPECT_EQ(e.code, 0) << e.extra;
  }
}

TEST_F(SqlMutationTest, TokenEditsOfValidStatementsParseOrGiveEngineErrors) {
  // A fixed seed, a generator whose sequence the standard prescribes, and plain modulo instead of
  // a library distribution make every run produce the same edits, so a failing round can be
  // repeated.
  std::mt19937 random(20261215);
  for (const char* seed : kSeeds)
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed), std::strlen(seed));
  for (int round = 0; round < 6000; ++round) {
    std::vector<std::string> tokens = Tokens(kSeeds[random() % std::size(kSeeds)]);
    const int edits = 1 + static_cast<int>(random() % 4);
    // Erasing can use up the tokens: four erasures empty "Select * From Data". The emptiness test
    // then prevents a modulo by zero in the next line.
    for (int e = 0; e < edits && !tokens.empty(); ++e) {
      const std::size_t at = random() % tokens.size();
      switch (random() % 5) {
        case 0:
          tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          // Doubles the token. The inserted value is a reference into the same vector, which
          // vector::insert has to support even when it moves elements.
          tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens[at]);
          break;
        case 2:
          // The last token has no right neighbour, so this edit then changes nothing but still
          // counts as one of the one to four edits.
          if (at + 1 < tokens.size()) std::swap(tokens[at], tokens[at + 1]);
          break;
        case 3:
          tokens[at] = kVocabulary[random() % std::size(kVocabulary)];
          break;
        default:
          tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                        kVocabulary[random() % std::size(kVocabulary)]);
      }
    }
    std::string text;
    // About one token in eight is joined to the next without a blank, so "FROM" and "t" may become
    // "FROMt" and reach the tokenizer as a different word.
    for (const std::string& t : tokens) text += t + (random() % 8 ? " " : "");
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
}

}  // namespace
}  // namespace korvax::sql::testing
