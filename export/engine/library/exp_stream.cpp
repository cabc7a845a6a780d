// Stream form of expression trees (layout in exp_stream.h), re-linking for
// older servers, and the checked reader.
#include "engine/library/exp_stream.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace korvax {

namespace {

// kLinks carries arguments on the Left, Right and Third links of a node; kArgs writes the argument
// list itself and has no place for Third.
enum class Layout { kLinks, kArgs };

constexpr std::int32_t kLinkNodeFixedSize = 98;
// Bytes of a node whose text, column name and value are empty, counting the 4-byte length before
// each item. No node in the argument layout is smaller, so ReadNode uses it to bound an argument
// count.
constexpr std::int32_t kArgNodeFixedSize = 106;
// Empty argument entries that an image may announce without any subtree.
constexpr std::int64_t kMaxEmptyArgumentEntries = 255;

// The message is cut to 255 bytes, since Describe puts the whole node text into it.
[[noreturn]] void Refuse(EngineErrorCode code, const std::string& message) {
  RaiseEngineError(code, {}, {}, {}, {}, {}, {}, std::string_view(message).substr(0, 255));
}

std::string Describe(const TExpToken& node) {
  return "'" + node.Text + "' (kind " + std::to_string(node.Kind) + ", code " +
         std::to_string(node.Code) + ")";
}

bool IsLinkKind(const TExpToken& node) {
  return node.Kind == ekFunction || node.Kind == ekPredicate;
}

// ---------------------------------------------------------------------------
// Link layout

// Where the arguments of a function or predicate node go in the link layout.
struct LinkPlan {
  // Indexes into Arguments; -1 leaves the link null.
  int left = -1, right = -1, third = -1;
  std::vector<int> recursed;              // arguments re-linked as whole subtrees
  std::vector<std::pair<int, int>> hung;  // (host, item): host's Right := item
  // A filled argument at or beyond this index makes CheckLinkable refuse the tree, because
  // ApplyLinks would drop it.
  std::size_t maxArguments = 0;           // arguments the layout carries
};

// Returns false for a code without a link form, leaving the plan at its defaults. CheckLinkable
// and ApplyLinks both take their plan from here, so what was checked is what gets moved.
bool PlanFor(const TExpToken& node, LinkPlan& plan) {
  const std::uint8_t c = node.Code;
  if (node.Kind == ekFunction) {
    // The range tests rely on the codes from ecSum to ecAvg and from ecExtractYear to
    // ecExtractSecond being consecutive and holding nothing else.
    if ((c >= ecSum && c <= ecAvg) || c == ecUpper || c == ecLower || c == ecLength ||
        (c >= ecExtractYear && c <= ecExtractSecond) || c == ecAbs) {
      plan.recursed = {0};
      plan.left = 0;
      plan.maxArguments = 1;
      return true;
    }
    switch (c) {
      case ecSubstring:
      case ecCast:
        plan.recursed = {0};
        plan.left = 0;
        plan.right = 1;
        // Argument 2 hangs on argument 1: with arguments (s, 3, 5), Left is s, Right is 3 and the
        // Right of 3 is 5.
        plan.hung = {{1, 2}};
        plan.maxArguments = 3;
        return true;
      case ecReplace:
        // The order changes here: with arguments (a, b, c), Left is c, Right is a and b hangs on
        // the Right of a.
        plan.recursed = {2};
        plan.left = 2;
        plan.right = 0;
        plan.hung = {{0, 1}};
        plan.maxArguments = 3;
        return true;
      case ecPos:
      case ecOccurs:
      case ecTrimLeading:
      case ecTrimTrailing:
      case ecTrimBoth:
        // The two arguments swap places: the second goes to Left and may be a whole expression,
        // the first goes to Right and must be a plain leaf.
        plan.recursed = {1};
        plan.left = 1;
        plan.right = 0;
        plan.maxArguments = 2;
        return true;
      case ecIf:
        // The one plan that uses Third; all three arguments may be whole expressions.
        plan.recursed = {0, 1, 2};
        plan.left = 0;
        plan.right = 1;
        plan.third = 2;
        plan.maxArguments = 3;
        return true;
      case ecRound:
        plan.recursed = {0};
        plan.left = 0;
        plan.right = 1;
        plan.maxArguments = 2;
        return true;
      default:
        return false;  // COALESCE, IFNULL, TEXTSEARCH ... keep their lists
    }
  }
  switch (c) {
    case ecLike:
    case ecNotLike:
    case ecInSelect:
    case ecNotInSelect:
      plan.recursed = {0};
      plan.left = 0;
      plan.right = 1;
      plan.maxArguments = 2;
      return true;
    case ecBetween:
    case ecNotBetween:
      plan.recursed = {0};
      plan.left = 0;
      plan.right = 1;
      plan.hung = {{1, 2}};
      plan.maxArguments = 3;
      return true;
    case ecIn:
    case ecNotIn:
      plan.recursed = {0};
      plan.left = 0;
      plan.right = 1;
      // Chains the list items: for x IN (1, 2, 3) the arguments are x, 1, 2, 3, so Right is 1, the
      // pairs are (1, 2) and (2, 3), and each item hangs on the Right of the one before.
      for (std::size_t i = 2; i < node.Arguments.size(); ++i)
        plan.hung.emplace_back(static_cast<int>(i - 1), static_cast<int>(i));
      plan.maxArguments = node.Arguments.size();
      return true;
    default:
      return false;
  }
}

bool IsRecursed(const LinkPlan& plan, std::size_t i) {
  for (int r : plan.recursed)
    if (static_cast<std::size_t>(r) == i) return true;
  return false;
}

// In the positions that are not re-linked only plain values keep their
// meaning: a column or constant with nothing hanging on it.
bool IsPlainLeaf(const TExpToken& node) {
  return (node.Kind == ekColumn || node.Kind == ekConstant) && !node.Left && !node.Right &&
         !node.Third && node.NonEmptyArgumentCount() == 0;
}

// Walks the tree without changing it and raises an engine error at the first node that has no link
// form. Keeping this apart from ApplyLinks means that a refused tree is still whole.
void CheckLinkable(const TExpToken* node, int depth) {
  if (!node) return;
  if (depth > kMaxStreamDepth)
    Refuse(kExpressionNotForOldServerError, "Expression nested too deeply for the stream form");
  if (IsLinkKind(*node) && node->NonEmptyArgumentCount() > 0) {
    LinkPlan plan;
    // Links already in use would be overwritten by the arguments, so a node that has both is
    // refused.
    if (node->Left || node->Right || node->Third || !PlanFor(*node, plan))
      Refuse(kExpressionNotForOldServerError,
             "The arguments of " + Describe(*node) + " cannot be sent to a server of this version");
    for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
      const TExpToken* arg = node->Arguments[i];
      // An empty entry passes here; the loop over plan.hung below deals with one that leaves a
      // later argument without a host.
      if (!arg) continue;
      if (i >= plan.maxArguments)
        Refuse(kExpressionNotForOldServerError, "Argument " + std::to_string(i + 1) + " of " +
                                                    Describe(*node) +
                                                    " cannot be sent to a server of this version");
      if (IsRecursed(plan, i)) {
        CheckLinkable(arg, depth + 1);
      } else if (!IsPlainLeaf(*arg)) {
        Refuse(kExpressionNotForOldServerError,
               "Argument " + Describe(*arg) + " of " + Describe(*node) +
                   " must be a column or a constant for a server of this version");
      }
    }
    // An item hangs on its host, so a missing host would lose it: arguments (s, empty, 5) of a
    // substring are refused, while (s, 3, empty) pass.
    for (auto [host, item] : plan.hung)
      if (node->GetArgument(item) && !node->GetArgument(host))
        Refuse(kExpressionNotForOldServerError,
               "An empty argument of " + Describe(*node) +
                   " cannot be sent to a server of this version");
    return;
  }
  // ApplyLinks moves arguments for functions and predicates alone; on other node kinds they would
  // stay behind in the list.
  if (node->NonEmptyArgumentCount() > 0)
    Refuse(kExpressionNotForOldServerError,
           "The arguments of " + Describe(*node) + " cannot be sent to a server of this version");
  CheckLinkable(node->Left, depth + 1);
  CheckLinkable(node->Right, depth + 1);
  CheckLinkable(node->Third, depth + 1);
}

// Runs only on a tree CheckLinkable accepted; every node's moves happen
// together, so the tree is a proper tree at every moment.
void ApplyLinks(TExpToken* node) {
  if (!node) return;
  if (IsLinkKind(*node) && node->NonEmptyArgumentCount() > 0) {
    LinkPlan plan;
    PlanFor(*node, plan);
    // Subtrees are re-linked first, while they can still be reached through the argument list.
    for (int r : plan.recursed) ApplyLinks(node->GetArgument(static_cast<std::size_t>(r)));
    auto arg = [node](int i) { return i < 0 ? nullptr : node->GetArgument(static_cast<std::size_t>(i)); };
    TExpToken* left = arg(plan.left);
    TExpToken* right = arg(plan.right);
    TExpToken* third = arg(plan.third);
    // The plan was accepted, so a missing host has no item to lose, and the Right being
    // overwritten was null.
    for (auto [host, item] : plan.hung)
      if (TExpToken* h = arg(host)) h->Right = arg(item);
    node->Left = left;
    node->Right = right;
    node->Third = third;
    // The links hold the nodes now. Leaving the pointers in the list as well would make each
    // argument reachable, and freed, twice.
    node->Arguments.clear();
    return;
  }
  ApplyLinks(node->Left);
  ApplyLinks(node->Right);
  ApplyLinks(node->Third);
}

// A private deep copy (the execution copy of the evaluator does more).
ExpTree CopyTree(const TExpToken* source, TExpToken* parent, int depth) {
  if (!source) return nullptr;
  if (depth > kMaxStreamDepth)
    Refuse(kExpressionNotWritableError, "Expression nested too deeply for the stream form");
  ExpTree copy = NewExpTree();
  // The copy shares the source's subtrees until they are dropped here; that
  // must also hold when Assign runs out of memory half-way.
  try {
    copy->Assign(*source);
  } catch (...) {
    copy->Left = copy->Right = nullptr;
    copy->Arguments.clear();
    throw;
  }
  copy->Left = copy->Right = nullptr;
  // Nulls the entries but keeps their number, so that empty arguments hold their positions and the
  // loop below can store by index.
  std::fill(copy->Arguments.begin(), copy->Arguments.end(), nullptr);
  copy->Parent = parent;
  // Each finished subtree is handed to its parent copy at once, so when a later call raises, the
  // part built so far is freed with it.
  copy->Left = CopyTree(source->Left, copy.get(), depth + 1).release();
  copy->Right = CopyTree(source->Right, copy.get(), depth + 1).release();
  copy->Third = CopyTree(source->Third, copy.get(), depth + 1).release();
  for (std::size_t i = 0; i < source->Arguments.size(); ++i)
    copy->Arguments[i] = CopyTree(source->Arguments[i], copy.get(), depth + 1).release();
  return copy;
}

// ---------------------------------------------------------------------------
// Writing

// Argument entries written for a node: up to the last filled one.
std::size_t WrittenArgumentCount(const TExpToken& node) {
  std::size_t n = node.Arguments.size();
  while (n > 0 && !node.Arguments[n - 1]) --n;
  return n;
}

std::int64_t NodeImageSize(const TExpToken& node, Layout layout) {
  return layout == Layout::kArgs ? node.StreamSizeArgs() : node.StreamSizeLinks();
}

// Checks the tree for the layout and sums its image size.
std::int64_t CheckAndMeasure(const TExpToken* node, Layout layout, int depth) {
  if (!node) return 0;
  if (depth > kMaxStreamDepth)
    Refuse(kExpressionNotWritableError, "Expression nested too deeply for the stream form");
  // ReadNode refuses longer names, so they are stopped before they are written.
  if (node->ColumnName.size() > TExpToken::kMaxNameLength)
    Refuse(kExpressionNotWritableError, "Column name of " + Describe(*node) + " is too long");
  std::int64_t size = NodeImageSize(*node, layout);
  size += CheckAndMeasure(node->Left, layout, depth + 1);
  size += CheckAndMeasure(node->Right, layout, depth + 1);
  if (layout == Layout::kLinks) {
    if (node->NonEmptyArgumentCount() > 0)
      Refuse(kExpressionNotForOldServerError,
             "The arguments of " + Describe(*node) + " cannot be sent to a server of this version");
    size += CheckAndMeasure(node->Third, layout, depth + 1);
  } else {
    if (node->Third)
      Refuse(kExpressionNotWritableError,
             "Re-linked expression " + Describe(*node) + " cannot be written with arguments");
    const std::size_t count = WrittenArgumentCount(*node);
    for (std::size_t i = 0; i < count; ++i) {
      // Arguments are written one behind the other with a single offset for the first, which
      // leaves no way to mark a gap.
      if (!node->Arguments[i])
        Refuse(kExpressionNotWritableError,
               "Argument " + std::to_string(i + 1) + " of " + Describe(*node) + " is empty");
      size += CheckAndMeasure(node->Arguments[i], layout, depth + 1);
    }
  }
  // Offsets in the image are 32-bit signed. The sum is kept in 64 bits and tested at each level,
  // so it cannot wrap before the test.
  if (size > std::numeric_limits<std::int32_t>::max())
    Refuse(kExpressionNotWritableError, "Expression too large for the stream form");
  return size;
}

// Writes a checked tree into a buffer that already has the measured size. A node's children are
// written before the node's own items, because their offsets are known only then, yet they lie
// behind it in the image.
class ImageWriter {
 public:
  ImageWriter(std::uint8_t* image, Layout layout) : image_(image), layout_(layout) {}

  // Writes the subtree at offset a and returns the offset after it.
  std::int32_t Write(const TExpToken& node, std::int32_t a) {
    // Reserves the node's own bytes. NodeImageSize must match exactly what the items below write,
    // or a node would run into its first child. With end starting behind the node, a child's
    // offset is above 0, which leaves 0 to mean no child.
    std::int32_t end = a + static_cast<std::int32_t>(NodeImageSize(node, layout_));
    std::int32_t leftOffset = 0, rightOffset = 0, thirdOffset = 0, argumentsOffset = 0;
    if (node.Left) {
      leftOffset = end;
      end = Write(*node.Left, end);
    }
    if (node.Right) {
      rightOffset = end;
      end = Write(*node.Right, end);
    }
    const std::size_t count = layout_ == Layout::kArgs ? WrittenArgumentCount(node) : 0;
    if (layout_ == Layout::kLinks) {
      if (node.Third) {
        thirdOffset = end;
        end = Write(*node.Third, end);
      }
    } else if (count > 0) {
      argumentsOffset = end;
      for (std::size_t i = 0; i < count; ++i) end = Write(*node.Arguments[i], end);
    }

    // Writing the children moved pos_, so it goes back to the place reserved for this node. The
    // order of the items from here on must match ReadNode.
    pos_ = a;
    Item(node.Text.data(), node.Text.size());
    Byte(node.Kind);
    Byte(node.Code);
    Byte(node.OptimizeLevel);
    Item(node.ColumnName.data(), node.ColumnName.size());
    U16(node.FieldNumber);
    // The size goes out twice, here and as the length of the value item; ReadNode compares the
    // two.
    I32(node.DataSize());
    Item(node.Value(), static_cast<std::size_t>(node.DataSize()));
    Byte(node.IsNull);
    I32(node.PartialLength);
    Byte(node.PartialNoCase);
    Byte(node.DataType);
    Byte(node.SubType);
    Byte(node.Scale);
    I32(leftOffset);
    I32(rightOffset);
    if (layout_ == Layout::kLinks) {
      I32(thirdOffset);
    } else {
      I32(static_cast<std::int32_t>(count));
      I32(argumentsOffset);
    }
    return end;
  }

 private:
  void Raw(const void* data, std::size_t n) {
    if (n) std::memcpy(image_ + pos_, data, n);
    pos_ += static_cast<std::int32_t>(n);
  }
  // Puts the low byte first whatever the host's byte order: 106 becomes 6A 00 00 00.
  void Length(std::size_t n) {
    const std::uint32_t v = static_cast<std::uint32_t>(n);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    Raw(b, 4);
  }
  void Item(const void* data, std::size_t n) {
    Length(n);
    Raw(data, n);
  }
  // Even a single byte is a full item and takes 5 bytes, 4 of them for the length.
  void Byte(std::uint8_t v) { Item(&v, 1); }
  void U16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    Item(b, 2);
  }
  void I32(std::int32_t value) {
    const std::uint32_t v = static_cast<std::uint32_t>(value);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    Item(b, 4);
  }

  std::uint8_t* image_;
  Layout layout_;
  std::int32_t pos_ = 0;
};

std::int32_t WriteImage(const TExpToken& root, Layout layout, BlockBuffer& image) {
  // Refusals happen in this call, before the caller's buffer is resized.
  const auto length = static_cast<std::int32_t>(CheckAndMeasure(&root, layout, 0));
  image.Resize(length, 1);
  ImageWriter writer(image.Data(), layout);
  return writer.Write(root, 0);
}

// ---------------------------------------------------------------------------
// Reading

class ImageReader {
 public:
  ImageReader(const std::uint8_t* image, std::int32_t length) : image_(image), length_(length) {}

  // Reads one node and then its subtrees in the order ImageWriter lays them out: Left, Right,
  // arguments. The depth limit bounds the recursion whatever the image holds.
  ExpTree ReadNode(int depth) {
    if (depth > kMaxStreamDepth) Damaged("nesting deeper than " + std::to_string(kMaxStreamDepth));
    const std::int32_t start = pos_;
    ExpTree node = NewExpTree();

    std::uint32_t n = ItemLength("text");
    node->Text.assign(reinterpret_cast<const char*>(image_ + pos_), n);
    pos_ += static_cast<std::int32_t>(n);
    node->Kind = Byte("kind");
    switch (node->Kind) {
      case ekUnary: case ekBinary: case ekPartial: case ekColumn:
      case ekConstant: case ekSubSelect: case ekFunction: case ekPredicate:
        break;
      default:
        Damaged("unknown node kind " + std::to_string(node->Kind), start);
    }
    node->Code = Byte("code");
    node->OptimizeLevel = Byte("optimiser level");
    n = ItemLength("column name");
    if (n > TExpToken::kMaxNameLength) Damaged("column name of " + std::to_string(n) + " bytes");
    node->ColumnName.assign(reinterpret_cast<const char*>(image_ + pos_), n);
    pos_ += static_cast<std::int32_t>(n);
    node->FieldNumber = static_cast<std::uint16_t>(Fixed(2, "field number"));
    const auto dataSize = static_cast<std::int32_t>(Fixed(4, "data size"));
    if (dataSize < 0) Damaged("negative data size");
    n = ItemLength("value");
    // ItemLength has already shown that n bytes remain, so a match also bounds the allocation that
    // follows.
    if (n != static_cast<std::uint32_t>(dataSize)) Damaged("value item does not match its data size");
    // One spare byte keeps a zero behind the value, so a string that lost its
    // terminator cannot be read past its buffer.
    node->ResizeValue(dataSize + 1);
    // Records the size from the stream; the spare byte is room and not part of the value.
    node->SetDataSize(dataSize);
    if (n) std::memcpy(node->Value(), image_ + pos_, n);
    pos_ += static_cast<std::int32_t>(n);
    node->IsNull = Byte("null flag");
    node->PartialLength = static_cast<std::int32_t>(Fixed(4, "partial length"));
    node->PartialNoCase = Byte("partial no-case");
    node->DataType = Byte("data type");
    node->SubType = Byte("sub-type");
    node->Scale = Byte("scale");
    // Offsets serve here as flags: 0 means no subtree, other values mean that one follows at pos_.
    // The reader does not jump to them, so an image cannot lead it in a circle.
    node->LeftOffset = static_cast<std::int32_t>(Fixed(4, "left offset"));
    node->RightOffset = static_cast<std::int32_t>(Fixed(4, "right offset"));
    const auto count = static_cast<std::int32_t>(Fixed(4, "argument count"));
    node->ArgumentsOffset = static_cast<std::int32_t>(Fixed(4, "arguments offset"));
    if (count < 0) Damaged("negative argument count", start);
    if (node->ArgumentsOffset != 0) {
      // Dividing avoids the overflow that count * 106 could cause. With 1000 bytes left at most 9
      // arguments are accepted, so the list below cannot be made larger than the image can fill.
      if (count > (length_ - pos_) / kArgNodeFixedSize)
        Damaged("argument count " + std::to_string(count) + " beyond the image", start);
    } else if (count > kMaxEmptyArgumentEntries) {
      Damaged("argument count " + std::to_string(count) + " without arguments", start);
    }
    // The entries start as null so that a node dropped half-way through its arguments holds no
    // stray pointers.
    node->Arguments.assign(static_cast<std::size_t>(count), nullptr);

    if (node->LeftOffset != 0) {
      node->Left = ReadNode(depth + 1).release();
    }
    if (node->RightOffset != 0) {
      node->Right = ReadNode(depth + 1).release();
    }
    if (node->ArgumentsOffset != 0) {
      for (std::size_t i = 0; i < node->Arguments.size(); ++i) {
        node->Arguments[i] = ReadNode(depth + 1).release();
      }
    }
    // Operators without their operands would leave the evaluator nothing.
    if (node->Kind == ekUnary && !node->Left) Damaged("unary operator without operand", start);
    if ((node->Kind == ekBinary || node->Kind == ekPartial) && (!node->Left || !node->Right))
      Damaged("binary operator without both operands", start);
    return node;
  }

  std::int32_t Position() const { return pos_; }

 private:
  // Without a value for at, the message gives the current position.
  [[noreturn]] void Damaged(const std::string& what, std::int32_t at = -1) {
    Refuse(kExpressionStreamDamagedError, "Damaged expression stream at offset " +
                                              std::to_string(at < 0 ? pos_ : at) + ": " + what);
  }

  // Reads an item's length; the item must fit in the bytes that remain.
  std::uint32_t ItemLength(const char* what) {
    // Comparing against the difference, and not adding to pos_, cannot overflow because pos_ does
    // not pass length_.
    if (length_ - pos_ < 4) Damaged(std::string(what) + " item cut off");
    const std::uint8_t* p = image_ + pos_;
    const std::uint32_t n = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 |
                            static_cast<std::uint32_t>(p[3]) << 24;
    pos_ += 4;
    // The difference is not negative here, so the cast is exact, and a length above the 32-bit
    // signed range is refused too.
    if (n > static_cast<std::uint32_t>(length_ - pos_))
      Damaged(std::string(what) + " item longer than the image");
    return n;
  }

  // Reads an item that must have exactly width bytes (1, 2 or 4).
  std::uint32_t Fixed(std::uint32_t width, const char* what) {
    // Kept because ItemLength moves pos_ past the length, while the message should point at the
    // start of the item.
    const std::int32_t at = pos_;
    const std::uint32_t n = ItemLength(what);
    if (n != width)
      Damaged(std::string(what) + " item of " + std::to_string(n) + " bytes instead of " +
                  std::to_string(width),
              at);
    std::uint32_t v = 0;
    // Joins the bytes low byte first, the reverse of the writer: 01 02 gives 513.
    for (std::uint32_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(image_[pos_ + i]) << (8 * i);
    pos_ += static_cast<std::int32_t>(width);
    return v;
  }
  std::uint8_t Byte(const char* what) { return static_cast<std::uint8_t>(Fixed(1, what)); }

  const std::uint8_t* image_;
  std::int32_t length_;
  std::int32_t pos_ = 0;
};

}  // namespace

// Works on a copy because re-linking moves arguments, and the caller's tree must keep its lists. A
// null root returns 0 and leaves the image as it was.
std::int32_t MeasureExpressionStream(const TExpToken* root, BlockBuffer& image) {
  if (!root) return 0;
  ExpTree copy = CopyTree(root, nullptr, 0);
  LinkFunctionArguments(copy.get());
  return WriteImage(*copy, Layout::kLinks, image);
}

// Needs no copy, since writing the argument layout changes nothing in the tree. A tree that was
// re-linked with a Third link is refused.
std::int32_t MeasureExpressionStreamV2(const TExpToken* root, BlockBuffer& image) {
  if (!root) return 0;
  return WriteImage(*root, Layout::kArgs, image);
}

// The order is essential: ApplyLinks ignores the result of PlanFor and counts on CheckLinkable
// having accepted the whole tree. Nodes whose arguments were already moved have empty lists, and
// their links are simply followed.
void LinkFunctionArguments(TExpToken* root) {
  CheckLinkable(root, 0);
  ApplyLinks(root);
}

std::int32_t ReadExpressionStream(const std::uint8_t* image, std::int32_t length, ExpTree& tree) {
  if (!image) return 0;
  // A negative length counts as empty, and the first item is then reported as cut off.
  if (length < 0) length = 0;
  ImageReader reader(image, length);
  ExpTree root = reader.ReadNode(0);
  // The caller's tree is replaced after the whole read has succeeded; on an error it keeps its old
  // value. The result is the number of bytes used, which may be less than length when more data
  // follows.
  tree = std::move(root);
  return reader.Position();
}

}  // namespace korvax
