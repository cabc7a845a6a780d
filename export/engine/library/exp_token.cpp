// Expression nodes and the process-wide node pool.
#include "engine/library/exp_token.h"

#include <atomic>
#include <cstring>

#include "engine/library/ascii_text.h"

namespace korvax {

namespace {

// Creates, copies, compares and frees expression nodes and keeps freed ones for reuse. gPool
// points to the shared pool: NewExpToken and NewExpTokenCopy draw from it and FreeExpToken gives
// back to it; with gPool null they use plain new and delete. A thread's own idle nodes are tried
// first, then the shared list under its mutex, then the heap. A pooled node keeps its old content
// until it is taken out again, when Clear or CloneFrom overwrites it. Runs of one logical operator
// are flattened by CollectRun and relinked by LinkBalancedRun out of the same nodes.
std::atomic<TExpTokenStack*> gPool{nullptr};

}  // namespace

std::uint8_t AggregateFunctionCode(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::uint8_t code;
  };
  static constexpr Entry kAggregates[] = {{"SUM", ecSum}, {"RUNSUM", ecRunSum}, {"AVG", ecAvg},
                                          {"MIN", ecMin}, {"MAX", ecMax},       {"COUNT", ecCount}};
  for (const Entry& e : kAggregates)
    if (SameTextAscii(name, e.name)) return e.code;
  return 0;
}

TExpToken::TExpToken() { ResizeValue(kCreationValueSize); }

TExpToken::~TExpToken() = default;

// The buffer grows in blocks, so 251 bytes take one block and 257 take two. Releasing it also
// drops DataSize to 0, which keeps DataSize within the capacity; growing leaves DataSize alone.
void TExpToken::ResizeValue(std::int32_t n) {
  if (n < 1) {
    value_.Resize(0, kValueBlockSize);
    if (dataSize_ > 0) dataSize_ = 0;
    return;
  }
  value_.Resize(n, kValueBlockSize);
}

void TExpToken::SetDataSize(std::int32_t n) {
  if (n < 0) n = 0;
  if (n == dataSize_) return;
  // The size is stored after the resize, so a resize that throws leaves the old size standing. A
  // change to 0 releases the buffer.
  ResizeValue(n);
  dataSize_ = n;
}

void TExpToken::ReserveValue(std::int32_t n) {
  if (dataSize_ < n) SetDataSize(n);
  if (value_.Capacity() < n) ResizeValue(n);
}

void TExpToken::Clear() {
  Text.clear();
  Kind = Code = 0;
  OptimizeLevel = OptimizeDemoted = OptimizeCandidateLevel = 0;
  EstimatedCount = EstimatedCost = -1;
  JoinMarker = JoinChecked = 0;
  ColumnName.clear();
  FieldNumber = 0;
  TableName.clear();
  SourceTable = nullptr;
  SubQuery = nullptr;
  IsNull = IsParameter = 0;
  PartialLength = 0;
  PartialNoCase = 0;
  DataType = SubType = Scale = 0;
  FromStringConstant = 0;
  SavedDataType = SavedSubType = 0;
  SavedDataSize = 0;
  SavedScale = 0;
  Parent = Left = Right = Third = nullptr;
  Arguments.clear();
  LeftOffset = RightOffset = ThirdOffset = ArgumentsOffset = 0;
  WritePosition = ReadPosition = 0;
  dataSize_ = 0;
  // A single block is zeroed in place. A larger buffer is released and replaced by one block, so a
  // node that once held a long value does not keep that memory for its next use.
  if (value_.Capacity() == kValueBlockSize) {
    std::memset(value_.Data(), 0, kValueBlockSize);
  } else {
    value_.Resize(0, kValueBlockSize);
    value_.Resize(kCreationValueSize, kValueBlockSize);
  }
}

void TExpToken::Assign(const TExpToken& source) {
  if (&source == this) return;
  Text = source.Text;
  Kind = source.Kind;
  Code = source.Code;
  OptimizeLevel = source.OptimizeLevel;
  OptimizeDemoted = source.OptimizeDemoted;
  OptimizeCandidateLevel = source.OptimizeCandidateLevel;
  EstimatedCount = source.EstimatedCount;
  EstimatedCost = source.EstimatedCost;
  JoinMarker = source.JoinMarker;
  JoinChecked = source.JoinChecked;
  ColumnName = source.ColumnName;
  FieldNumber = source.FieldNumber;
  TableName = source.TableName;
  SourceTable = source.SourceTable;
  SubQuery = source.SubQuery;
  IsNull = source.IsNull;
  IsParameter = source.IsParameter;
  PartialLength = source.PartialLength;
  PartialNoCase = source.PartialNoCase;
  DataType = source.DataType;
  SubType = source.SubType;
  Scale = source.Scale;
  FromStringConstant = source.FromStringConstant;
  SavedDataType = source.SavedDataType;
  SavedSubType = source.SavedSubType;
  SavedDataSize = source.SavedDataSize;
  SavedScale = source.SavedScale;
  Parent = source.Parent;
  Left = source.Left;
  Right = source.Right;
  Arguments = source.Arguments;
  // The whole capacity is copied, not just DataSize bytes, because Value() may hold meaningful
  // bytes past DataSize. A source without a buffer leaves this node's old bytes in place, which is
  // why CloneFrom clears first in that case.
  if (source.ValueCapacity() > 0) {
    ResizeValue(source.ValueCapacity());
    std::memcpy(value_.Data(), source.Value(), static_cast<std::size_t>(source.ValueCapacity()));
  }
  // The buffer is at least as large as the source's, so the size fits.
  dataSize_ = source.dataSize_;
  if (dataSize_ > value_.Capacity()) ResizeValue(dataSize_);
}

void TExpToken::CloneFrom(const TExpToken& source) {
  if (&source == this) return;
  // With equal buffers the copy overwrites every value byte; Assign sets
  // every other field but these.
  if (source.ValueCapacity() == 0 || value_.Capacity() != source.ValueCapacity()) {
    Clear();
    Assign(source);
    return;
  }
  // Assign skips these fields, so a reused node would otherwise keep a stale Third link and stale
  // stream offsets.
  Third = nullptr;
  LeftOffset = RightOffset = ThirdOffset = ArgumentsOffset = 0;
  WritePosition = ReadPosition = 0;
  Assign(source);
}

TExpToken* TExpToken::GetArgument(std::size_t i) const noexcept {
  return i < Arguments.size() ? Arguments[i] : nullptr;
}

void TExpToken::SetArgument(std::size_t i, TExpToken* node) {
  if (i >= Arguments.size()) Arguments.resize(i + 1, nullptr);
  Arguments[i] = node;
}

std::size_t TExpToken::NonEmptyArgumentCount() const noexcept {
  std::size_t n = 0;
  for (const TExpToken* a : Arguments)
    if (a) ++n;
  return n;
}

std::int64_t TExpToken::StreamSizeLinks() const noexcept {
  return 98 + static_cast<std::int64_t>(Text.size()) + static_cast<std::int64_t>(ColumnName.size()) +
         dataSize_;
}

// The argument layout has one more item than the link layout: 4 bytes of length and 4 bytes of
// content.
std::int64_t TExpToken::StreamSizeArgs() const noexcept { return StreamSizeLinks() + 8; }

bool SameExpToken(const TExpToken& a, const TExpToken& b) {
  if (a.Kind != b.Kind || a.Code != b.Code || a.IsParameter != b.IsParameter ||
      a.PartialLength != b.PartialLength || a.PartialNoCase != b.PartialNoCase ||
      a.DataType != b.DataType || a.SubType != b.SubType || a.DataSize() != b.DataSize() ||
      a.Scale != b.Scale)
    return false;
  if (!SameTextAscii(a.ColumnName, b.ColumnName) || !SameTextAscii(a.TableName, b.TableName))
    return false;
  // Only constants compare null flag and value. The bytes are compared raw, so 'abc' and 'ABC'
  // differ although names ignore case.
  if (a.Kind == ekConstant) {
    if (a.IsNull != b.IsNull) return false;
    if (a.DataSize() > 0 &&
        std::memcmp(a.Value(), b.Value(), static_cast<std::size_t>(a.DataSize())) != 0)
      return false;
  }
  return true;
}

bool IsUpperOfColumn(const TExpToken* node) {
  return node && node->Kind == ekFunction && node->Code == ecUpper && node->Arguments.size() == 1 &&
         node->Arguments[0] && node->Arguments[0]->Kind == ekColumn;
}

bool IsTextSearchFunction(const TExpToken* node) {
  return node && node->Kind == ekFunction && node->Code == ecTextSearch;
}

TExpTokenStack::TExpTokenStack()
    : threadIdle_(this, [](void* pool, TExpToken* node) noexcept { static_cast<TExpTokenStack*>(pool)->Push(node); }) {
  idle_.reserve(kCapacity);
}

TExpTokenStack::~TExpTokenStack() {
  while (!idle_.empty()) {
    delete idle_.back();
    idle_.pop_back();
  }
}

TExpToken* TExpTokenStack::TakeIdle() {
  std::lock_guard<std::mutex> guard(lock_);
  // Counted even when the list is empty, because the caller then creates a node. A caller whose
  // creation fails must take the count back.
  ++inUse_;
  if (idle_.empty()) return nullptr;
  TExpToken* node = idle_.back();
  idle_.pop_back();
  return node;
}

TExpToken* TExpTokenStack::Pop() {
  TExpToken* node = TakeIdle();
  if (node) {
    node->Clear();
    return node;
  }
  try {
    return new TExpToken();
  } catch (...) {
    std::lock_guard<std::mutex> guard(lock_);
    --inUse_;
    throw;
  }
}

TExpToken* TExpTokenStack::PopCopy(const TExpToken& source) { return CopyInto(TakeIdle(), source); }

// The node arrives counted in inUse_ whether it came from the shared list, from a thread's own
// nodes or is still to be created. On failure it is therefore uncounted once and destroyed;
// deleting a null node does nothing.
TExpToken* TExpTokenStack::CopyInto(TExpToken* node, const TExpToken& source) {
  try {
    if (!node) node = new TExpToken();
    node->CloneFrom(source);
    return node;
  } catch (...) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      --inUse_;
    }
    delete node;
    throw;
  }
}

void TExpTokenStack::Push(TExpToken*& ref) noexcept {
  if (!ref) return;
  TExpToken* node = ref;
  ref = nullptr;
  bool kept = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    --inUse_;
    // The list's capacity is reserved up front, so this never allocates.
    if (idle_.size() < kCapacity) {
      idle_.push_back(node);
      kept = true;
    }
  }
  // Destroyed after the lock is released, so other threads do not wait for the deallocation.
  if (!kept) delete node;
}

TExpToken* TExpTokenStack::PopForThread() {
  // Nodes kept by a thread are still counted in inUse_, so neither taking nor keeping one touches
  // the counter or the lock.
  if (TExpToken* node = threadIdle_.Take()) {
    node->Clear();
    return node;
  }
  return Pop();
}

TExpToken* TExpTokenStack::PopCopyForThread(const TExpToken& source) {
  if (TExpToken* node = threadIdle_.Take()) return CopyInto(node, source);
  return PopCopy(source);
}

void TExpTokenStack::PushForThread(TExpToken*& ref) noexcept {
  if (!ref) return;
  if (threadIdle_.Keep(ref)) {
    ref = nullptr;
    return;
  }
  Push(ref);
}

std::size_t TExpTokenStack::IdleCount() const {
  std::size_t shared = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    shared = idle_.size();
  }
  return shared + threadIdle_.Count();
}

std::int64_t TExpTokenStack::InUseCount() const {
  std::int64_t out = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    out = inUse_;
  }
  // The threads' idle nodes are subtracted here because inUse_ includes them. They are counted
  // outside the lock, so with other threads at work the result is only a snapshot.
  return out - static_cast<std::int64_t>(threadIdle_.Count());
}

void InitializeExpTokenPool() {
  if (gPool.load()) return;
  auto* pool = new TExpTokenStack();
  TExpTokenStack* expected = nullptr;
  // If two threads initialise at once, one exchange succeeds and the other thread deletes its own
  // unused pool.
  if (!gPool.compare_exchange_strong(expected, pool)) delete pool;
}

// The pointer is nulled before the pool is destroyed, so later calls find no pool and use the
// heap.
void FinalizeExpTokenPool() { delete gPool.exchange(nullptr); }

TExpTokenStack* ExpTokenPool() noexcept { return gPool.load(); }

TExpToken* NewExpToken() {
  if (TExpTokenStack* pool = gPool.load()) return pool->PopForThread();
  return new TExpToken();
}

TExpToken* NewExpTokenCopy(const TExpToken& source) {
  if (TExpTokenStack* pool = gPool.load()) return pool->PopCopyForThread(source);
  // The unique_ptr frees the node if Assign throws while copying strings or the value.
  auto node = std::make_unique<TExpToken>();
  node->Assign(source);
  return node.release();
}

TExpToken* NewUnlinkedExpTokenCopy(const TExpToken& source) {
  TExpToken* node = NewExpTokenCopy(source);
  // Assign shares the source's subtrees. Without this reset, freeing the copy as a tree would free
  // nodes the source still owns.
  node->Left = node->Right = nullptr;
  node->Arguments.clear();
  node->Parent = nullptr;
  return node;
}

void FreeExpToken(TExpToken*& ref) noexcept {
  if (!ref) return;
  if (TExpTokenStack* pool = gPool.load()) {
    pool->PushForThread(ref);
  } else {
    delete ref;
    ref = nullptr;
  }
}

void FreeExpression(TExpToken*& ref) noexcept {
  if (!ref) return;
  // The nodes about to be freed chain themselves through Parent (which is only
  // a reference and is reset when a node leaves the pool), so freeing takes
  // no memory and no recursion however deep the tree is.
  TExpToken* pending = ref;
  ref = nullptr;
  pending->Parent = nullptr;
  while (pending) {
    TExpToken* node = pending;
    pending = node->Parent;
    // Each child is unhooked from its parent and pushed on the chain, so a node goes back with no
    // links left. The tree must hold every node once: a subtree linked from two places would be
    // queued and freed twice.
    auto queue = [&pending](TExpToken*& child) {
      if (!child) return;
      child->Parent = pending;
      pending = child;
      child = nullptr;
    };
    queue(node->Left);
    queue(node->Right);
    queue(node->Third);
    for (TExpToken*& arg : node->Arguments) queue(arg);
    node->Arguments.clear();
    node->Parent = nullptr;
    FreeExpToken(node);
  }
}

bool IsLogicalRunNode(const TExpToken* node) noexcept {
  return node != nullptr && node->Kind == ekBinary && (node->Code == ecAnd || node->Code == ecOr) &&
         node->Left != nullptr && node->Right != nullptr;
}

// For ((a AND b) AND c) the operands come out as a, b, c and the operators as the inner AND, then
// the outer one. There is always one operator fewer than operands, as LinkBalancedRun expects.
void CollectRun(TExpToken* node, std::vector<TExpToken*>& operands, std::vector<TExpToken*>* operators) {
  if (!IsLogicalRunNode(node)) {
    operands.push_back(node);
    return;
  }
  const std::uint8_t code = node->Code;
  // Only nodes with the starting operator continue the run; an OR below an AND run is taken whole
  // as one operand.
  const auto inRun = [code](const TExpToken* n) { return IsLogicalRunNode(n) && n->Code == code; };
  // In-order walk down the run's own nodes with a stack of its own.
  std::vector<TExpToken*> pending;
  TExpToken* at = node;
  while (at != nullptr || !pending.empty()) {
    while (at != nullptr) {
      pending.push_back(at);
      at = at->Left;
      if (!inRun(at)) {
        operands.push_back(at);
        at = nullptr;
      }
    }
    TExpToken* op = pending.back();
    pending.pop_back();
    if (operators) operators->push_back(op);
    at = op->Right;
    if (!inRun(at)) {
      operands.push_back(at);
      at = nullptr;
    }
  }
}

// With five operands, half is 2 and operators[1] becomes the root, over operands 0 to 1 on the
// left and 2 to 4 on the right. The recursion is only about log2(n) deep. n must be at least 1, as
// operators[half - 1] does not exist for 0.
TExpToken* LinkBalancedRun(TExpToken* const* operands, TExpToken* const* operators, std::size_t n) {
  if (n == 1) return operands[0];
  const std::size_t half = n / 2;
  TExpToken* op = operators[half - 1];
  op->Left = LinkBalancedRun(operands, operators, half);
  op->Right = LinkBalancedRun(operands + half, operators + half, n - half);
  op->Left->Parent = op;
  op->Right->Parent = op;
  return op;
}

// The root may become another node: ((a AND b) AND c) comes back rooted at the former inner AND.
// Only the new root's Parent is set here, so the caller must store the returned pointer in the
// parent's link.
TExpToken* BalanceRun(TExpToken* root) {
  if (!IsLogicalRunNode(root)) return root;
  TExpToken* parent = root->Parent;
  std::vector<TExpToken*> operands, operators;
  CollectRun(root, operands, &operators);
  TExpToken* balanced = LinkBalancedRun(operands.data(), operators.data(), operands.size());
  balanced->Parent = parent;
  return balanced;
}

}  // namespace korvax
