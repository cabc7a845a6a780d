// Lexer and recursive-descent expression parser.
//
// Grammar, loosest binding first:
//   Expression       = AndExpression { OR AndExpression }
//   AndExpression    = NotExpression { AND NotExpression }
//   NotExpression    = [NOT] Predicate                  (NOT taken once)
//   Predicate        = SimpleExpression [ comparison SimpleExpression
//                      | [NOT] LIKE s | [NOT] BETWEEN s AND s
//                      | [NOT] IN ( s {, s} ) | [NOT] IN ( SELECT ... )
//                      | IS [NOT] NULL ]
//   SimpleExpression = Term { (+ | - | "||") Term }
//   Term             = SignedFactor { (* | /) SignedFactor }
//   SignedFactor     = [+ | -] Factor
//   Factor           = column | correlation.column | constant | ? | *
//                      | ( Expression ) | function call
#include "engine/library/expression_parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>
#include <sys/time.h>

#include "engine/library/ascii_text.h"
#include "engine/library/conversions.h"
#include "engine/library/date_routines.h"
#include "engine/library/text_routines.h"
#include "platform/codepage.h"

namespace korvax {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits are left out, so a name cannot start with one; NextToken accepts them after the first
// character. Bytes 128 to 254 count as letters under any code page, which lets names hold national
// characters.
bool IsIdentifierChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Collapses each pair of equal quote characters (' or ") into one.  The text
// is a token's text without its delimiters.  Not text_routines' UndoubleQuotes:
// that one takes the opening quote along and merges only that quote character.
std::string CollapseDoubledQuotes(std::string_view s) {
  // Most tokens (names, keywords, numbers) hold no quote at all.
  if (std::none_of(s.begin(), s.end(), [](char c) { return c == '\'' || c == '"'; })) return std::string(s);
  // The result can only shrink, so one reservation is enough. Example: it''s becomes it's.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // Skipping the second quote of a pair means it cannot start another pair: four quotes in a row
    // give two, and three give two.
    if ((s[i] == '\'' || s[i] == '"') && i + 1 < s.size() && s[i + 1] == s[i]) ++i;
  }
  return out;
}

// The file-name part of a path (after the last "\" or ":") without the given
// extension; the scan keeps double-byte characters whole, since a trail byte
// may equal "\".  Not path_routines' ExtractTableName: a "/" stays part of the
// name in an expression.
std::string ExtractTableName(std::string_view path, std::string_view extension, int codePage) {
  // Both separators move the start forward, so the last one wins. With extension .DAT,
  // C:\data\ORDERS.DAT gives ORDERS, while ORDERS.OLD keeps its ending because only the given
  // extension is cut.
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (platform::IsLeadByte(codePage, c) && i + 1 < path.size()) {
      i += 2;
      continue;
    }
    if (c == '\\' || c == ':') nameStart = i + 1;
    ++i;
  }
  std::string name(path.substr(nameStart));
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && SameTextAscii(std::string_view(name).substr(dot), extension))
    name.erase(dot);
  return name;
}

// Names keep at most 255 bytes, never half a double-byte character.
std::string CutName(std::string_view s, int codePage) {
  // The limit counts bytes, not characters. After 254 single bytes, a double-byte character would
  // end at 256, so the loop stops and the name keeps 254 bytes.
  if (s.size() <= TExpToken::kMaxNameLength) return std::string(s);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t step =
        (platform::IsLeadByte(codePage, static_cast<unsigned char>(s[i])) && i + 1 < s.size()) ? 2 : 1;
    if (i + step > TExpToken::kMaxNameLength) break;
    i += step;
  }
  return std::string(s.substr(0, i));
}

// Float text with "." as separator: optional sign, digits with at most one
// ".", optional exponent E or e with optional sign and digits.  Not
// TextToFloat: a constant that underflows (1e-400) is refused, not read as 0.
bool ReadFloat(std::string_view s, double& v) {
  // The first pass checks the form by hand, so words that from_chars would also accept, such as
  // inf or nan, never reach it. A point alone is refused because no digit was seen.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t mantissaStart = i;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i])) {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it, so 1E and 1E+ are refused instead of
    // being read as 1.
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i != s.size()) return false;
  // from_chars takes no leading plus sign, so it gets only the text after the sign, and the sign
  // is applied to the result below. It must also use up the whole text, and an out-of-range result
  // counts as failure.
  std::string_view body = s.substr(mantissaStart);
  double magnitude = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  v = (s[0] == '-') ? -magnitude : magnitude;
  return true;
}

// The moment of parsing in the engine's stored forms: day number (0001-01-01
// is day 1) and milliseconds since local midnight.
void CurrentLocalMoment(std::int32_t& day, std::int32_t& milliseconds) {
  // Milliseconds count from local midnight: 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4
  // = 3723004.
  timeval now{};
  gettimeofday(&now, nullptr);
  std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  TryEncodeDayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, day);
  // Not TryEncodeTime: a leap second (tm_sec 60) still gives a moment.
  milliseconds = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 +
                 static_cast<std::int32_t>(now.tv_usec / 1000);
}

// The four Store functions set the size first, because the value bytes need room before they are
// written. They copy with memcpy because the value is addressed as bytes and need not be aligned
// for the number type. The caller sets DataType to match.
void StoreInt16(TExpToken& node, std::int16_t v) {
  node.SetDataSize(2);
  std::memcpy(node.Value(), &v, 2);
}
void StoreInt32(TExpToken& node, std::int32_t v) {
  node.SetDataSize(4);
  std::memcpy(node.Value(), &v, 4);
}
void StoreInt64(TExpToken& node, std::int64_t v) {
  node.SetDataSize(8);
  std::memcpy(node.Value(), &v, 8);
}
void StoreDouble(TExpToken& node, double v) {
  node.SetDataSize(8);
  std::memcpy(node.Value(), &v, 8);
}

ExpTree NewNode(std::uint8_t kind, std::uint8_t code, std::string text) {
  ExpTree node = NewExpTree();
  node->Kind = kind;
  node->Code = code;
  node->Text = std::move(text);
  return node;
}

// Takes over both operand trees, which from then on belong to the new node. Either may be null:
// BalancedRun makes its operators without operands and links them afterwards.
ExpTree Binary(std::uint8_t code, std::string text, ExpTree left, ExpTree right,
               std::uint8_t dataType) {
  ExpTree node = NewNode(ekBinary, code, std::move(text));
  node->DataType = dataType;
  node->Left = left.release();
  node->Right = right.release();
  return node;
}

// A run of ORs (or of ANDs) as one balanced tree over its operands in their
// written order, each operator keeping its own text (texts[i] stands between
// operands[i] and operands[i + 1]).
ExpTree BalancedRun(std::uint8_t code, std::vector<ExpTree>& operands, std::vector<std::string>& texts) {
  // A run of one operand has no operator, so it is handed back as it is.
  if (operands.size() == 1) return std::move(operands.front());
  std::vector<ExpTree> operators;
  operators.reserve(texts.size());
  for (std::string& text : texts) operators.push_back(Binary(code, std::move(text), nullptr, nullptr, 4));
  // Whatever can fail for lack of memory here comes before the first release. Until then the
  // operands and operators still belong to their ExpTree holders and are freed if something
  // raises; afterwards only raw pointers hold them until the root is wrapped.
  std::vector<TExpToken*> links(operands.size()), ops(operators.size());
  for (std::size_t i = 0; i < operands.size(); ++i) links[i] = operands[i].release();
  for (std::size_t i = 0; i < operators.size(); ++i) ops[i] = operators[i].release();
  ExpTree root(LinkBalancedRun(links.data(), ops.data(), links.size()));
  root->Parent = nullptr;
  return root;
}

// Puts arg in place i and frees the node that stood there. The former node is fetched before it is
// overwritten and freed only after, so the node never points to a freed argument.
void PutArgument(TExpToken& node, std::size_t i, ExpTree arg) {
  TExpToken* former = node.GetArgument(i);
  node.SetArgument(i, arg.release());
  FreeExpression(former);
}

// One SQL type name with the DataType and SubType it stands for, and the kind of argument list
// that DataTypeRule reads after it: none, an optional precision and scale, a required length, or
// the optional pair of BLOB.
struct DataTypeKeyword {
  std::string_view name;
  std::uint8_t type;
  std::uint8_t subType;
  enum Arguments { kNone, kPrecision, kLength, kBlob } arguments;
};

// Several names may share one type: INT and INTEGER are both type 6, and AUTOINC is type 6 with
// its own SubType. Order does not matter, because TokenIs compares whole words, so INT does not
// match the start of INTEGER. The same type numbers are set directly on constants and functions
// elsewhere in the parser.
constexpr DataTypeKeyword kDataTypes[] = {
    {"SMALLINT", 5, 0, DataTypeKeyword::kNone},      {"WORD", 12, 0, DataTypeKeyword::kNone},
    {"INTEGER", 6, 0, DataTypeKeyword::kNone},       {"INT", 6, 0, DataTypeKeyword::kNone},
    {"LARGEINT", 18, 0, DataTypeKeyword::kNone},     {"AUTOINC", 6, 29, DataTypeKeyword::kNone},
    {"DECIMAL", 8, 0, DataTypeKeyword::kPrecision},  {"NUMERIC", 8, 0, DataTypeKeyword::kPrecision},
    {"FLOAT", 7, 0, DataTypeKeyword::kPrecision},    {"MONEY", 7, 21, DataTypeKeyword::kNone},
    {"CHARACTER", 1, 0, DataTypeKeyword::kLength},   {"CHAR", 1, 0, DataTypeKeyword::kLength},
    {"VARCHAR", 1, 0, DataTypeKeyword::kLength},     {"BYTES", 9, 0, DataTypeKeyword::kLength},
    {"VARBYTES", 9, 0, DataTypeKeyword::kLength},    {"BINARY", 9, 0, DataTypeKeyword::kLength},
    {"VARBINARY", 9, 0, DataTypeKeyword::kLength},   {"DATE", 2, 0, DataTypeKeyword::kNone},
    {"TIME", 10, 0, DataTypeKeyword::kNone},         {"TIMESTAMP", 11, 0, DataTypeKeyword::kNone},
    {"BOOLEAN", 4, 0, DataTypeKeyword::kNone},       {"BOOL", 4, 0, DataTypeKeyword::kNone},
    {"BIT", 4, 0, DataTypeKeyword::kNone},           {"BLOB", 3, 23, DataTypeKeyword::kBlob},
    {"LONGVARBINARY", 3, 23, DataTypeKeyword::kNone}, {"LONGVARCHAR", 3, 22, DataTypeKeyword::kNone},
    {"MEMO", 3, 22, DataTypeKeyword::kNone},         {"GRAPHIC", 3, 26, DataTypeKeyword::kNone},
};

// The order matters: BuiltIn adds the index found here to ecExtractYear, so this list must run in
// step with the extract codes. MONTH, at index 1, becomes ecExtractYear + 1.
constexpr std::string_view kExtractParts[] = {"YEAR", "MONTH",     "WEEK",   "DAY",   "DAYOFWEEK",
                                              "DAYOFYEAR", "HOUR", "MINUTE", "SECOND"};

}  // namespace

// Brackets one public grammar call.  The placeholders that the outermost call
// met go to the statement's parameter list only when it succeeds; a failed
// nested call forgets its own (their nodes are being freed).
class TExpressionParser::ParseScope {
 public:
  // Remembers how many placeholders were waiting and how many exceptions were in flight. The
  // second number lets the destructor tell a failure of this call from an exception that was
  // already under way when the call began.
  explicit ParseScope(TExpressionParser& parser)
      : parser_(parser), mark_(parser.newParameters_.size()),
        exceptions_(std::uncaught_exceptions()) {
    ++parser_.scopes_;
  }
  ~ParseScope() {
    --parser_.scopes_;
    // The outermost scope empties the list on success too, since Done has passed the nodes on by
    // then. A nested scope that succeeds leaves its entries for the outermost one.
    if (parser_.scopes_ == 0) {
      parser_.newParameters_.clear();
    } else if (std::uncaught_exceptions() > exceptions_) {
      // Drops only what this call added. If two placeholders were waiting before it and it read
      // one more, the list goes back to two and no pointer to a node being freed remains.
      parser_.newParameters_.resize(mark_);
    }
  }
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;

  // The depth check comes first, so a tree that is refused adds no parameters. The scope counts
  // itself, hence the outermost call sees 1 here. Parameters are added in the order in which their
  // question marks were read.
  ExpTree Done(ExpTree tree) {
    parser_.CheckTreeDepth(tree.get());
    if (parser_.scopes_ == 1 && parser_.statement_) {
      for (TExpToken* p : parser_.newParameters_) parser_.statement_->AddParameter(*p);
    }
    return tree;
  }
  void Done() { Done(nullptr); }

 private:
  TExpressionParser& parser_;
  std::size_t mark_;
  int exceptions_;
};

// Every walk over a parsed tree (typing, evaluation, copies, printing) goes
// down it by recursion, so the tree's depth is held to the nesting limit
// too.  A chain of arithmetic, concatenation or comparison operators
// (a + b + c) is a left-deep tree: each operator is one level, however flat
// the text looks.  A run of ANDs or of ORs is built balanced, so it is only
// as deep as the log of its length.
void TExpressionParser::CheckTreeDepth(const TExpToken* root) const {
  if (root == nullptr) return;
  // A lone value (most values of INSERT and UPDATE) is one level deep.
  if (root->Left == nullptr && root->Right == nullptr && root->Third == nullptr && root->Arguments.empty()) return;
  // Most other trees are a few nodes (a comparison, a sum): their walk stays
  // in a stack of its own without asking the heap for one.
  constexpr std::size_t kInline = 32;
  // A node still to be visited and its level, the root being level 1.
  struct Pending {
    const TExpToken* node;
    int depth;
  };
  Pending inlinePending[kInline];
  std::vector<Pending> morePending;
  std::size_t inlineCount = 0;
  // Uses the inline array until it is full, then the vector. The loop below empties the vector
  // first, so the inline entries stay untouched until the overflow is used up. The order of visits
  // does not matter, as each entry carries its own depth.
  const auto push = [&](const TExpToken* node, int depth) {
    if (inlineCount < kInline)
      inlinePending[inlineCount++] = {node, depth};
    else
      morePending.push_back({node, depth});
  };
  push(root, 1);
  while (inlineCount > 0 || !morePending.empty()) {
    Pending top;
    if (!morePending.empty()) {
      top = morePending.back();
      morePending.pop_back();
    } else {
      top = inlinePending[--inlineCount];
    }
    // This complements the nesting count in Factor, which sees brackets but not chains. The text a
    // + b + c never nests there, yet its tree has three levels; ((a)) nests there, yet its tree
    // has one.
    if (top.depth > kMaxNesting) Raise("Expression nested too deeply in " + ClauseName);
    for (const TExpToken* child : {top.node->Left, top.node->Right, top.node->Third})
      if (child) push(child, top.depth + 1);
    for (const TExpToken* arg : top.node->Arguments)
      if (arg) push(arg, top.depth + 1);
  }
}

// The cast gives null when the owner is not a query statement. Expressions can still be parsed
// then, but InPredicate refuses sub-selects and placeholders are not collected for a parameter
// list.
TExpressionParser::TExpressionParser(TEngineObject* owner)
    : owner_(owner), statement_(dynamic_cast<TQueryStatement*>(owner)) {}

TExpressionParser::~TExpressionParser() = default;

// Makes the parser ready for another statement, as if newly built for it. State that a failed
// parse may have left, such as the nesting depth and waiting placeholders, is reset as well, and
// so are the error names and RefuseLongNames, which the caller must set again if needed.
void TExpressionParser::Restart(TQueryStatement* statement) {
  owner_ = statement;
  statement_ = statement;
  ErrorCode = KORVAX_SQLPARSE;
  ErrorDatabaseName.clear();
  ErrorTableName.clear();
  ClauseName.clear();
  RefuseLongNames = false;
  // The characters are overwritten before the clear, because clearing a string only sets its
  // length and would leave them in the buffer that is kept for the next text.
  std::fill(text_.begin(), text_.end(), '\0');
  text_.clear();
  hasText_ = false;
  codePage_ = 0;
  current_ = tokenStart_ = tokenEnd_ = 0;
  tokenKind_ = tkEnd;
  mark_ = previousEnd_ = npos;
  nesting_ = 0;
  scopes_ = 0;
  newParameters_.clear();
}

// ---------------------------------------------------------------------------
// Errors

void TExpressionParser::Raise(const std::string& message) const {
  // The message is cut to 255 bytes, so long token texts quoted in it may lose their end.
  RaiseEngineError(ErrorCode, {}, {}, ErrorDatabaseName, ErrorTableName, {}, {},
                   std::string_view(message).substr(0, 255));
}

// The message must end with an opening quote: this adds the current token, the closing quote and
// the clause name. It therefore has to be called while the unexpected token is still the current
// one.
void TExpressionParser::RaiseInsteadFound(std::string_view message) const {
  Raise(std::string(message) + TokenText() + "'" + " in " + ClauseName);
}

// ---------------------------------------------------------------------------
// Lexer

bool TExpressionParser::AtEnd(std::size_t pos) const noexcept { return pos >= text_.size(); }

char TExpressionParser::At(std::size_t pos) const noexcept {
  return pos < text_.size() ? text_[pos] : '\0';
}

bool TExpressionParser::IsLeadByte(unsigned char c) const noexcept {
  // No double-byte code page leads with an ASCII byte; names are mostly ASCII.
  return c >= 0x80 && platform::IsLeadByte(codePage_, c);
}

// Text after a zero byte is ignored, so the scanning code can treat the '\0' that At returns as
// the end. No token is read yet: the kind stays tkEnd until NextToken is called.
void TExpressionParser::SetText(std::string_view text) {
  ClearText();
  const std::size_t nul = text.find('\0');
  text_.assign(text.substr(0, nul));
  hasText_ = true;
  codePage_ = platform::ProcessCodePage();
  current_ = tokenStart_ = tokenEnd_ = 0;
  tokenKind_ = tkEnd;
  mark_ = previousEnd_ = npos;
}

// Gives the buffer's memory back, unlike Restart, which keeps it. With hasText_ false, NextToken
// reports the end and TokenText is empty.
void TExpressionParser::ClearText() {
  if (!hasText_) return;
  text_.clear();
  text_.shrink_to_fit();
  hasText_ = false;
  current_ = tokenStart_ = tokenEnd_ = 0;
  tokenKind_ = tkEnd;
  mark_ = previousEnd_ = npos;
}

void TExpressionParser::SkipBlanks() noexcept {
  while (!AtEnd(current_)) {
    const auto c = static_cast<unsigned char>(text_[current_]);
    if (c < 1 || c > 32) break;
    ++current_;
  }
}

void TExpressionParser::SkipComments() {
  // Loops because blanks and further comments may follow a comment.
  for (;;) {
    SkipBlanks();
    if (At(current_) == '/' && At(current_ + 1) == '*') {
      const std::size_t close = text_.find("*/", current_ + 2);
      if (close == std::string::npos) {
        current_ = text_.size();
        Raise("Missing ending comment slash and asterisk in " + ClauseName);
      }
      current_ = close + 2;
      continue;
    }
    return;
  }
}

std::uint8_t TExpressionParser::NextToken() {
  if (!hasText_) {
    tokenKind_ = tkEnd;
    return tokenKind_;
  }
  // At this point current_ is the end of the token being left, before any blanks or comment.
  // TextSinceMark relies on it to stop ahead of the look-ahead token.
  previousEnd_ = current_;
  SkipComments();
  tokenStart_ = tokenEnd_ = current_;
  if (AtEnd(current_)) {
    tokenKind_ = tkEnd;
    return tokenKind_;
  }
  const char c = text_[current_];
  std::size_t i = current_;
  if (IsIdentifierChar(c)) {
    tokenKind_ = tkIdentifier;
    while (!AtEnd(i)) {
      const auto ch = static_cast<unsigned char>(text_[i]);
      if (IsLeadByte(ch) && !AtEnd(i + 1)) {
        i += 2;  // the trail byte belongs to the character, whatever it is
      } else if (IsIdentifierChar(static_cast<char>(ch)) || IsDigit(static_cast<char>(ch))) {
        ++i;
      } else {
        break;
      }
    }
    current_ = i;
  } else if (c == '#') {
    // Takes the digits as they come, even none; Factor checks their number and range.
    tokenKind_ = tkCharCode;
    ++i;
    while (IsDigit(At(i))) ++i;
    current_ = i;
  } else if (c == '\'' || c == '"') {
    tokenKind_ = tkQuotedString;
    ++i;
    for (;;) {
      if (AtEnd(i)) {
        // Shown as if the literal ended one character before the end.
        current_ = text_.size();
        tokenEnd_ = text_.empty() ? 0 : text_.size() - 1;
        Raise(std::string(c == '\'' ? "Missing single quote after '" : "Missing double quote after '") +
              TokenText() + "'" + " in " + ClauseName);
      }
      // A doubled delimiter stays inside the literal and a single one ends it. The pair is kept in
      // the raw text and merged only by TokenText, so 'it''s' is one token that reads as it's.
      if (text_[i] == c) {
        if (At(i + 1) == c) {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    current_ = tokenEnd_ = i;
  } else if (c == '[') {
    tokenKind_ = tkBracketedName;
    ++i;
    for (;;) {
      if (AtEnd(i)) {
        current_ = text_.size();
        tokenEnd_ = text_.empty() ? 0 : text_.size() - 1;
        Raise("Missing right bracket after '" + TokenText() + "'" + " in " + ClauseName);
      }
      const auto ch = static_cast<unsigned char>(text_[i]);
      if (ch == ']') {
        ++i;
        break;
      }
      // In some double-byte code pages a trail byte may equal the right bracket. Stepping over the
      // whole character keeps such a byte from ending the name early.
      i += (IsLeadByte(ch) && !AtEnd(i + 1)) ? 2 : 1;
    }
    current_ = tokenEnd_ = i;
  } else if (IsDigit(c) || (c == '.' && IsDigit(At(i + 1)))) {
    // A number that starts with "." takes no second "."; one that starts with
    // a digit takes further digits, ".", E and signs after E (so 1.2.3 is one
    // token that the factor rejects, and 12+3 is three tokens).
    const bool pointAllowed = c != '.';
    tokenKind_ = pointAllowed ? tkInteger : tkFloat;
    if (!pointAllowed) ++i;
    while (IsDigit(At(i))) ++i;
    while (!AtEnd(i)) {
      const char ch = text_[i];
      const char before = text_[i - 1];
      // A sign belongs to the number only directly after the exponent mark: 1E-5 is one token,
      // while 12-3 stops before the minus. Looking one character back is valid because at least
      // one character has been taken by now.
      const bool sign = (ch == '+' || ch == '-') && (before == 'E' || before == 'e');
      if (!IsDigit(ch) && ch != 'E' && ch != 'e' && !sign && !(ch == '.' && pointAllowed)) break;
      tokenKind_ = tkFloat;
      ++i;
    }
    current_ = i;
  } else {
    // Any other character is a token whose kind is its own code, which is why the grammar can
    // compare with '(' or ','. Operators of two characters arrive as two tokens and are put
    // together in Predicate and SimpleExpression.
    tokenKind_ = static_cast<std::uint8_t>(c);
    current_ = i + 1;
  }
  return tokenKind_;
}

// Only quoted and bracketed tokens use tokenEnd_, because one delimiter must come off at each end.
// The other kinds run from tokenStart_ to current_ and are taken whole.
std::string TExpressionParser::TokenText() const {
  if (!hasText_) return {};
  std::string_view raw;
  if (tokenKind_ == tkBracketedName || tokenKind_ == tkQuotedString) {
    const std::size_t begin = tokenStart_ + 1;
    const std::size_t end = tokenEnd_ > 0 ? tokenEnd_ - 1 : 0;
    if (end > begin) raw = std::string_view(text_).substr(begin, end - begin);
  } else if (current_ > tokenStart_) {
    raw = std::string_view(text_).substr(tokenStart_, current_ - tokenStart_);
  }
  return CollapseDoubledQuotes(raw);
}

// Only plain identifiers can be keywords, so [OR] or "OR" is always a name. The comparison works
// on the text in place, since it is made many times for each token and a copy would cost more.
bool TExpressionParser::TokenIs(std::string_view keyword) const {
  return tokenKind_ == tkIdentifier &&
         SameTextAscii(std::string_view(text_).substr(tokenStart_, current_ - tokenStart_), keyword);
}

// Returns the source from the mark to the end of the last token used up. With the mark at a in a +
// b FROM and FROM as the current token, the result is a + b. It is empty when no mark is set or
// nothing has been used since.
std::string TExpressionParser::TextSinceMark() const {
  if (!hasText_ || mark_ == npos || previousEnd_ == npos || previousEnd_ <= mark_) return {};
  return RemoveLineBreaks(std::string_view(text_).substr(mark_, previousEnd_ - mark_));
}

// ---------------------------------------------------------------------------
// Public grammar entries: each gives no tree when the text has ended, for its
// caller to name what is missing ("WHERE or JOIN clause is empty").

ExpTree TExpressionParser::ParseExpression(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(Expression(flags));
}
ExpTree TExpressionParser::ParseAndExpression(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(AndExpression(flags));
}
ExpTree TExpressionParser::ParseNotExpression(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(NotExpression(flags));
}
ExpTree TExpressionParser::ParsePredicate(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(Predicate(flags));
}
ExpTree TExpressionParser::ParseSimpleExpression(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(SimpleExpression(flags));
}
ExpTree TExpressionParser::ParseTerm(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(Term(flags));
}
ExpTree TExpressionParser::ParseSignedFactor(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(SignedFactor(flags));
}
ExpTree TExpressionParser::ParseFactor(std::uint8_t flags) {
  if (AtEndOfText()) return nullptr;
  ParseScope scope(*this);
  return scope.Done(Factor(flags));
}
// Fills the type into the caller's node instead of building a tree, so there is no root to check
// for depth; Done only passes on the placeholders.
void TExpressionParser::ParseDataType(TExpToken& node, std::uint8_t flags, bool typeOptional) {
  ParseScope scope(*this);
  DataTypeRule(node, flags, typeOptional);
  scope.Done();
}

// ---------------------------------------------------------------------------
// Grammar

bool TExpressionParser::LoneLiteral() const noexcept {
  if (tokenKind_ != tkInteger && tokenKind_ != tkFloat && tokenKind_ != tkQuotedString) return false;
  std::size_t i = current_;
  while (!AtEnd(i)) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c < 1 || c > 32) break;
    ++i;
  }
  if (AtEnd(i)) return true;
  return text_[i] == ',' || text_[i] == ')';
}

ExpTree TExpressionParser::Expression(std::uint8_t flags) {
  // A literal before a "," or ")" (a value of a VALUES or IN list, an
  // argument) is the whole operand at every level in between: each would
  // only look at the "," and hand the factor up.
  if (LoneLiteral()) return Factor(flags);
  ExpTree first = AndExpression(flags);
  // Without an OR the operand is returned as it is, and no vectors are set up. AndExpression does
  // the same for AND.
  if (!TokenIs("OR")) return first;
  std::vector<ExpTree> operands;
  std::vector<std::string> texts;
  operands.push_back(std::move(first));
  // The whole run is gathered before any node is linked, because BalancedRun needs every operand
  // to build a shallow tree. With n operands there are n - 1 texts.
  while (TokenIs("OR")) {
    texts.push_back(TokenText());
    NextToken();
    operands.push_back(AndExpression(flags));
  }
  return BalancedRun(ecOr, operands, texts);
}

ExpTree TExpressionParser::AndExpression(std::uint8_t flags) {
  ExpTree first = NotExpression(flags);
  if (!TokenIs("AND")) return first;
  std::vector<ExpTree> operands;
  std::vector<std::string> texts;
  operands.push_back(std::move(first));
  while (TokenIs("AND")) {
    texts.push_back(TokenText());
    NextToken();
    operands.push_back(NotExpression(flags));
  }
  return BalancedRun(ecAnd, operands, texts);
}

ExpTree TExpressionParser::NotExpression(std::uint8_t flags) {
  if (!TokenIs("NOT")) return Predicate(flags);
  ExpTree node = NewNode(ekUnary, ecNot, TokenText());
  node->DataType = 4;
  NextToken();
  // NOT covers a whole predicate, so NOT a = b negates the comparison and not just a, while in NOT
  // a AND b it ends before the AND.
  node->Left = Predicate(flags).release();
  return node;
}

void TExpressionParser::Expect(std::uint8_t kind, std::string_view message) {
  if (!TokenKindIs(kind)) RaiseInsteadFound(message);
  NextToken();
}

void TExpressionParser::ExpectKeyword(std::string_view keyword, std::string_view message) {
  if (!TokenIs(keyword)) RaiseInsteadFound(message);
  NextToken();
}

// Reads one operand and at most one operator after it. In a = b = c the second equals sign is left
// for the caller, which will not expect it.
ExpTree TExpressionParser::Predicate(std::uint8_t flags) {
  ExpTree left = SimpleExpression(flags);

  if (TokenKindIs('=') || TokenKindIs('<') || TokenKindIs('>')) {
    std::uint8_t code;
    std::string text;
    if (TokenKindIs('=')) {
      code = ecEqual;
      text = "=";
      NextToken();
    } else if (TokenKindIs('<')) {
      // The lexer gives < and > singly, so the next token decides between the three operators.
      // Blanks or a comment may therefore stand between the two characters.
      NextToken();
      if (TokenKindIs('>')) {
        code = ecNotEqual;
        text = "< >";
        NextToken();
      } else if (TokenKindIs('=')) {
        code = ecLessEqual;
        text = "< =";
        NextToken();
      } else {
        code = ecLess;
        text = "<";
      }
    } else {
      NextToken();
      if (TokenKindIs('=')) {
        code = ecGreaterEqual;
        text = "> =";
        NextToken();
      } else {
        code = ecGreater;
        text = ">";
      }
    }
    ExpTree right = SimpleExpression(flags);
    return Binary(code, std::move(text), std::move(left), std::move(right), 4);
  }

  // A NOT here stands after the operand, as in a NOT LIKE b; a leading NOT was already taken by
  // NotExpression. When none of these words follows, the operand alone is the result, as for a
  // plain value or a Boolean column.
  const bool isNot = TokenIs("NOT");
  if (!isNot && !TokenIs("LIKE") && !TokenIs("BETWEEN") && !TokenIs("IN") && !TokenIs("IS"))
    return left;
  if (!(flags & AllowExtendedPredicates))
    Raise("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in " +
          ClauseName);

  if (TokenIs("IS")) {
    NextToken();
    bool negated = false;
    if (TokenIs("NOT")) {
      negated = true;
      NextToken();
    }
    if (!TokenIs("NULL"))
      Raise("Unknown or unexpected symbol '" + TokenText() + "'" + " found in " + ClauseName);
    NextToken();
    // The test is stored as a comparison with a NULL constant, with no code of its own. It has the
    // same code as a = NULL, and only the node's text tells the two apart.
    ExpTree null = NewNode(ekConstant, 0, "NULL");
    null->IsNull = 1;
    return Binary(negated ? ecNotEqual : ecEqual, negated ? "IS NOT NULL" : "IS NULL",
                  std::move(left), std::move(null), 4);
  }

  if (isNot) {
    NextToken();
    if (!TokenIs("LIKE") && !TokenIs("BETWEEN") && !TokenIs("IN"))
      Raise("Unknown or unexpected symbol '" + TokenText() + "'" + " in " + ClauseName);
  }
  const std::string prefix = isNot ? "NOT " : "";

  if (TokenIs("LIKE")) {
    NextToken();
    ExpTree node = NewNode(ekPredicate, isNot ? ecNotLike : ecLike, prefix + "LIKE");
    node->DataType = 4;
    PutArgument(*node, 0, std::move(left));
    PutArgument(*node, 1, SimpleExpression(flags));
    return node;
  }
  if (TokenIs("BETWEEN")) {
    NextToken();
    ExpTree node = NewNode(ekPredicate, isNot ? ecNotBetween : ecBetween, prefix + "BETWEEN");
    node->DataType = 4;
    PutArgument(*node, 0, std::move(left));
    // The bounds are simple expressions, which stop at AND. In a BETWEEN 1 AND 5 AND b = 2, the
    // first AND is used up here and the second is left for AndExpression.
    PutArgument(*node, 1, SimpleExpression(flags));
    ExpectKeyword("AND", "Expected AND operator in " + prefix + "BETWEEN operator, instead found '");
    PutArgument(*node, 2, SimpleExpression(flags));
    return node;
  }
  NextToken();  // IN
  return InPredicate(std::move(left), isNot, flags);
}

// Called with IN already used up. Argument 0 is the value tested; the candidates follow from 1, or
// argument 1 is the sub-select node. So x IN (1, 2, 3) has four arguments. An empty list raises,
// since a right parenthesis cannot start an operand.
ExpTree TExpressionParser::InPredicate(ExpTree value, bool negated, std::uint8_t flags) {
  const std::string name = negated ? "NOT IN" : "IN";
  Expect('(', "Expected left parentheses for " + name + " operator, instead found '");
  if (TokenIs("SELECT")) {
    // The statement is needed as well as the flag, because the nested query is created by the
    // statement and added to it.
    if (!(flags & AllowSubSelects) || !statement_)
      Raise("Sub-select queries are not allowed in " + ClauseName);
    ExpTree node = NewNode(ekPredicate, negated ? ecNotInSelect : ecInSelect, name);
    node->DataType = 4;
    PutArgument(*node, 0, std::move(value));
    ExpTree subSelect = NewNode(ekSubSelect, 0, "SELECT");
    TDataQuery& query = statement_->AddQuery(statement_->NewQuery());
    subSelect->SubQuery = &query;
    PutArgument(*node, 1, std::move(subSelect));
    query.SetRequestLive(true);
    query.Parse(true, true, nullptr, false);
    return node;
  }
  ExpTree node = NewNode(ekPredicate, negated ? ecNotIn : ecIn, name);
  node->DataType = 4;
  PutArgument(*node, 0, std::move(value));
  std::size_t i = 1;
  PutArgument(*node, i++, SimpleExpression(flags));
  while (TokenKindIs(',')) {
    NextToken();
    PutArgument(*node, i++, SimpleExpression(flags));
  }
  Expect(')', "Expected right parentheses after " + name + " operator, instead found '");
  return node;
}

ExpTree TExpressionParser::SimpleExpression(std::uint8_t flags) {
  if (LoneLiteral()) return Factor(flags);
  ExpTree left = Term(flags);
  for (;;) {
    std::uint8_t code;
    std::string text;
    if (TokenKindIs('+')) {
      code = ecAdd;
      text = "+";
    } else if (TokenKindIs('-')) {
      code = ecSubtract;
      text = "-";
    } else if (TokenKindIs('|')) {
      NextToken();
      if (!TokenKindIs('|'))
        RaiseInsteadFound(
            "Second concatenation symbol '|' expected after first concatentation symbol, "
            "instead found '");
      // Concatenation shares the code of addition and differs only in its text.
      code = ecAdd;
      text = "||";
    } else {
      return left;
    }
    NextToken();
    ExpTree right = Term(flags);
    // The type is read before the call because the order in which arguments are evaluated is not
    // fixed: left could already be moved from when its type was read. Term does the same.
    const std::uint8_t type = left->DataType;
    // The result becomes the left operand of the next round, so a - b - c is (a - b) - c. The type
    // is provisionally that of the left operand.
    left = Binary(code, std::move(text), std::move(left), std::move(right), type);
  }
}

ExpTree TExpressionParser::Term(std::uint8_t flags) {
  ExpTree left = SignedFactor(flags);
  while (TokenKindIs('*') || TokenKindIs('/')) {
    const bool multiply = TokenKindIs('*');
    NextToken();
    ExpTree right = SignedFactor(flags);
    const std::uint8_t type = left->DataType;
    left = Binary(multiply ? ecMultiply : ecDivide, multiply ? "*" : "/", std::move(left),
                  std::move(right), type);
  }
  return left;
}

ExpTree TExpressionParser::SignedFactor(std::uint8_t flags) {
  // One sign at most: the operand is a Factor, which does not accept another sign, so - -1 raises
  // while -(-1) is accepted. The sign stays a node of its own and is not folded into the constant.
  if (!TokenKindIs('+') && !TokenKindIs('-')) return Factor(flags);
  const bool minus = TokenKindIs('-');
  NextToken();
  ExpTree operand = Factor(flags);
  ExpTree node = NewNode(ekUnary, minus ? ecNegate : ecUnaryPlus, minus ? "-" : "+");
  node->DataType = operand->DataType;
  node->Left = operand.release();
  return node;
}

ExpTree TExpressionParser::Factor(std::uint8_t flags) {
  // The destructor lowers the count on return and on an exception alike. All bracketed and
  // function nesting passes through here, so the limit also bounds the recursion of the parser
  // itself, before there is a tree to check.
  struct NestingGuard {
    int& depth;
    explicit NestingGuard(int& d) : depth(d) { ++depth; }
    ~NestingGuard() { --depth; }
  } guard(nesting_);
  if (nesting_ > kMaxNesting) Raise("Expression nested too deeply in " + ClauseName);

  switch (tokenKind_) {
    case tkIdentifier:
      return IdentifierFactor(flags);
    case tkBracketedName: {
      std::string name = TokenText();
      NextToken();
      return ColumnOrCorrelation(name, flags);
    }
    case tkQuotedString: {
      std::string text = TokenText();
      NextToken();
      // A quoted text followed by a point is a table name, as in "ORDERS"."ID"; otherwise it is a
      // text constant.
      if (TokenKindIs('.')) return ColumnOrCorrelation(text, flags);
      ExpTree node = NewNode(ekConstant, 0, std::move(text));
      const std::string& value = node->Text;
      node->DataType = 1;
      // The size includes the closing zero byte, so 'abc' takes 4. An empty literal is also marked
      // NULL.
      node->SetDataSize(static_cast<std::int32_t>(value.size()) + 1);
      std::memcpy(node->Value(), value.c_str(), value.size() + 1);
      if (value.empty()) node->IsNull = 1;
      return node;
    }
    case tkCharCode: {
      const std::string digits = TokenText().substr(1);
      std::int32_t code = -1;
      // The digit count is tested before the conversion, so #0065 is refused although its value
      // would fit. #65 gives one byte of value 65 and a closing zero. #0 is also a value and,
      // unlike an empty literal, is not marked NULL.
      if (digits.empty() || digits.size() > 3 || !TryTextToInteger(digits, code) || code > 255)
        Raise("Character constants (#) must be within the range of " + std::string("0") + " to " +
              "255" + " in " + ClauseName);
      NextToken();
      ExpTree node = NewNode(ekConstant, 0, digits);
      node->DataType = 1;
      node->SetDataSize(2);
      node->Value()[0] = static_cast<std::uint8_t>(code);
      node->Value()[1] = 0;
      return node;
    }
    case tkInteger:
      return NumberConstant(true);
    case tkFloat:
      return NumberConstant(false);
    case '(': {
      NextToken();
      ExpTree inner = Expression(flags);
      Expect(')', "Right parentheses expected, instead found '");
      return inner;
    }
    // Reached only where an operand is expected; an asterisk after an operand is taken by Term as
    // multiplication.
    case '*': {
      if (!(flags & AllowAllColumns)) Raise("* (all columns) symbol is not allowed in " + ClauseName);
      NextToken();
      ExpTree node = NewNode(ekColumn, 0, "*");
      node->ColumnName = "*";
      return node;
    }
    case '?': {
      if (!(flags & AllowParameters)) Raise("Parameters are not allowed in " + ClauseName);
      NextToken();
      ExpTree node = NewNode(ekConstant, 0, "?");
      node->IsParameter = 1;
      // Keeps a plain pointer, while the tree owns the node. It stays valid because a failing
      // scope takes it off the list again.
      if (statement_) newParameters_.push_back(node.get());
      return node;
    }
    default:
      Raise("Unknown or unexpected symbol '" + TokenText() + "'" + " found in " + ClauseName);
  }
}

// Tries the narrowest form first: 5 becomes a 4-byte integer, 3000000000 an 8-byte one, and digits
// too long for that a float. The text has no sign, because the lexer makes signs separate tokens.
// Texts such as 1.2.3 fail all three and raise.
ExpTree TExpressionParser::NumberConstant(bool isInteger) {
  ExpTree node = NewNode(ekConstant, 0, TokenText());
  const std::string& text = node->Text;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f = 0;
  if (isInteger && TryTextToInteger(text, i32)) {
    node->DataType = 6;
    StoreInt32(*node, i32);
  } else if (isInteger && TryTextToLargeInt(text, i64)) {
    node->DataType = 18;
    StoreInt64(*node, i64);
  } else if (ReadFloat(text, f)) {
    node->DataType = 7;
    StoreDouble(*node, f);
  } else {
    Raise("Constant '" + text + "'" + " is not a valid number " + " in " + ClauseName);
  }
  NextToken();
  return node;
}

// Without RefuseLongNames, a long name passes here and is shortened by CutName instead.
void TExpressionParser::CheckNameLength(const std::string& name) const {
  if (RefuseLongNames && name.size() > TExpToken::kMaxNameLength)
    Raise("Name '" + name.substr(0, 40) + "...' is longer than 255 characters in " + ClauseName);
}

// Called after the name itself has been used up, so the current token shows whether a column name
// follows. Only one point is handled; a second is left for the caller.
ExpTree TExpressionParser::ColumnOrCorrelation(const std::string& name, std::uint8_t flags) {
  CheckNameLength(name);
  if (!TokenKindIs('.')) {
    ExpTree node = NewNode(ekColumn, 0, name);
    node->ColumnName = CutName(name, codePage_);
    return node;
  }
  NextToken();
  std::string column;
  // After the point any identifier is a column name, even a function name or keyword, since it is
  // not looked up as such.
  if (TokenKindIs(tkQuotedString) || TokenKindIs(tkIdentifier) || TokenKindIs(tkBracketedName)) {
    column = TokenText();
  } else if (TokenKindIs('*')) {
    if (!(flags & AllowAllColumns)) Raise("* (all columns) symbol is not allowed in " + ClauseName);
    column = "*";
  } else {
    RaiseInsteadFound(
        "Symbol or string expression expected after table correlation name separator '.', "
        "instead found '");
  }
  CheckNameLength(column);
  NextToken();
  // The node's text keeps the name as written, while the fields used as names are cut.
  // "C:\data\ORDERS.DAT"."ID" gets TableName ORDERS and ColumnName ID.
  ExpTree node = NewNode(ekColumn, 0, name + "." + column);
  node->ColumnName = CutName(column, codePage_);
  node->TableName = CutName(ExtractTableName(name, ".DAT", codePage_), codePage_);
  return node;
}

// Aggregates are tried first, then built-ins, then columns. A plain word that names a function is
// therefore never a column by itself; such a column must be bracketed, which makes Factor skip
// this method.
ExpTree TExpressionParser::IdentifierFactor(std::uint8_t flags) {
  const std::string name = TokenText();
  if (const std::uint8_t code = AggregateFunctionCode(name)) {
    if (!(flags & AllowAggregates)) Raise("Aggregate functions are not allowed in " + ClauseName);
    NextToken();
    Expect('(', "Left parentheses expected after aggregate function '" + name + "'" +
                    ", instead found " + "'");
    ExpTree node = NewNode(ekFunction, code, name);
    PutArgument(*node, 0, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after aggregate " + name +
                    " function argument, instead found " + "'");
    return node;
  }
  bool handled = false;
  ExpTree builtIn = BuiltIn(name, flags, handled);
  if (handled) return builtIn;
  NextToken();
  // A name that is no known function but has a parenthesis after it raises here, with the function
  // named, instead of leaving the parenthesis for the caller to stumble on.
  if (TokenKindIs('('))
    Raise("Unknown or unexpected function '" + name + "'" + " found in " + ClauseName);
  return ColumnOrCorrelation(name, flags);
}

// Sets handled to false, without using up a token, when the name is no built-in, so the caller can
// go on with it as a column. A new function needs both its name in the list and a branch below;
// with only one of the two it is never recognised.
ExpTree TExpressionParser::BuiltIn(const std::string& name, std::uint8_t flags, bool& handled) {
  // Most identifiers are column names: one pass over the names taken here
  // (mostly a length test each) turns them away before the name is case-folded
  // and tried against every branch below.
  static constexpr std::string_view kBuiltInNames[] = {
      "ABS",          "CAST",         "COALESCE",          "CURRENT_DATE", "CURRENT_TIME",
      "CURRENT_TIMESTAMP", "EXTRACT", "FALSE",             "IDENT_CURRENT", "IF",
      "IFNULL",       "LASTAUTOINC",  "LENGTH",            "LOWER",        "NULL",
      "OCCURS",       "POS",          "REPLACE",           "ROUND",        "SUBSTRING",
      "TEXTOCCURS",   "TEXTSEARCH",   "TRIM",              "TRUE",         "UPPER"};
  bool known = false;
  for (std::string_view builtInName : kBuiltInNames)
    if (SameTextAscii(name, builtInName)) {
      known = true;
      break;
    }
  if (!known) {
    handled = false;
    return nullptr;
  }
  const std::string up = UpperAsciiText(name);
  handled = true;
  auto open = [&]() {
    NextToken();
    Expect('(', "Left parentheses expected after " + up + " keyword, instead found '");
  };
  // The node keeps the name as the user spelled it; only the error messages use the upper-case
  // form.
  auto function = [&](std::uint8_t code, std::uint8_t dataType) {
    ExpTree node = NewNode(ekFunction, code, name);
    node->DataType = dataType;
    return node;
  };

  if (up == "LOWER" || up == "UPPER" || up == "LENGTH" || up == "ABS") {
    const std::uint8_t code = up == "LOWER" ? ecLower : up == "UPPER" ? ecUpper : up == "LENGTH" ? ecLength : ecAbs;
    open();
    // LENGTH gives an integer and the case functions give text. ABS starts with type 0, as no
    // fixed type fits it.
    ExpTree node = function(code, code == ecLength ? 6 : code == ecAbs ? 0 : 1);
    PutArgument(*node, 0, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after " + up + " function argument, instead found '");
    return node;
  }
  if (up == "SUBSTRING") {
    open();
    ExpTree node = function(ecSubstring, 1);
    PutArgument(*node, 0, SimpleExpression(flags));
    ExpectKeyword("FROM", "FROM keyword expected after first SUBSTRING function argument, instead found '");
    PutArgument(*node, 1, SimpleExpression(flags));
    // FOR is optional; without it there is no argument 2.
    if (TokenIs("FOR")) {
      NextToken();
      PutArgument(*node, 2, SimpleExpression(flags));
    }
    Expect(')', "Right parentheses expected after SUBSTRING function arguments, instead found '");
    return node;
  }
  if (up == "REPLACE") {
    open();
    ExpTree node = function(ecReplace, 1);
    PutArgument(*node, 0, SimpleExpression(flags));
    ExpectKeyword("WITH", "WITH keyword expected after first REPLACE function argument, instead found '");
    PutArgument(*node, 1, SimpleExpression(flags));
    ExpectKeyword("IN", "IN keyword expected after second REPLACE function argument, instead found '");
    PutArgument(*node, 2, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after REPLACE function arguments, instead found '");
    return node;
  }
  if (up == "POS" || up == "OCCURS") {
    open();
    ExpTree node = function(up == "POS" ? ecPos : ecOccurs, 6);
    // This must be a simple expression: Predicate would take the IN that separates the arguments
    // as the IN operator. The same holds for REPLACE, TEXTSEARCH and TEXTOCCURS.
    PutArgument(*node, 0, SimpleExpression(flags));
    ExpectKeyword("IN", "IN keyword expected after first " + up + " function argument, instead found '");
    PutArgument(*node, 1, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after " + up + " function arguments, instead found '");
    return node;
  }
  if (up == "CAST") {
    open();
    ExpTree node = function(ecCast, 0);
    PutArgument(*node, 0, SimpleExpression(flags));
    ExpectKeyword("AS", "AS keyword expected after first CAST function argument, instead found '");
    // DataTypeRule sets the node's type and puts length or precision and scale into arguments 1
    // and 2, so argument 0 stays the value to convert.
    DataTypeRule(*node, flags, false);
    Expect(')', "Right parentheses expected after CAST function arguments, instead found '");
    return node;
  }
  if (up == "TRIM") {
    open();
    std::uint8_t code;
    if (TokenIs("LEADING")) {
      code = ecTrimLeading;
    } else if (TokenIs("TRAILING")) {
      code = ecTrimTrailing;
    } else if (TokenIs("BOTH")) {
      code = ecTrimBoth;
    } else {
      RaiseInsteadFound(
          "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '");
    }
    NextToken();
    ExpTree node = function(code, 1);
    // The characters to trim must be a single factor, so a concatenation needs parentheses here,
    // while the text after FROM does not.
    PutArgument(*node, 0, Factor(flags));
    ExpectKeyword("FROM", "FROM keyword expected after second TRIM function argument, instead found '");
    PutArgument(*node, 1, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after TRIM function arguments, instead found '");
    return node;
  }
  if (up == "EXTRACT") {
    open();
    std::uint8_t code = 0;
    // The code stays 0 when no part name matches, and that is what the check below tests.
    for (std::size_t i = 0; i < std::size(kExtractParts); ++i)
      if (TokenIs(kExtractParts[i])) code = static_cast<std::uint8_t>(ecExtractYear + i);
    if (!code)
      RaiseInsteadFound(
          "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected "
          "after EXTRACT keyword, instead found '");
    NextToken();
    ExpTree node = function(code, 6);
    ExpectKeyword("FROM", "FROM keyword expected after second EXTRACT function argument, instead found '");
    PutArgument(*node, 0, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after EXTRACT function arguments, instead found '");
    return node;
  }
  if (up == "ROUND") {
    open();
    ExpTree node = function(ecRound, 0);
    PutArgument(*node, 0, SimpleExpression(flags));
    const TExpToken& value = *node->GetArgument(0);
    // The result takes over type, size and scale of the value as they are known now, before the
    // optional TO argument is read.
    node->DataType = value.DataType;
    node->SetDataSize(value.DataSize());
    node->Scale = value.Scale;
    if (TokenIs("TO")) {
      NextToken();
      PutArgument(*node, 1, Factor(flags));
    }
    Expect(')', "Right parentheses expected after ROUND function arguments, instead found '");
    return node;
  }
  if (up == "IF" || up == "IFNULL") {
    open();
    ExpTree node = function(up == "IF" ? ecIf : ecIfNull, 0);
    // The first argument may be a full condition with AND and OR; the other two are simple
    // expressions. Words and commas are interchangeable at each place, so IF(a > 1 THEN 2 ELSE 3)
    // and IF(a > 1, 2, 3) give the same tree apart from spelling. IFNULL also needs all three
    // arguments.
    PutArgument(*node, 0, Expression(flags));
    if (!TokenIs("THEN") && !TokenKindIs(','))
      RaiseInsteadFound("THEN keyword or comma expected after first " + up +
                        " function argument, instead found '");
    NextToken();
    PutArgument(*node, 1, SimpleExpression(flags));
    if (!TokenIs("ELSE") && !TokenKindIs(','))
      RaiseInsteadFound("ELSE keyword or comma expected after second " + up +
                        " function argument, instead found '");
    NextToken();
    PutArgument(*node, 2, SimpleExpression(flags));
    Expect(')', "Right parentheses expected after " + up + " function arguments, instead found '");
    return node;
  }
  if (up == "COALESCE") {
    open();
    ExpTree node = function(ecCoalesce, 0);
    std::size_t i = 0;
    PutArgument(*node, i++, SimpleExpression(flags));
    // There is no upper limit, and a single argument is accepted too.
    while (TokenKindIs(',')) {
      NextToken();
      PutArgument(*node, i++, SimpleExpression(flags));
    }
    Expect(')', "Expected right parentheses after COALESCE expression arguments, instead found '");
    return node;
  }
  if (up == "TEXTSEARCH" || up == "TEXTOCCURS") {
    open();
    ExpTree node = up == "TEXTSEARCH" ? function(ecTextSearch, 4) : function(ecTextOccurs, 12);
    PutArgument(*node, 0, SimpleExpression(flags));
    ExpectKeyword("IN", "IN keyword expected after first " + up + " function argument, instead found '");
    PutArgument(*node, 1, Factor(flags));
    Expect(')', "Right parentheses expected after " + up + " function argument, instead found '");
    return node;
  }
  if (up == "LASTAUTOINC" || up == "IDENT_CURRENT") {
    open();
    ExpTree node = function(up == "LASTAUTOINC" ? ecLastAutoInc : ecIdentCurrent, 6);
    PutArgument(*node, 0, Factor(flags));
    Expect(')', "Right parentheses expected after " + up + " function argument, instead found '");
    return node;
  }
  if (up == "TRUE" || up == "FALSE") {
    NextToken();
    ExpTree node = NewNode(ekConstant, 0, name);
    node->DataType = 4;
    // Booleans are stored as 16-bit values, 1 or 0.
    StoreInt16(*node, up == "TRUE" ? 1 : 0);
    return node;
  }
  if (up == "NULL") {
    NextToken();
    ExpTree node = NewNode(ekConstant, 0, "NULL");
    node->IsNull = 1;
    return node;
  }
  if (up == "CURRENT_DATE" || up == "CURRENT_TIME" || up == "CURRENT_TIMESTAMP") {
    NextToken();
    // The empty parentheses are optional: CURRENT_DATE and CURRENT_DATE() are the same.
    if (TokenKindIs('(')) {
      NextToken();
      Expect(')', "Right parentheses expected after first " + up +
                      " function parentheses, instead found '");
    }
    std::int32_t day = 0, milliseconds = 0;
    // The clock is read while parsing and the result is stored as a constant, so the tree carries
    // the moment of the parse. Each occurrence reads the clock again, so two in one statement may
    // differ by some milliseconds.
    CurrentLocalMoment(day, milliseconds);
    ExpTree node = NewNode(ekConstant, 0, name);
    if (up == "CURRENT_DATE") {
      node->DataType = 2;
      StoreInt32(*node, day);
    } else if (up == "CURRENT_TIME") {
      node->DataType = 10;
      StoreInt32(*node, milliseconds);
    } else {
      node->DataType = 11;
      // A timestamp is the day number times the milliseconds of a day, plus the time: noon of day
      // 1 is 86400000 + 43200000 = 129600000. It is kept as a double because this exceeds 32 bits
      // after a few weeks.
      StoreDouble(*node, static_cast<double>(day) * 86400000.0 + milliseconds);
    }
    return node;
  }
  // Reached only for a listed name without a branch above, which is then treated like an unknown
  // one.
  handled = false;
  return nullptr;
}

// Sets the type in node and puts its arguments at 1 and 2, leaving argument 0 alone. With
// typeOptional and no type keyword, the node stays unchanged and the token unread, so the caller
// can go on with it.
void TExpressionParser::DataTypeRule(TExpToken& node, std::uint8_t flags, bool typeOptional) {
  const DataTypeKeyword* keyword = nullptr;
  if (TokenKindIs(tkIdentifier))
    for (const DataTypeKeyword& k : kDataTypes)
      if (TokenIs(k.name)) {
        keyword = &k;
        break;
      }
  if (!keyword) {
    if (typeOptional) return;
    RaiseInsteadFound("SQL data type keyword expected, instead found '");
  }
  const std::string t(keyword->name);
  node.DataType = keyword->type;
  node.SubType = keyword->subType;
  NextToken();
  switch (keyword->arguments) {
    case DataTypeKeyword::kNone:
      return;
    case DataTypeKeyword::kPrecision:
      // Precision may be left out, and scale too: DECIMAL, DECIMAL(10) and DECIMAL(10, 2) are all
      // accepted. Length types have no such short form and raise without parentheses.
      if (!TokenKindIs('(')) return;
      NextToken();
      PutArgument(node, 1, Factor(flags));
      if (TokenKindIs(',')) {
        NextToken();
        PutArgument(node, 2, Factor(flags));
        Expect(')', "Right parentheses expected after " + t + " data type arguments, instead found " + "'");
      } else {
        Expect(')', "Comma expected after first " + t + " argument, instead found " + "'");
      }
      return;
    case DataTypeKeyword::kLength:
      Expect('(', "Left parentheses expected after " + t + " data type, instead found " + "'");
      PutArgument(node, 1, Factor(flags));
      Expect(')', "Right parentheses expected after " + t + " data type arguments, instead found " + "'");
      return;
    case DataTypeKeyword::kBlob:
      if (!TokenKindIs('(')) return;
      // The table's SubType for BLOB holds only without arguments. With parentheses it is cleared,
      // and both arguments are required.
      node.SubType = 0;
      NextToken();
      PutArgument(node, 1, Factor(flags));
      Expect(',', "Comma expected after first BLOB argument, instead found '");
      PutArgument(node, 2, Factor(flags));
      Expect(')', "Right parentheses expected after BLOB data type arguments, instead found '");
      return;
  }
}

}  // namespace korvax
