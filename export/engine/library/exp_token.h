// Expression tree nodes (TExpToken), the code tables that give a node's kind
// and code their meaning, and the process-wide pool of idle nodes.
//
// Every expression the engine handles (filters, SQL clauses, locate and lookup
// conditions, computed fields sent by a server) is a tree of these nodes.
//
// Ownership: a node owns its Left, Right and Third subtrees and the non-empty
// entries of Arguments; Parent, SourceTable and SubQuery are plain references.
// A tree is released with FreeExpression, which returns every node to the pool.
// ExpTree holds a whole tree and frees it when it goes out of scope.
//
// Invariant: DataSize() <= ValueCapacity(); the value buffer grows in whole
// 256-byte blocks, zero-filled, and never shrinks except through Clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/library/block_buffer.h"
#include "engine/library/sql_services.h"
#include "engine/library/thread_idle_lists.h"

namespace korvax {

// Node kinds (TExpToken::Kind).
enum ExpKind : std::uint8_t {
  ekUnary = 1,       // Left
  ekBinary = 2,      // Left, Right
  ekPartial = 3,     // partial-match comparison: Left, Right, PartialLength, PartialNoCase
  ekColumn = 4,      // ColumnName, TableName, FieldNumber, SourceTable
  ekConstant = 5,    // Value, IsNull, IsParameter
  ekSubSelect = 6,   // SubQuery
  ekFunction = 10,   // Arguments
  ekPredicate = 12,  // Arguments; argument 0 is the tested value
};

// Operator, predicate and function codes (TExpToken::Code).
enum ExpCode : std::uint8_t {
  ecNone = 0,
  ecEqual = 3,
  ecNotEqual = 4,
  ecGreater = 5,
  ecLess = 6,
  ecGreaterEqual = 7,
  ecLessEqual = 8,
  ecNot = 9,
  ecAnd = 10,
  ecOr = 11,
  ecNegate = 15,
  ecUnaryPlus = 16,
  ecAdd = 17,  // also "||": concatenation on strings
  ecSubtract = 18,
  ecMultiply = 19,
  ecDivide = 20,
  // aggregates
  ecSum = 23,
  ecRunSum = 24,
  ecCount = 25,
  ecMin = 26,
  ecMax = 27,
  ecAvg = 28,
  // predicates
  ecLike = 32,
  ecIn = 33,
  ecInSelect = 34,
  ecBetween = 41,
  ecNotBetween = 42,
  ecNotLike = 43,
  ecNotIn = 44,
  ecNotInSelect = 45,
  // functions
  ecUpper = 36,
  ecLower = 37,
  ecSubstring = 46,    // text, start, length (optional)
  ecReplace = 47,      // search, replacement, text
  ecPos = 48,          // search, text
  ecOccurs = 49,       // search, text
  ecTrimLeading = 50,  // character, text
  ecTrimTrailing = 51,
  ecTrimBoth = 52,
  ecLength = 53,
  ecCast = 54,  // value, size (optional), scale (optional); target type on the node
  ecExtractYear = 55,
  ecExtractMonth = 56,
  ecExtractWeek = 57,
  ecExtractDay = 58,
  ecExtractDayOfWeek = 59,
  ecExtractDayOfYear = 60,
  ecExtractHour = 61,
  ecExtractMinute = 62,
  ecExtractSecond = 63,
  ecIf = 64,        // condition, then-value, else-value
  ecCoalesce = 65,  // one or more values
  ecIfNull = 66,    // value, then-value, else-value
  ecAbs = 67,
  ecRound = 68,  // value, places (optional)
  ecTextSearch = 69,
  ecTextOccurs = 70,
  ecLastAutoInc = 71,
  ecIdentCurrent = 72,
};

// A comparison code seen from the other side: c < f is f > c.
inline std::uint8_t MirroredComparison(std::uint8_t code) {
  switch (code) {
    case ecGreater: return ecLess;
    case ecLess: return ecGreater;
    case ecGreaterEqual: return ecLessEqual;
    case ecLessEqual: return ecGreaterEqual;
    default: return code;
  }
}

// Function code of an aggregate name (SUM 23, RUNSUM 24, AVG 28, MIN 26,
// MAX 27, COUNT 25), compared without regard to case; 0 for any other name.
std::uint8_t AggregateFunctionCode(std::string_view name);

class TExpToken {
 public:
  // A new node asks for this many value bytes (one 256-byte block).
  static constexpr std::int32_t kCreationValueSize = 251;
  static constexpr std::int32_t kValueBlockSize = 256;
  // Column and table names keep at most this many characters.
  static constexpr std::size_t kMaxNameLength = 255;

  TExpToken();
  // Releases the value buffer and the argument list, not the linked nodes.
  ~TExpToken();
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  std::string Text;  // operator, keyword, function or column name, literal text
  std::uint8_t Kind = 0;
  std::uint8_t Code = 0;
  std::uint8_t OptimizeLevel = 0;  // filter optimiser: 0 none, 1 partial, 2 full
  std::uint8_t OptimizeDemoted = 0;
  std::uint8_t OptimizeCandidateLevel = 0;
  std::int32_t EstimatedCount = -1;
  std::int32_t EstimatedCost = -1;
  std::uint8_t JoinMarker = 0;
  std::uint8_t JoinChecked = 0;
  std::string ColumnName;          // at most kMaxNameLength
  std::uint16_t FieldNumber = 0;   // 1-based once resolved
  std::string TableName;           // at most kMaxNameLength
  TEngineObject* SourceTable = nullptr;  // supplies a resolved column's value; not owned
  TDataQuery* SubQuery = nullptr;        // query of a sub-select; not owned
  std::uint8_t IsNull = 0;
  std::uint8_t IsParameter = 0;
  std::int32_t PartialLength = 0;
  std::uint8_t PartialNoCase = 0;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::uint8_t Scale = 0;
  std::uint8_t FromStringConstant = 0;
  std::uint8_t SavedDataType = 0;
  std::uint8_t SavedSubType = 0;
  std::uint32_t SavedDataSize = 0;
  std::uint8_t SavedScale = 0;
  TExpToken* Parent = nullptr;  // not owned
  TExpToken* Left = nullptr;    // owned
  TExpToken* Right = nullptr;   // owned
  TExpToken* Third = nullptr;   // owned; only the link layout uses it
  std::vector<TExpToken*> Arguments;  // owned; entries may be null
  std::int32_t LeftOffset = 0;
  std::int32_t RightOffset = 0;
  std::int32_t ThirdOffset = 0;
  std::int32_t ArgumentsOffset = 0;
  std::int32_t WritePosition = 0;
  std::int32_t ReadPosition = 0;

  // The value in the engine's buffer form for DataType; null after the buffer
  // was released (ResizeValue(0)).
  std::uint8_t* Value() noexcept { return value_.Data(); }
  const std::uint8_t* Value() const noexcept { return value_.Data(); }
  std::int32_t ValueCapacity() const noexcept { return value_.Capacity(); }
  // Bytes of Value that hold the value (a string's length + 1).
  std::int32_t DataSize() const noexcept { return dataSize_; }

  // Grows the value buffer to hold n bytes in whole 256-byte blocks, new bytes
  // zero; never shrinks; n < 1 releases it.
  void ResizeValue(std::int32_t n);
  // Resizes for n and stores it when n differs from DataSize(); n < 0 counts as 0.
  void SetDataSize(std::int32_t n);
  // At least n for DataSize() and for the value buffer; neither shrinks.
  void ReserveValue(std::int32_t n);
  // Back to the state of a new node.  Linked and argument nodes are dropped
  // from the node, not freed.
  void Clear();
  // Shallow copy of every field but Third, the stream offsets and positions:
  // Left, Right and the argument entries are copied as references, so the
  // copy shares the source's subtrees.
  void Assign(const TExpToken& source);
  // Clear followed by Assign, without clearing what the copy overwrites.
  void CloneFrom(const TExpToken& source);

  // Argument i (0-based); null beyond the list.
  TExpToken* GetArgument(std::size_t i) const noexcept;
  // Stores argument i, extending the list with empty entries first.  The
  // former entry is not freed.
  void SetArgument(std::size_t i, TExpToken* node);
  // Non-empty argument entries.
  std::size_t NonEmptyArgumentCount() const noexcept;

  // Sizes of the node's own image in the stream form: an item is a u32 length
  // and that many bytes.
  static constexpr std::int32_t ItemSize(std::int32_t n) noexcept { return n + 4; }
  std::int64_t StreamSizeLinks() const noexcept;  // 98 + text, name and value
  std::int64_t StreamSizeArgs() const noexcept;   // 106 + text, name and value

 private:
  BlockBuffer value_;
  std::int32_t dataSize_ = 0;
};

// Structural node comparison: Kind, Code, IsParameter, PartialLength,
// PartialNoCase, DataType, SubType, DataSize, Scale, ColumnName and TableName
// (without regard to case) and, for constants, IsNull and the value bytes.
// Text is not compared.
bool SameExpToken(const TExpToken& a, const TExpToken& b);
// UPPER over exactly one argument that is a column.
bool IsUpperOfColumn(const TExpToken* node);
bool IsTextSearchFunction(const TExpToken* node);

// The pool of idle nodes: at most 256, each cleared when it is taken out.
// Thread-safe; the lock is held only around the list operation.  Through
// PopForThread and PushForThread (NewExpToken and FreeExpToken) each thread
// keeps up to kThreadCapacity more idle nodes of its own in front of it, with
// no lock; they count as idle, not in use.
class TExpTokenStack {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kThreadCapacity = 32;

  TExpTokenStack();
  // Destroys the idle nodes (not nodes still in use).
  ~TExpTokenStack();
  TExpTokenStack(const TExpTokenStack&) = delete;
  TExpTokenStack& operator=(const TExpTokenStack&) = delete;

  // A cleared idle node, or a new one when none is idle.  The caller owns it.
  TExpToken* Pop();
  // Pop, then CloneFrom(source).
  TExpToken* PopCopy(const TExpToken& source);
  // Keeps the node for reuse, or destroys it when 256 are idle; ref ends null.
  // Neither clears the node nor touches its linked nodes.
  void Push(TExpToken*& ref) noexcept;
  // Pop and Push through the calling thread's own idle nodes first.
  TExpToken* PopForThread();
  TExpToken* PopCopyForThread(const TExpToken& source);
  void PushForThread(TExpToken*& ref) noexcept;

  std::size_t IdleCount() const;
  // Nodes handed out by Pop and not yet given back (may go negative only when
  // a node from elsewhere is pushed).
  std::int64_t InUseCount() const;

 private:
  // An idle node or null, counted as in use either way.
  TExpToken* TakeIdle();
  // CloneFrom(source) into node (a new one when null), counted in use.
  TExpToken* CopyInto(TExpToken* node, const TExpToken& source);

  mutable std::mutex lock_;
  std::vector<TExpToken*> idle_;
  // Counts the nodes the threads keep as well: they left through Pop or
  // stayed out of Push.
  std::int64_t inUse_ = 0;
  TThreadIdleLists<TExpToken, kThreadCapacity> threadIdle_;
};

// Creates the process-wide pool; a second call does nothing.  Part of the
// engine library's start-up; not thread-safe against concurrent Finalize.
void InitializeExpTokenPool();
// Destroys the pool and its idle nodes.  Nodes still in use stay valid; when
// they are freed later they are destroyed.
void FinalizeExpTokenPool();
// The process-wide pool, or null outside Initialize/Finalize.
TExpTokenStack* ExpTokenPool() noexcept;

// A cleared node from the process-wide pool (a fresh node when there is no
// pool).  The caller owns it.
TExpToken* NewExpToken();
// NewExpToken, then Assign(source): a shallow copy as a node of its own.
TExpToken* NewExpTokenCopy(const TExpToken& source);
// NewExpTokenCopy without the links (Left, Right, Arguments, Parent): the
// node's own value, as an evaluation result or a work node starts.
TExpToken* NewUnlinkedExpTokenCopy(const TExpToken& source);
// Gives one node back (its linked nodes are not touched); ref ends null.
void FreeExpToken(TExpToken*& ref) noexcept;
// Gives a whole tree back: Left, Right, Third and every argument subtree, then
// the node; ref ends null.  SubQuery and SourceTable are not freed.  Needs no
// stack in proportion to the tree's depth.
void FreeExpression(TExpToken*& ref) noexcept;

struct ExpressionDeleter {
  void operator()(TExpToken* node) const noexcept { FreeExpression(node); }
};
// An owned tree.
using ExpTree = std::unique_ptr<TExpToken, ExpressionDeleter>;
inline ExpTree NewExpTree() { return ExpTree(NewExpToken()); }

// Runs of one logical operator (a AND b AND c ..., or ORs): both are
// associative, so any tree over a run's operands in their order gives the
// same result, with the operands evaluated (and cut short) in the same
// order.  Runs are kept balanced, so that walks over a
// tree go only as deep as the log of a run's length.
//
// Whether node is an AND or an OR with both operands.
bool IsLogicalRunNode(const TExpToken* node) noexcept;
// The operands of the run of node's operator that starts at node, in order
// (node itself when it is no such operator); appends the run's operator
// nodes to operators when it is given.  Needs no stack in proportion to the
// run's length.
void CollectRun(TExpToken* node, std::vector<TExpToken*>& operands,
                std::vector<TExpToken*>* operators = nullptr);
// Links operands[0..n) through n - 1 operator nodes in a balanced tree,
// operators[i] standing between operands[i] and operands[i + 1]; sets the
// links and the parents below the root it returns.
TExpToken* LinkBalancedRun(TExpToken* const* operands, TExpToken* const* operators, std::size_t n);
// The same tree as root's run rebuilt balanced from its own nodes; the new
// root keeps root's parent.
TExpToken* BalanceRun(TExpToken* root);

}  // namespace korvax
