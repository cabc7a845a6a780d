// The database component: names, connecting, sharing one directory and one
// transaction, temporary databases, datasets closed on disconnect.
#include <gtest/gtest.h>

#include "components/korvax_database.h"
#include "components/korvax_session.h"
#include "components_test_support.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"

namespace korvax::components {
namespace {

using testing::ComponentsTest;
using testing::RaisedMessage;

using DatabaseTest = ComponentsTest;

// Drives database components through real connects on a scratch folder, with a session between
// component and directory. A component is known to its session by name, takes a reference to the
// session's directory for its folder when it opens and gives it back when it closes; the tests
// follow this through reference counts, the directory list and events. Temporary databases are
// made by the session itself and counted by use. Name and folder are set before opening, because
// an open component refuses to change them. Components made here have no owner, so each test
// deletes its own.
TKORVAXDatabase* NewDatabase(const std::string& name, const std::string& folder, bool shared = false) {
  auto* db = new TKORVAXDatabase(nullptr);
  db->SetHandleShared(shared);
  db->SetDatabaseName(name);
  db->SetDirectory(folder);
  return db;
}

TEST_F(DatabaseTest, ConnectOpensTheDirectoryOfTheFolder) {
  std::vector<int> events;
  // The handler is installed before the component is created; otherwise the dbAdded event expected
  // at the head of the list would be missed.
  Default().OnDatabaseEvent = [&](int kind, TKORVAXDatabase*) { events.push_back(kind); };
  TKORVAXDatabase* db = NewDatabase("Data", Folder("a"));
  EXPECT_EQ(db->Session(), &Default());
  EXPECT_EQ(db->EngineVersion(), "3.12");
  EXPECT_TRUE(db->KeepConnection());
  int before = 0;
  db->BeforeConnect = [&](TKORVAXDatabase&) { ++before; };
  db->Open();
  ASSERT_TRUE(db->Connected());
  EXPECT_EQ(before, 1);
  EXPECT_TRUE(Default().Active());  // the connection started the session
  EXPECT_EQ(db->Handle()->RefCount(), 1);
  EXPECT_NE(db->Handle()->Path().find("a"), std::string::npos);
  EXPECT_EQ(RaisedMessage([&] { db->SetDirectory("x"); }), "Cannot perform this operation on an open database.");
  EXPECT_EQ(RaisedMessage([&] { db->SetDatabaseName("y"); }), "Cannot perform this operation on an open database.");
  db->Close();
  // The component held the only reference, so closing it also removes the directory from the
  // session's list.
  EXPECT_EQ(Default().Handle()->Directories().size(), 0u);
  db->SetDirectory(Folder("b"));  // allowed again
  delete db;
  EXPECT_EQ(events, (std::vector<int>{dbAdded, dbOpened, dbClosed, dbRemoved}));
}

TEST_F(DatabaseTest, NameRefusals) {
  TKORVAXDatabase* db = NewDatabase("", Folder());
  EXPECT_EQ(RaisedMessage([&] { db->Open(); }), "Database name is missing.");
  // A component refuses a path as its name, whereas the session's OpenDatabase accepts one and
  // makes a temporary database for that folder.
  for (const char* path : {"C:\\Data", "a\\b", "C:"})
    EXPECT_EQ(RaisedMessage([&] { db->SetDatabaseName(path); }),
              std::string("Database name ") + path + " is not valid.");
  db->SetDatabaseName("Same");
  TKORVAXDatabase* other = NewDatabase("", Folder());
  // Names are compared without regard to case, and a clash is refused when the name is set, not
  // when the database is opened.
  EXPECT_EQ(RaisedMessage([&] { other->SetDatabaseName("SAME"); }), "Database name SAME already exists.");
  // An unknown session name is accepted here; it is looked up, and refused, only on Open.
  db->SetSessionName("Nowhere");
  EXPECT_EQ(RaisedMessage([&] { db->Open(); }), "Session name Nowhere is not valid.");
  delete other;
  delete db;
}

TEST_F(DatabaseTest, TransactionsBelongToTheDirectory) {
  TKORVAXDatabase* db = NewDatabase("T", Folder());
  EXPECT_EQ(RaisedMessage([&] { db->StartTransaction(); }), "Cannot perform this operation on a closed database.");
  db->Open();
  EXPECT_EQ(RaisedMessage([&] { db->Commit(false); }), "Database T has no active transaction.");
  EXPECT_EQ(RaisedMessage([&] { db->Rollback(); }), "Database T has no active transaction.");
  db->StartTransaction();
  EXPECT_TRUE(db->InTransaction());
  // Transactions do not nest: the second start is refused and the first stays active, so the
  // Rollback after it succeeds.
  EXPECT_EQ(RaisedMessage([&] { db->StartTransaction(); }), "Database T already has an active transaction.");
  db->Rollback();
  EXPECT_FALSE(db->InTransaction());
  // A transaction started on the directory by someone else (as an SQL START
  // TRANSACTION would) is committed by the component.
  db->Handle()->StartTransaction(false);
  // Commit has to ask the directory for the transaction's state. A flag kept by the component
  // would still be off here, and the call would raise the "no active transaction" error.
  db->Commit(true);
  EXPECT_FALSE(db->InTransaction());
  delete db;
}

// Two databases of one name share one directory and its transaction, and
// either may disconnect first: the other never uses a freed directory.
TEST_F(DatabaseTest, SharedHandlesSurviveEitherOrderOfDisconnecting) {
  // Both orders matter because the components differ: first opened the directory and second
  // borrowed it. When first leaves first, the borrower's own reference must keep the directory
  // alive.
  for (bool firstGoesFirst : {true, false}) {
    TKORVAXDatabase* first = NewDatabase("Shared", Folder("s"), true);
    TKORVAXDatabase* second = NewDatabase("Shared", Folder("s"), true);
    first->Open();
    second->Open();
    ASSERT_EQ(first->Handle(), second->Handle());
    EXPECT_TRUE(second->Borrowed());
    korvax::TDataDirectory* dir = first->Handle();
    EXPECT_EQ(dir->RefCount(), 2);
    first->StartTransaction();
    EXPECT_TRUE(second->InTransaction());
    EXPECT_EQ(RaisedMessage([&] { second->StartTransaction(); }),
              "Database Shared already has an active transaction.");
    TKORVAXDatabase* goes = firstGoesFirst ? first : second;
    TKORVAXDatabase* stays = firstGoesFirst ? second : first;
    goes->Close();
    ASSERT_TRUE(stays->Connected());
    EXPECT_EQ(stays->Handle()->RefCount(), 1);
    // Closing one component neither commits nor rolls back while the other still holds the
    // directory, so the one that stays can finish a transaction it did not start.
    EXPECT_TRUE(stays->InTransaction());
    stays->Commit(false);  // the directory is alive (ASan would see otherwise)
    stays->Close();
    EXPECT_TRUE(Default().Handle()->Directories().empty());
    delete first;
    delete second;
  }
}

TEST_F(DatabaseTest, WithoutSharingTheSecondNameIsRefusedButOneFolderStillGivesOneDirectory) {
  TKORVAXDatabase* a = NewDatabase("A", Folder("one"));
  TKORVAXDatabase* b = NewDatabase("B", Folder("one"));
  a->Open();
  b->Open();
  // The names differ and sharing is off, so b reaches this directory through the session rather
  // than through a, and Borrowed stays false.
  EXPECT_EQ(a->Handle(), b->Handle());  // the session shares it by folder
  EXPECT_FALSE(b->Borrowed());
  // Deleting a component that is still open must give back its reference too, which leaves b as
  // the only holder.
  delete a;
  EXPECT_TRUE(b->Connected());
  EXPECT_EQ(b->Handle()->RefCount(), 1);
  delete b;
}

TEST_F(DatabaseTest, SessionsMakeTemporaryDatabasesForUnknownNames) {
  // With this off, the release that ends the last use frees a temporary database at once; with it
  // on, as set further down, the unused database stays registered.
  Default().SetKeepConnections(false);
  TKORVAXDatabase* mem = Default().OpenDatabase("memory", nullptr);
  EXPECT_TRUE(mem->Temporary());
  EXPECT_EQ(mem->Owner(), &Default());
  EXPECT_EQ(mem->Directory(), "");
  EXPECT_TRUE(mem->Connected());
  EXPECT_EQ(mem->Handle()->Path(), "");  // the in-memory database
  EXPECT_EQ(mem->UseCount(), 1);
  EXPECT_EQ(Default().OpenDatabase("MEMORY", nullptr), mem);
  EXPECT_EQ(mem->UseCount(), 2);
  // Two opens brought the use count to 2, so the first release leaves 1 and the second frees the
  // object. After that mem dangles, which is why the check looks the name up instead.
  Default().ReleaseDatabase(mem);
  Default().ReleaseDatabase(mem);  // the last use frees it
  EXPECT_EQ(Default().FindDatabase("memory"), nullptr);

  const std::string path = Folder("p");
  TKORVAXDatabase* byPath = Default().OpenDatabase(path, nullptr);
  EXPECT_TRUE(byPath->Temporary());
  EXPECT_EQ(byPath->DatabaseName(), path);
  EXPECT_EQ(byPath->Directory(), path);
  EXPECT_NE(byPath->Handle()->Path().find("p"), std::string::npos);
  // A named database takes the name of an unused temporary one.
  Default().SetKeepConnections(true);
  TKORVAXDatabase* tmp = Default().OpenDatabase("Work", nullptr);
  Default().ReleaseDatabase(tmp);  // kept (KeepConnection on), but unused
  // Setting the name would raise the "already exists" error if the unused temporary database still
  // counted as its holder.
  TKORVAXDatabase* named = NewDatabase("Work", Folder("w"));
  EXPECT_EQ(Default().FindDatabase("Work"), named);
  delete named;
  // A session stop frees the temporaries.
  Default().Close();
  // byPath was never released, so the count reaches 0 only if Close also frees temporaries that
  // are still in use.
  EXPECT_EQ(Default().DatabaseCount(), 0);
}

TEST_F(DatabaseTest, FailedConnectOfATemporaryDatabaseFreesIt) {
  // A remote session whose server cannot be reached fails to start, and
  // the temporary database made for the name goes again.
  auto* remote = new TKORVAXSession(nullptr);
  remote->SetSessionName("R");
  remote->SetSessionType(stRemote);
  remote->SetRemoteAddress("127.0.0.1");
  remote->SetRemotePort(1);  // nothing listens there
  // The exception leaves OpenDatabase only after both parts are undone: the session is not active
  // and the database made for the name is off its list.
  EXPECT_THROW(remote->OpenDatabase("Db", nullptr), EKORVAXEngineError);
  EXPECT_FALSE(remote->Active());
  EXPECT_EQ(remote->DatabaseCount(), 0);
  delete remote;
}

// Minimal dataset that registers on construction and, when told to disconnect, logs its name and
// unregisters itself, so the database's list shrinks while Close is still working through it. It
// declares no destructor that unregisters, so the database must be closed before an instance goes
// out of scope.
class RecordingDataSet : public TDatabaseDataSet {
 public:
  RecordingDataSet(TKORVAXDatabase& db, std::vector<std::string>& log, std::string name)
      : db_(db), log_(log), name_(std::move(name)) {
    db_.RegisterDataSet(this);
  }
  void Disconnect() override {
    log_.push_back("close " + name_);
    db_.UnregisterDataSet(this);
  }

 private:
  TKORVAXDatabase& db_;
  std::vector<std::string>& log_;
  std::string name_;
};

TEST_F(DatabaseTest, DisconnectClosesDatasetsLastFirstAfterClosed) {
  std::vector<std::string> log;
  // The event handler and the datasets write to the same log, so one comparison proves their order
  // relative to each other.
  Default().OnDatabaseEvent = [&](int kind, TKORVAXDatabase*) {
    if (kind == dbClosed) log.push_back("closed");
  };
  TKORVAXDatabase* db = NewDatabase("D", Folder());
  db->Open();
  RecordingDataSet a(*db, log, "a");
  RecordingDataSet b(*db, log, "b");
  db->Close();
  EXPECT_EQ(log, (std::vector<std::string>{"closed", "close b", "close a"}));
  EXPECT_EQ(db->DataSetCount(), 0);
  delete db;
}

}  // namespace
}  // namespace korvax::components
