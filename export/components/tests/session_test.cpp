// The session list and the session components: default session, engine
// start and stop, settings, passwords and password requests, automatic
// session names.
#include <gtest/gtest.h>

#include "components/korvax_database.h"
#include "components/korvax_session.h"
#include "components_test_support.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/table/session/data_session.h"
#include "engine/table/operations/engine_start.h"

namespace korvax::components {
namespace {

using testing::ComponentsTest;
using testing::RaisedMessage;

using SessionTest = ComponentsTest;

// The list already holds the default session when the test begins. Further sessions enter it as
// they are constructed and leave it as they are destroyed.
TEST_F(SessionTest, TheFirstSessionIsTheDefault) {
  TKORVAXSessionList& list = *KORVAXSessions();
  ASSERT_EQ(list.Count(), 1);
  TKORVAXSession* def = DefaultKORVAXSession();
  EXPECT_TRUE(def->IsDefault());
  EXPECT_EQ(def->SessionName(), "Default");
  EXPECT_EQ(list.FindSession(""), def);
  // Names are compared without regard to case.
  EXPECT_EQ(list.FindSession("DEFAULT"), def);
  EXPECT_EQ(list.FindSession("Other"), nullptr);
  // FindSession answers null for an unknown name and GetSession raises, so callers pick the one
  // that suits an optional or a required session.
  EXPECT_EQ(RaisedMessage([&] { list.GetSession("Other"); }), "Session name Other is not valid.");
  auto* s = new TKORVAXSession(nullptr);
  EXPECT_FALSE(s->IsDefault());
  EXPECT_EQ(s->EngineVersion(), "3.12");
  // Defaults of the published properties.
  EXPECT_FALSE(s->Active());
  EXPECT_TRUE(s->KeepConnections());
  EXPECT_EQ(s->LockRetryCount(), 15);
  EXPECT_EQ(s->LockWaitTime(), 100);
  EXPECT_EQ(s->ProgressSteps(), 20);
  EXPECT_EQ(s->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s->RemotePort(), 12005);
  EXPECT_EQ(list.Count(), 2);
  // The destructor takes the session off the list, so no dangling entry remains.
  delete s;
  EXPECT_EQ(list.Count(), 1);
}

// The engine's life is tied to the number of active sessions and not to session objects: it runs
// from the first Open to the last Close.
TEST_F(SessionTest, EngineStartsWithTheFirstSessionAndStopsWithTheLast) {
  EXPECT_FALSE(korvax::IsEngineStarted());
  auto* second = new TKORVAXSession(nullptr);
  second->SetSessionName("Second");
  second->Open();  // activates "Default" first
  ASSERT_TRUE(korvax::IsEngineStarted());
  EXPECT_TRUE(Default().Active());
  ASSERT_NE(second->Handle(), nullptr);
  // Each component has its own engine session, so settings and passwords are not shared between
  // them.
  EXPECT_NE(second->Handle(), Default().Handle());
  // Inside the lock the engine's current session is this component's own. Enter and Leave must be
  // paired.
  second->EnterSessionLock();
  EXPECT_EQ(korvax::GetEngineSession(), second->Handle());
  second->LeaveSessionLock();
  second->Close();
  // Closing a session must not leave the engine's current session pointing at the one just freed;
  // it goes back to the default's.
  EXPECT_EQ(korvax::GetEngineSession(), Default().Handle());
  EXPECT_TRUE(korvax::IsEngineStarted());
  // This was the last active session, so the engine stops with it.
  Default().Close();
  EXPECT_FALSE(korvax::IsEngineStarted());
  delete second;
}

TEST_F(SessionTest, StoppingTheDefaultLeavesTheEngineToAnotherActiveSession) {
  auto* second = new TKORVAXSession(nullptr);
  second->SetSessionName("Second");
  second->Open();
  // Owned by the second session, so it is freed with that session and must not be deleted here.
  auto* db = new TKORVAXDatabase(second);
  db->SetDatabaseName("Work");
  db->SetDirectory(Folder("work"));
  db->Open();
  // The default was activated first, and closing it while another session is active must not take
  // the engine down.
  Default().Close();
  // The second session's engine objects are still alive and usable.
  ASSERT_TRUE(korvax::IsEngineStarted());
  EXPECT_TRUE(db->Connected());
  // An empty transaction and a password exercise the database's and the session's engine objects,
  // which would fail if the close above had freed them.
  db->StartTransaction();
  db->Commit(false);
  second->AddPassword("pw");
  EXPECT_TRUE(second->Handle()->PasswordExists("pw"));
  // Default starts again on the same global session.
  Default().Open();
  // A second stop is tried because restarting could upset the count of active sessions.
  Default().Close();
  EXPECT_TRUE(korvax::IsEngineStarted());
  second->Close();  // the last active session stops the engine
  // The session closes its databases before the engine goes.
  EXPECT_FALSE(db->Connected());
  EXPECT_FALSE(korvax::IsEngineStarted());
  delete second;  // frees the database it owns
}

TEST_F(SessionTest, StartRefusals) {
  auto* s = new TKORVAXSession(nullptr);
  // Only the default session is named from the start; another one must be given a name before it
  // can open.
  EXPECT_EQ(RaisedMessage([&] { s->Open(); }), "Session name is missing.");
  EXPECT_FALSE(s->Active());
  // "default" clashes with "Default" because case is ignored, and the message repeats the name as
  // it was given.
  EXPECT_EQ(RaisedMessage([&] { s->SetSessionName("default"); }), "Session name default already exists.");
  s->SetSessionName("S");
  int startups = 0;
  s->OnStartup = [&](TKORVAXSession&) { ++startups; };
  s->Open();
  EXPECT_EQ(startups, 1);
  // Name, host and type decide what the session is connected to, so they are locked while it is
  // active.
  EXPECT_EQ(RaisedMessage([&] { s->SetSessionName("T"); }), "Cannot perform this operation on an active session.");
  EXPECT_EQ(RaisedMessage([&] { s->SetRemoteHost("h"); }), "Cannot perform this operation on an active session.");
  EXPECT_EQ(RaisedMessage([&] { s->SetSessionType(stRemote); }),
            "Cannot perform this operation on an active session.");
  // Deleted while still active: the destructor has to close it.
  delete s;
}

// Settings travel two ways: those made before Open are handed over when the engine session is
// created, and those made afterwards go straight through.
TEST_F(SessionTest, SettingsReachTheEngineSession) {
  TKORVAXSession& def = Default();
  // A value above 100 is ignored without an error, so 20 stays; 100 itself is accepted.
  def.SetProgressSteps(101);
  EXPECT_EQ(def.ProgressSteps(), 20);
  def.SetProgressSteps(100);
  EXPECT_EQ(def.ProgressSteps(), 100);
  def.SetLockRetryCount(3);
  def.SetStrictChangeDetection(true);
  def.SetPrivateDir(Folder());
  def.Open();
  korvax::TDataSession* engine = def.Handle();
  EXPECT_EQ(engine->ProgressSteps(), 100);
  EXPECT_EQ(engine->LockRetryCount(), 3);
  EXPECT_TRUE(engine->StrictChangeDetection());
  EXPECT_FALSE(engine->Remote());
  // rfind with position 0 is a prefix test: the engine's path must begin with the folder but may
  // go on after it.
  EXPECT_EQ(engine->PrivateDirectory().rfind(Folder(), 0), 0u);
  def.SetLockWaitTime(250);
  def.SetForceBufferFlush(true);
  def.SetLockProtocol(lpOptimistic);
  // The range check also holds while active: the refused 101 must not reach the engine either.
  def.SetProgressSteps(101);
  EXPECT_EQ(engine->LockWaitTime(), 250);
  EXPECT_TRUE(engine->ForceBufferFlush());
  EXPECT_EQ(engine->LockProtocol(), 1);
  EXPECT_EQ(engine->ProgressSteps(), 100);
}

TEST_F(SessionTest, PasswordsReachTheEngine) {
  TKORVAXSession& def = Default();
  def.AddPassword("one");  // starts the session
  ASSERT_TRUE(def.Active());
  def.AddPassword("two");
  // Names longer than 255 characters are cut: of 300 x's the first 255 are stored, and they are
  // found under that shorter text.
  def.AddPassword(std::string(300, 'x'));
  korvax::TDataSession* engine = def.Handle();
  EXPECT_TRUE(engine->PasswordExists("one"));
  EXPECT_TRUE(engine->PasswordExists(std::string(255, 'x')));
  def.RemovePassword("one");
  EXPECT_FALSE(engine->PasswordExists("one"));
  EXPECT_TRUE(engine->PasswordExists("two"));
  def.RemoveAllPasswords();
  EXPECT_TRUE(engine->Passwords().empty());
}

// Requests are counted per requester, known by its address. The counting stops a handler that
// keeps answering yes with a wrong password from looping for ever.
TEST_F(SessionTest, PasswordRequestsWithAHandler) {
  TKORVAXSession& def = Default();
  int asked = 0;
  // The handler must set the flag to go on; leaving it alone means no.
  def.OnPassword = [&](TKORVAXSession&, bool&) { ++asked; };
  EXPECT_FALSE(def.RequestPassword());  // left untouched: give up
  def.OnPassword = [&](TKORVAXSession&, bool& cont) {
    ++asked;
    cont = true;  // but never the right password
  };
  asked = 0;
  // Used for its address alone, as the identity of the one asking.
  int cursor = 0;
  for (int i = 0; i < TKORVAXSession::kMaxPasswordRequests; ++i) EXPECT_TRUE(def.RequestPassword(&cursor, "Secret"));
  try {
    // The request over the limit raises before the handler runs, so asked stays at 3 below. The
    // error also names the table, for the message.
    def.RequestPassword(&cursor, "Secret");
    FAIL() << "a fourth request must fail";
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.EngineCode(), 10498);
    EXPECT_EQ(e.ContextTable(), "Secret");
  }
  EXPECT_EQ(asked, 3);
  // A new series (another requester, or after the end of one) asks again.
  int other = 0;
  EXPECT_TRUE(def.RequestPassword(&other));
  // Ending the series clears the count, so the same requester begins afresh; together with the
  // call before, asked goes from 3 to 5.
  def.EndPasswordRequests();
  EXPECT_TRUE(def.RequestPassword(&other));
  EXPECT_EQ(asked, 5);
}

TEST_F(SessionTest, PasswordRequestsWithoutAHandlerShowTheDialog) {
  // The dialog lambda captures nothing, so its counter has to be static; it is set to 0 again in
  // case the test is repeated in one process.
  static int shown = 0;
  shown = 0;
  SetPasswordDialog([](TKORVAXSession&) {
    ++shown;
    return true;
  });
  EXPECT_TRUE(Default().RequestPassword());
  EXPECT_EQ(shown, 1);
  // Taking the dialog away also keeps it from answering in later tests. With neither handler nor
  // dialog the answer is no.
  SetPasswordDialog(nullptr);
  EXPECT_FALSE(Default().RequestPassword());
}

// An automatic name is the component's name, an underscore and a number from a shared pool, so
// equally named sessions on two forms stay apart.
TEST_F(SessionTest, AutomaticSessionNames) {
  auto* form1 = new classlib::TComponent(nullptr);
  auto* form2 = new classlib::TComponent(nullptr);
  auto* s1 = new TKORVAXSession(form1);
  s1->SetName("Session1");
  s1->SetAutoSessionName(true);
  EXPECT_EQ(s1->SessionName(), "Session1_1");
  EXPECT_EQ(RaisedMessage([&] { s1->SetSessionName("X"); }),
            "Cannot perform this operation on the active auto-session.");
  // The constructor raises when the form already has an automatic session; the language then
  // releases the memory, so nothing is left to delete.
  EXPECT_EQ(RaisedMessage([&] { new TKORVAXSession(form1); }), "This auto-session already exists.");
  auto* s2 = new TKORVAXSession(form2);
  s2->SetName("Session1");
  s2->SetAutoSessionName(true);
  EXPECT_EQ(s2->SessionName(), "Session1_2");
  // A database joining the form is claimed by its automatic session.
  auto* db = new TKORVAXDatabase(form1);
  EXPECT_EQ(db->Session(), s1);
  EXPECT_EQ(db->SessionName(), "Session1_1");
  // Renaming the component renames the session and its databases.
  s1->SetName("Main");
  EXPECT_EQ(s1->SessionName(), "Main_1");
  EXPECT_EQ(db->SessionName(), "Main_1");
  // A number returns to the pool only when turned off, not when destroyed.
  delete form2;
  auto* form3 = new classlib::TComponent(nullptr);
  auto* s3 = new TKORVAXSession(form3);
  s3->SetName("S");
  s3->SetAutoSessionName(true);
  EXPECT_EQ(s3->SessionName(), "S_3");
  // Turning the setting off returns 1 and then 3 to the pool, and the next request takes the
  // lowest free number, 1.
  s1->SetAutoSessionName(false);
  s3->SetAutoSessionName(false);
  s3->SetAutoSessionName(true);
  EXPECT_EQ(s3->SessionName(), "S_1");
  // Each form deletes the components it owns, so the sessions and the database need no delete of
  // their own.
  delete form3;
  delete form1;
}

// A database may outlive its session. It must then be closed and tied to the default session, with
// no pointer to the freed one.
TEST_F(SessionTest, ADestroyedSessionHandsItsDatabasesToTheDefault) {
  auto* s = new TKORVAXSession(nullptr);
  s->SetSessionName("S");
  auto* db = new TKORVAXDatabase(nullptr);
  db->SetSessionName("S");
  db->SetDatabaseName("D");
  db->SetDirectory(Folder());
  db->Open();
  EXPECT_EQ(db->Session(), s);
  delete s;
  EXPECT_FALSE(db->Connected());
  EXPECT_EQ(db->Session(), DefaultKORVAXSession());
  EXPECT_EQ(db->SessionName(), "");
  // The same component can be used on, and opening it activates the default session too.
  db->Open();  // now in the default session
  EXPECT_TRUE(Default().Active());
  delete db;
}

}  // namespace
}  // namespace korvax::components
