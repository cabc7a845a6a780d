/*
 * Checks the start and stop of the engine's global session and the lookups over its lists of
 * languages and sort orders. The session tests share one global state: the fixture initialises the
 * table engine before a test and finalises it afterwards, and within that a session exists from
 * StartEngine until StopEngine. The list tests need no started engine. They go from position to
 * name and identifier and back again, and pin what unknown names, identifiers and positions give.
 */
#include "engine/table/operations/engine_start.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors/korvax_engine_error.h"
#include "engine/table/session/data_session.h"

namespace korvax {
namespace {

// Packs a language identifier as primary plus sub times 1024, so Lang(9, 1) is 9 + 1024 = 1033 and
// Lang(7, 5) is 7 + 5120 = 5127.
std::uint16_t Lang(int primary, int sub) { return static_cast<std::uint16_t>(primary + sub * 1024); }

class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeTableEngine(); }
  void TearDown() override { FinalizeTableEngine(); }
};

TEST_F(EngineStartTest, StartIsOnceAndStopIsOnce) {
  EXPECT_FALSE(IsEngineStarted());
  StartEngine();
  ASSERT_TRUE(IsEngineStarted());
  TDataSession* first = GetEngineSession();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->ServerMode());
  // A start while the engine runs must keep the session, since callers may still hold the pointer
  // in first.
  StartEngine();
  EXPECT_EQ(GetEngineSession(), first);
  StopEngine();
  EXPECT_FALSE(IsEngineStarted());
  StopEngine();  // nothing left to free
  try {
    GetEngineSession();
    FAIL() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_NOTINITIALIZED);
    EXPECT_TRUE(e.ServerName().empty());
    EXPECT_TRUE(e.TableName().empty());
  }
  // A new start after a stop makes a fresh default session.
  StartEngine();
  EXPECT_NE(GetEngineSession(), nullptr);
}

TEST_F(EngineStartTest, GetEngineSessionBeforeAnyStartRaises) {
  try {
    GetEngineSession();
    FAIL() << "no error";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 10758);
  }
}

TEST_F(EngineStartTest, OtherSessionsAreMadeCurrentAndFreedByTheirOwners) {
  StartEngine();
  TDataSession* defaultSession = GetEngineSession();
  TDataSession* other = nullptr;
  CreateDataSession(other, false);
  ASSERT_NE(other, nullptr);
  SetEngineSession(other);
  EXPECT_EQ(GetEngineSession(), other);
  // Stopping while another session is current frees the default session only;
  // the other one stays with its owner (ASan reports a double free or a leak).
  StopEngine();
  // Reading from other after the stop touches its memory, so a stop that freed the current session
  // instead of the default one would show here.
  EXPECT_EQ(other->LockRetryCount(), 15);
  FreeDataSession(other);
  EXPECT_EQ(other, nullptr);
  FreeDataSession(other);  // none: nothing happens
  // This looks at the saved pointer value alone. The session behind it went with StopEngine, so it
  // must not be dereferenced here.
  EXPECT_NE(defaultSession, nullptr);
}

TEST(LanguageList, HoldsNinetyNineEntriesInItsFixedOrder) {
  ASSERT_EQ(LanguageCount(), 99);
  struct Entry {
    int position;
    const char* name;
    int primary, sub;
  } samples[] = {
      {0, "ANSI Standard", 0, 0},       {1, "Afrikaans", 54, 1},
      {16, "Arabic (U.A.E)", 1, 14},    {28, "English (USA)", 9, 1},
      {48, "German (Standard)", 7, 1},  {52, "German (Liechtenstein)", 7, 5},
      {65, "Portuguese (Standard)", 22, 2}, {66, "Portuguese (Brazilian)", 22, 1},
      {79, "Spanish (Dominican Republic)", 10, 7}, {97, "Ukranian", 34, 1},
      {98, "Vietnamese", 42, 1},
  };
  for (const Entry& e : samples) {
    EXPECT_EQ(LanguageNameAt(e.position), e.name);
    EXPECT_EQ(LanguageIdAt(e.position), Lang(e.primary, e.sub)) << e.name;
  }
  // Every identifier names exactly one entry.
  for (int i = 0; i < LanguageCount(); ++i) {
    // Going from position to identifier and back must return to i. If two entries shared an
    // identifier, one of them would come back with the other's position.
    EXPECT_EQ(IndexOfLanguageId(LanguageIdAt(i)), i) << LanguageNameAt(i);
  }
  EXPECT_EQ(LanguageNameAt(99), "");
  EXPECT_EQ(LanguageNameAt(-1), "");
  EXPECT_EQ(IndexOfLanguageId(Lang(9, 30)), -1);
}

TEST(LanguageList, NamesAreLookedUpWithoutRegardToCase) {
  EXPECT_EQ(LanguageNameToId("english (usa)"), 1033);
  EXPECT_TRUE(LanguageNameExists("ENGLISH (USA)"));
  EXPECT_EQ(LanguageNameToId("ANSI Standard"), 0);
  EXPECT_TRUE(LanguageNameExists("ansi standard"));
  // Zero is also the identifier of "ANSI Standard", so the number alone can't tell an unknown name
  // from that entry. LanguageNameExists makes the difference.
  EXPECT_EQ(LanguageNameToId("Klingon"), 0);
  EXPECT_FALSE(LanguageNameExists("Klingon"));
  EXPECT_FALSE(LanguageNameExists("English (USA) "));
  EXPECT_FALSE(LanguageNameExists(""));
}

TEST(LanguageList, SortOrdersOfGermanAndOtherLanguages) {
  // The vector starts with an entry so that the check also shows that the call replaces the
  // contents and does not append.
  std::vector<std::string> names{"left over"};
  GetSortOrderNames(49, names);  // German (Swiss)
  EXPECT_EQ(names, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
  GetSortOrderNames(28, names);  // English (USA)
  EXPECT_EQ(names, (std::vector<std::string>{"Default Order"}));
  GetSortOrderNames(-1, names);
  EXPECT_EQ(names, (std::vector<std::string>{"Default Order"}));
  for (int p = 48; p <= 52; ++p) {
    EXPECT_TRUE(SortOrderNameExists(LanguageIdAt(p), "german phone book order")) << p;
    EXPECT_EQ(SortOrderNameToId(LanguageIdAt(p), "GERMAN PHONE BOOK ORDER"), 1) << p;
  }
  EXPECT_FALSE(SortOrderNameExists(LanguageNameToId("French (Standard)"), "German Phone Book Order"));
  EXPECT_EQ(SortOrderNameToId(LanguageNameToId("French (Standard)"), "German Phone Book Order"), 0);
  EXPECT_TRUE(SortOrderNameExists(Lang(9, 30), "default order"));  // not in the list
  EXPECT_FALSE(SortOrderNameExists(Lang(9, 30), "German Phone Book Order"));
  EXPECT_EQ(SortOrderNameToId(LanguageNameToId("German (Standard)"), "Default Order"), 0);
  // An unknown order gives 0, the same as "Default Order", so a caller that must tell them apart
  // has to ask SortOrderNameExists.
  EXPECT_EQ(SortOrderNameToId(LanguageNameToId("German (Standard)"), "No Such Order"), 0);
}

}  // namespace
}  // namespace korvax
