// TExpressionParser: the engine's one lexer and recursive-descent expression
// parser, over a private copy of one text.
//
// A query statement (SQL) or a cursor (filters) creates one parser and keeps
// it.  The SQL statement parser drives the lexer token by token (NextToken,
// TokenText, TokenIs, TokenKindIs, MarkStart, TextSinceMark) and calls the
// grammar operations wherever it needs an expression, an operand or a data
// type.  Every syntax error is raised through RaiseEngineError with the
// owner's ErrorCode, ErrorDatabaseName and ErrorTableName, and every message
// ends with " in " (or " found in ") and ClauseName.
//
// Trees returned are owned by the caller.  When a parse fails, every node it
// had taken is given back to the pool, and the statement's parameter list
// never hears of its "?" placeholders: they are appended to the list only when
// the outermost parse call succeeds.
//
// Characters are bytes of the process code page: identifiers and bracketed
// names keep the trail byte of a double-byte character whatever its value.
//
// One thread at a time; the parser touches shared state only through the node
// pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/exp_token.h"
#include "engine/library/sql_services.h"
#include "engine/errors/engine_error.h"

namespace korvax {

// Token kinds; any other value is the code of a one-character token.
enum ExpTokenKind : std::uint8_t {
  tkEnd = 0,
  tkIdentifier = 1,
  tkBracketedName = 2,
  tkQuotedString = 3,
  tkCharCode = 4,  // "#" and digits
  tkInteger = 5,
  tkFloat = 6,
};

// Parse flags, handed down unchanged through the grammar.
enum ParseFlag : std::uint8_t {
  AllowAggregates = 1,
  AllowAllColumns = 2,
  AllowExtendedPredicates = 4,  // LIKE, BETWEEN, IN, IS [NOT] NULL, NOT before them
  AllowParameters = 8,
  AllowSubSelects = 16,
};

class TExpressionParser {
 public:
  // Nesting of parentheses and function arguments, and depth of the parsed
  // tree (where each operator of a chain such as a + b + c is one level; a
  // run of ANDs or of ORs is built balanced, as deep as the log of its
  // length), beyond which a text is refused ("Expression nested too deeply
  // in " + ClauseName).
  static constexpr int kMaxNesting = 200;

  // owner: the query statement or cursor that owns the parser (not owned);
  // sub-selects and parameter lists need a TQueryStatement owner.
  explicit TExpressionParser(TEngineObject* owner);
  // A statement's own parser: the owner is the statement, without a look at
  // its type.
  explicit TExpressionParser(TQueryStatement* statement) : owner_(statement), statement_(statement) {}
  ~TExpressionParser();
  // Makes the parser what a new one of statement would be, keeping the
  // buffers it grew, so that one parser serves statement after statement;
  // the text it held is wiped.
  void Restart(TQueryStatement* statement);
  TExpressionParser(const TExpressionParser&) = delete;
  TExpressionParser& operator=(const TExpressionParser&) = delete;

  TEngineObject* Owner() const noexcept { return owner_; }

  // Set by the owner between parses or clauses.
  EngineErrorCode ErrorCode = KORVAX_SQLPARSE;  // 11949 SQL, 10051 filters
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string ClauseName;
  // When set, a column or correlation name longer than 255 characters is
  // refused ("Name '...' is longer than 255 characters in " + ClauseName)
  // instead of being cut: in SQL a cut name could address another table.
  bool RefuseLongNames = false;

  // --- Lexer ---------------------------------------------------------------
  // Takes a private copy of the text (up to a NUL byte); the caller then calls
  // NextToken for the first token.
  void SetText(std::string_view text);
  void ClearText();
  // Reads the next token and returns its kind (also kept for TokenKind()).
  std::uint8_t NextToken();
  std::uint8_t TokenKind() const noexcept { return tokenKind_; }
  bool AtEndOfText() const noexcept { return tokenKind_ == tkEnd; }
  // Refuses ("Expression nested too deeply in " + ClauseName) a tree deeper
  // than the nesting limit; every parse checks its own, an owner that joins
  // parsed trees checks what it made of them.
  void CheckTreeDepth(const TExpToken* root) const;
  // The current token's text: between the delimiters for bracketed names and
  // quoted strings, doubled quote characters collapsed; empty at the end.
  std::string TokenText() const;
  // The current token is an identifier equal to keyword without regard to case.
  bool TokenIs(std::string_view keyword) const;
  bool TokenKindIs(std::uint8_t kind) const noexcept { return tokenKind_ == kind; }
  // Remembers the start of the current token.
  void MarkStart() noexcept { mark_ = tokenStart_; }
  // Source text from the mark to the end of the last token consumed, without
  // CR and LF; empty without a mark.
  std::string TextSinceMark() const;
  // Skip blanks (bytes 1 to 32) and /* */ comments from the scan position.
  void SkipBlanks() noexcept;
  void SkipComments();

  // --- Grammar (each returns a new tree and leaves the current token on the
  // first token it could not use; no tree when the text has ended) ----------
  ExpTree ParseExpression(std::uint8_t flags);
  ExpTree ParseAndExpression(std::uint8_t flags);
  ExpTree ParseNotExpression(std::uint8_t flags);
  ExpTree ParsePredicate(std::uint8_t flags);
  ExpTree ParseSimpleExpression(std::uint8_t flags);
  ExpTree ParseTerm(std::uint8_t flags);
  ExpTree ParseSignedFactor(std::uint8_t flags);
  ExpTree ParseFactor(std::uint8_t flags);
  // Reads a data type into node (DataType, SubType; size, precision and scale
  // as arguments 1 and 2).  With typeOptional a token that is no type keyword
  // leaves the node unchanged.
  void ParseDataType(TExpToken& node, std::uint8_t flags, bool typeOptional);

 private:
  class ParseScope;
  friend class ParseScope;

  [[noreturn]] void Raise(const std::string& message) const;
  [[noreturn]] void RaiseInsteadFound(std::string_view message) const;
  bool AtEnd(std::size_t pos) const noexcept;
  char At(std::size_t pos) const noexcept;
  bool IsLeadByte(unsigned char c) const noexcept;

  // The current token is a number or string literal that a ",", a ")" or
  // the end of the text follows (blanks aside): an operand without operators.
  bool LoneLiteral() const noexcept;
  ExpTree Expression(std::uint8_t flags);
  ExpTree AndExpression(std::uint8_t flags);
  ExpTree NotExpression(std::uint8_t flags);
  ExpTree Predicate(std::uint8_t flags);
  ExpTree SimpleExpression(std::uint8_t flags);
  ExpTree Term(std::uint8_t flags);
  ExpTree SignedFactor(std::uint8_t flags);
  ExpTree Factor(std::uint8_t flags);
  void DataTypeRule(TExpToken& node, std::uint8_t flags, bool typeOptional);

  ExpTree IdentifierFactor(std::uint8_t flags);
  ExpTree ColumnOrCorrelation(const std::string& name, std::uint8_t flags);
  void CheckNameLength(const std::string& name) const;
  ExpTree BuiltIn(const std::string& name, std::uint8_t flags, bool& handled);
  ExpTree NumberConstant(bool isInteger);
  ExpTree InPredicate(ExpTree value, bool negated, std::uint8_t flags);
  void Expect(std::uint8_t kind, std::string_view message);
  void ExpectKeyword(std::string_view keyword, std::string_view message);

  TEngineObject* owner_;
  TQueryStatement* statement_;  // owner_ when it is a statement
  int codePage_ = 0;            // code page the lead bytes follow
  std::string text_;
  bool hasText_ = false;
  std::size_t current_ = 0;
  std::size_t tokenStart_ = 0;
  std::size_t tokenEnd_ = 0;
  std::uint8_t tokenKind_ = tkEnd;
  std::size_t mark_ = npos;
  std::size_t previousEnd_ = npos;
  int nesting_ = 0;
  int scopes_ = 0;
  std::vector<TExpToken*> newParameters_;  // placeholders of the running parse

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

}  // namespace korvax
