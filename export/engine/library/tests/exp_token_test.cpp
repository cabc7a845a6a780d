/*
 * Pins down the life of an expression node: how its value buffer and argument list grow, what a
 * shallow copy takes over, when two nodes count as equal, and what the pool does with nodes given
 * back. Nodes are taken with NewExpToken or NewExpTree, filled, and returned by hand or by the
 * tree's owner. The fixture compares the shared pool's in-use count before and after a test, so a
 * lost node fails a test whose own expectations hold.
 */
#include "engine/library/exp_token.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <thread>

#include "exp_test_support.h"

namespace korvax::testing {
namespace {

class ExpTokenTest : public PoolBalanceTest {};

// The state of a cleared node, checked for a newly taken node and for one that comes back from the
// pool. A field added to the node needs a line here, or a stale value in it goes unnoticed. The
// capacity is asserted first because the loop reads 256 bytes.
void ExpectFreshNode(const TExpToken& n) {
  EXPECT_TRUE(n.Text.empty());
  EXPECT_TRUE(n.ColumnName.empty());
  EXPECT_TRUE(n.TableName.empty());
  EXPECT_EQ(n.Kind, 0);
  EXPECT_EQ(n.Code, 0);
  EXPECT_EQ(n.EstimatedCount, -1);
  EXPECT_EQ(n.EstimatedCost, -1);
  EXPECT_EQ(n.FieldNumber, 0);
  EXPECT_EQ(n.IsNull, 0);
  EXPECT_EQ(n.DataType, 0);
  EXPECT_EQ(n.DataSize(), 0);
  EXPECT_EQ(n.Left, nullptr);
  EXPECT_EQ(n.Right, nullptr);
  EXPECT_EQ(n.Third, nullptr);
  EXPECT_EQ(n.Parent, nullptr);
  EXPECT_EQ(n.SourceTable, nullptr);
  EXPECT_EQ(n.SubQuery, nullptr);
  EXPECT_TRUE(n.Arguments.empty());
  EXPECT_EQ(n.LeftOffset + n.RightOffset + n.ThirdOffset + n.ArgumentsOffset, 0);
  EXPECT_EQ(n.WritePosition + n.ReadPosition, 0);
  ASSERT_EQ(n.ValueCapacity(), 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(n.Value()[i], 0) << i;
}

TEST_F(ExpTokenTest, ValueBufferGrowsInBlocksAndNeverShrinks) {
  ExpTree n = NewExpTree();
  ExpectFreshNode(*n);
  n->ResizeValue(257);
  // Capacity moves in steps of 256: 257 bytes need two blocks, 512, and the 600 bytes further down
  // need three, 768. Added bytes must read as zero.
  EXPECT_EQ(n->ValueCapacity(), 512);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(n->Value()[i], 0);
  n->ResizeValue(10);
  EXPECT_EQ(n->ValueCapacity(), 512);
  n->SetDataSize(600);
  EXPECT_EQ(n->DataSize(), 600);
  EXPECT_EQ(n->ValueCapacity(), 768);
  // Zero is the exception to never shrinking: it drops the buffer, and the data size of 600 has to
  // come down with it to stay within the capacity.
  n->ResizeValue(0);
  EXPECT_EQ(n->ValueCapacity(), 0);
  EXPECT_EQ(n->Value(), nullptr);
  EXPECT_LE(n->DataSize(), n->ValueCapacity());
  n->SetDataSize(-5);
  EXPECT_EQ(n->DataSize(), 0);
}

TEST_F(ExpTokenTest, PooledNodesNeverShowTheirFormerUse) {
  TExpToken* a = NewExpToken();
  a->Text = "x";
  a->ColumnName = "c";
  a->TableName = "t";
  a->Kind = ekColumn;
  a->EstimatedCount = 7;
  a->SetDataSize(1000);
  a->Value()[3] = 9;
  // Storing a null at index 2 still makes three entries, so the list has to be emptied on reuse
  // although it holds no child.
  a->SetArgument(2, nullptr);
  a->LeftOffset = 5;
  a->Parent = a;
  TExpToken* former = a;
  FreeExpToken(a);
  EXPECT_EQ(a, nullptr);
  // The pool hands back its last idle node, cleared to a new node's state.
  ExpTree b = NewExpTree();
  EXPECT_EQ(b.get(), former);
  ExpectFreshNode(*b);
}

TEST_F(ExpTokenTest, ArgumentsExtendWithEmptyEntries) {
  ExpTree n = NewExpTree();
  ExpTree child = NewExpTree();
  // The node takes over the child, hence release(). Index 3 in an empty list gives four entries,
  // the first three null; reading past the end, at index 4, also gives null.
  n->SetArgument(3, child.release());
  ASSERT_EQ(n->Arguments.size(), 4u);
  EXPECT_EQ(n->GetArgument(0), nullptr);
  EXPECT_EQ(n->GetArgument(2), nullptr);
  EXPECT_NE(n->GetArgument(3), nullptr);
  EXPECT_EQ(n->GetArgument(4), nullptr);
  EXPECT_EQ(n->NonEmptyArgumentCount(), 1u);
}

TEST_F(ExpTokenTest, AssignIsAShallowCopyWithoutThirdAndOffsets) {
  ExpTree src = NewExpTree();
  src->Kind = ekFunction;
  src->Code = ecIf;
  src->Text = "IF";
  src->SetDataSize(300);
  // The last of 300 bytes lies in the second block of 256, so it arrives only if the copy enlarges
  // its own buffer and takes the whole value.
  src->Value()[299] = 0xAB;
  src->Left = NewExpToken();
  src->Third = NewExpToken();
  src->SetArgument(1, NewExpToken());
  src->LeftOffset = 12;
  src->WritePosition = 3;

  TExpToken copy;
  copy.Assign(*src);
  EXPECT_EQ(copy.Text, "IF");
  EXPECT_EQ(copy.Code, ecIf);
  EXPECT_EQ(copy.Left, src->Left);
  EXPECT_EQ(copy.GetArgument(1), src->GetArgument(1));
  EXPECT_EQ(copy.Third, nullptr);
  EXPECT_EQ(copy.LeftOffset, 0);
  EXPECT_EQ(copy.WritePosition, 0);
  EXPECT_EQ(copy.DataSize(), 300);
  EXPECT_EQ(copy.ValueCapacity(), src->ValueCapacity());
  EXPECT_EQ(copy.Value()[299], 0xAB);
  // The copy only shares; the source still owns and frees its subtrees.
  copy.Left = nullptr;
  copy.Arguments.clear();
}

// A pooled copy is exactly a cleared node assigned from the source, whatever
// the reused node held before: same-sized, larger and smaller value buffers,
// stale links, offsets and value bytes.
TEST_F(ExpTokenTest, PooledCopiesEqualAClearedNodeAssignedFromTheSource) {
  // The sizes choose how the buffers meet. Source 300 over former 10 needs 512 bytes where the
  // reused node has 256; 10 over 700 must end at 256 although the reused node has 768; 600 over
  // 600 finds 768 on both sides.
  struct Case {
    std::int32_t sourceSize, formerSize;
  } cases[] = {{0, 0}, {10, 10}, {300, 10}, {10, 700}, {600, 600}};
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.sourceSize << " over " << t.formerSize);
    ExpTree src = NewExpTree();
    src->Kind = ekColumn;
    src->Text = "Qty";
    src->ColumnName = "Qty";
    src->FieldNumber = 2;
    src->DataType = 3;
    if (t.sourceSize > 0) {
      src->SetDataSize(t.sourceSize);
      src->Value()[t.sourceSize - 1] = 0x5A;
    }
    // Freed on this thread just before the copy is made, so that the copy is built in this very
    // node.
    TExpToken* former = NewExpToken();
    former->SetDataSize(t.formerSize);
    // Fills the capacity and not just the data size, so leftovers beyond the source's value show
    // up as 0xEE.
    std::memset(former->Value(), 0xEE, static_cast<std::size_t>(former->ValueCapacity()));
    former->Third = former;
    former->ThirdOffset = former->ReadPosition = 4;
    former->TableName = "Old";
    FreeExpToken(former);

    TExpToken* copy = NewExpTokenCopy(*src);
    TExpToken want;
    want.Assign(*src);
    EXPECT_TRUE(SameExpToken(*copy, want));
    EXPECT_EQ(copy->Text, want.Text);
    EXPECT_EQ(copy->TableName, "");
    EXPECT_EQ(copy->Third, nullptr);
    EXPECT_EQ(copy->ThirdOffset + copy->ReadPosition, 0);
    EXPECT_EQ(copy->DataSize(), want.DataSize());
    ASSERT_EQ(copy->ValueCapacity(), want.ValueCapacity());
    for (int i = 0; i < want.ValueCapacity(); ++i) ASSERT_EQ(copy->Value()[i], want.Value()[i]) << i;
    FreeExpToken(copy);
  }
}

// Column names match without regard to case and Text is ignored, but a table name on one side
// alone makes the nodes differ. For constants the value bytes count even when both are null, as
// the changed first byte shows.
TEST_F(ExpTokenTest, SameExpTokenComparesStructureNotText) {
  ExpTree a = NewExpTree(), b = NewExpTree();
  a->Kind = b->Kind = ekColumn;
  a->ColumnName = "Name";
  b->ColumnName = "NAME";
  a->Text = "x";
  b->Text = "y";
  EXPECT_TRUE(SameExpToken(*a, *b));
  b->TableName = "t";
  EXPECT_FALSE(SameExpToken(*a, *b));

  ExpTree n1 = NewExpTree(), n2 = NewExpTree();
  n1->Kind = n2->Kind = ekConstant;
  n1->IsNull = n2->IsNull = 1;
  n1->DataType = n2->DataType = 6;
  n1->SetDataSize(4);
  n2->SetDataSize(4);
  EXPECT_TRUE(SameExpToken(*n1, *n2));
  n2->Value()[0] = 1;
  EXPECT_FALSE(SameExpToken(*n1, *n2));
  n2->Value()[0] = 0;
  n2->IsNull = 0;
  EXPECT_FALSE(SameExpToken(*n1, *n2));
}

TEST_F(ExpTokenTest, CodeTablesAndTreePredicates) {
  EXPECT_EQ(AggregateFunctionCode("sum"), ecSum);
  EXPECT_EQ(AggregateFunctionCode("RunSum"), ecRunSum);
  EXPECT_EQ(AggregateFunctionCode("AVG"), ecAvg);
  EXPECT_EQ(AggregateFunctionCode("min"), ecMin);
  EXPECT_EQ(AggregateFunctionCode("MAX"), ecMax);
  EXPECT_EQ(AggregateFunctionCode("count"), ecCount);
  EXPECT_EQ(AggregateFunctionCode("UPPER"), 0);

  FakeCursorOwner owner;
  TExpressionParser p(&owner);
  // Three factors stand side by side without separators. ParseFactor stops on the token after its
  // factor, so the single NextToken before them serves all three calls.
  p.SetText("UPPER(Name) UPPER(Name || 'x') TEXTSEARCH('a' IN Notes)");
  p.NextToken();
  ExpTree upper = p.ParseFactor(0);
  ExpTree upperExpr = p.ParseFactor(0);
  ExpTree search = p.ParseFactor(0);
  EXPECT_TRUE(IsUpperOfColumn(upper.get()));
  EXPECT_FALSE(IsUpperOfColumn(upperExpr.get()));
  EXPECT_FALSE(IsUpperOfColumn(nullptr));
  EXPECT_TRUE(IsTextSearchFunction(search.get()));
  EXPECT_FALSE(IsTextSearchFunction(upper.get()));
}

// Uses a pool of its own, so the counts start at zero whatever the shared pool holds. Of 300 nodes
// given back 256 stay idle and 44 are not kept, yet the in-use count falls to zero. Pushing a null
// changes neither count.
TEST_F(ExpTokenTest, PoolKeepsAtMost256IdleNodes) {
  TExpTokenStack pool;
  TExpToken* none = nullptr;
  pool.Push(none);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_EQ(pool.InUseCount(), 0);
  std::vector<TExpToken*> nodes;
  for (int i = 0; i < 300; ++i) nodes.push_back(pool.Pop());
  EXPECT_EQ(pool.InUseCount(), 300);
  EXPECT_EQ(pool.IdleCount(), 0u);
  for (TExpToken*& n : nodes) pool.Push(n);
  EXPECT_EQ(pool.IdleCount(), 256u);
  EXPECT_EQ(pool.InUseCount(), 0);
  for (TExpToken* n : nodes) EXPECT_EQ(n, nullptr);
}

TEST_F(ExpTokenTest, FreeExpressionFreesWholeTreesOfAnyDepth) {
  // Left chain of 40,000 nodes plus arguments, Right and Third links, freed
  // on a thread with a 256 KiB stack, which a free that recursed per level
  // would overflow.
  ExpTree root = NewExpTree();
  TExpToken* tip = root.get();
  // Side nodes hang on 40 of the levels, so the tree has 1 + 40000 + 120 nodes. Argument index 2
  // leaves two empty entries that the free has to pass over.
  for (int i = 0; i < 40000; ++i) {
    tip->Left = NewExpToken();
    if (i % 1000 == 0) {
      tip->SetArgument(2, NewExpToken());
      tip->Right = NewExpToken();
      tip->Third = NewExpToken();
    }
    tip = tip->Left;
  }
  // The other thread frees the tree and writes null back through this variable, which is read
  // again only after the join.
  TExpToken* raw = root.release();
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* tree) -> void* {
                  FreeExpression(*static_cast<TExpToken**>(tree));
                  return nullptr;
                },
                &raw),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(raw, nullptr);
  TExpToken* none = nullptr;
  FreeExpression(none);
}

// A round takes three nodes and gives them back when its tree goes out of scope. A lost update of
// the count would show in the fixture's balance check.
TEST_F(ExpTokenTest, PoolIsSharedSafelyBetweenThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        ExpTree a = NewExpTree();
        a->Left = NewExpToken();
        a->SetArgument(1, NewExpToken());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(ExpTokenPool()->IdleCount(), TExpTokenStack::kCapacity);
}

// A thread keeps nodes it gives back for itself: they count as idle, not in
// use, while it runs, go back to the pool when it ends, and come out cleared
// again; a node taken in one thread may be given back in another.
TEST_F(ExpTokenTest, NodesAThreadKeepsCountAsIdleAndGoBackWhenItEnds) {
  TExpTokenStack& pool = *ExpTokenPool();
  const std::int64_t inUse = pool.InUseCount();
  // Of 50 nodes 20 are freed inside the thread and 30 leave it alive, so the in-use count stands
  // 30 above the baseline both while the thread runs and after it has ended.
  constexpr int kTaken = 50, kKept = 20;
  std::vector<TExpToken*> handedOver;
  std::int64_t inUseInThread = 0;
  std::thread taker([&] {
    std::vector<TExpToken*> nodes;
    for (int i = 0; i < kTaken; ++i) {
      nodes.push_back(NewExpToken());
      nodes.back()->Code = 9;
      nodes.back()->Text = "kept";
    }
    for (int i = 0; i < kKept; ++i) FreeExpToken(nodes[static_cast<std::size_t>(i)]);
    inUseInThread = pool.InUseCount();
    // Taken again from the thread's own: cleared.
    TExpToken* again = NewExpToken();
    EXPECT_EQ(again->Code, 0);
    EXPECT_TRUE(again->Text.empty());
    FreeExpToken(again);
    handedOver.assign(nodes.begin() + kKept, nodes.end());
  });
  taker.join();
  EXPECT_EQ(inUseInThread, inUse + kTaken - kKept);
  EXPECT_EQ(pool.InUseCount(), inUse + kTaken - kKept);
  for (TExpToken*& node : handedOver) FreeExpToken(node);
  EXPECT_EQ(pool.InUseCount(), inUse);
  for (int i = 0; i < kTaken; ++i) {
    TExpToken* node = NewExpToken();
    EXPECT_EQ(node->Code, 0);
    EXPECT_TRUE(node->Text.empty());
    FreeExpToken(node);
  }
  EXPECT_EQ(pool.InUseCount(), inUse);
}

}  // namespace
}  // namespace korvax::testing
