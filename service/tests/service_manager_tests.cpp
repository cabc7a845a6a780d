// The service database and the manager calls of the platform layer, in
// process, against a temporary database folder.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/named_event.h"
#include "platform/scm.h"
#include "platform/service_database.h"
#include "test_support.h"

using namespace testing_support;
using namespace win;

namespace {

// Calls the service manager's functions directly and checks each refusal by its result together
// with GetLastError. The fixture gives each test a fresh database folder and a manager handle with
// full rights; create and state wrap the two calls the tests repeat. The tests go from names,
// rights and configuration through the stored records and their file permissions to the database
// lock, starting, controlling and deleting a service, and end with named events. Some reach past
// the manager into the record files to damage them or inspect them.
class ServiceManager : public testing::Test {
 protected:
  void SetUp() override {
    // As a subreaper, this process becomes the parent of orphaned descendants, so
    // kill_all_children can still reach a service whose direct parent has gone.
    testing_support::become_subreaper();
    set_service_database_folder(dir.path() + "/db");
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(manager);
    kill_all_children();
  }
  // The caller closes the returned handle. With display left null the service's own name serves as
  // display name, as ConfigurationChangesAndDescription checks.
  SC_HANDLE create(const char* name, const std::string& binary, const char* display = nullptr) {
    return CreateServiceA(manager, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  }
  // Gives 0 when the query fails, which is none of the states the tests expect; exit_code is
  // written after a successful query alone.
  DWORD state(SC_HANDLE s, DWORD* exit_code = nullptr) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(s, &st)) return 0;
    if (exit_code) *exit_code = st.dwWin32ExitCode;
    return st.dwCurrentState;
  }
  TempDir dir;
  SC_HANDLE manager = nullptr;
};

TEST_F(ServiceManager, CreateOpenAndRefusals) {
  SC_HANDLE s = create("Alpha", "/bin/true", "Alpha Display");
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);

  struct Refusal {
    const char* label;
    SC_HANDLE result;
    DWORD error;
  };
  std::string long_name(257, 'n');
  std::vector<Refusal> cases;
  // The call under test runs while the arguments are evaluated, and its error is read before
  // anything else can replace it. A handle that should not exist is closed, so one failure does
  // not leak into the next case.
  auto expect = [&](const char* label, SC_HANDLE h, DWORD e) {
    DWORD got = GetLastError();
    EXPECT_EQ(h, nullptr) << label;
    EXPECT_EQ(got, e) << label;
    if (h) CloseServiceHandle(h);
  };
  expect("same name in other case", create("ALPHA", "/bin/true"), ERROR_SERVICE_EXISTS);
  expect("display name taken", create("Beta", "/bin/true", "alpha display"), ERROR_DUPLICATE_SERVICE_NAME);
  expect("empty name", create("", "/bin/true"), ERROR_INVALID_NAME);
  expect("slash in name", create("a/b", "/bin/true"), ERROR_INVALID_NAME);
  expect("backslash in name", create("a\\b", "/bin/true"), ERROR_INVALID_NAME);
  expect("name too long", create(long_name.c_str(), "/bin/true"), ERROR_INVALID_NAME);
  expect("no binary", create("Gamma", ""), ERROR_INVALID_PARAMETER);
  expect("unknown service", OpenServiceA(manager, "nothing", SERVICE_ALL_ACCESS),
         ERROR_SERVICE_DOES_NOT_EXIST);

  // The arguments below are valid and "Delta" is unused, so the missing right is the one thing
  // left to refuse.
  SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
  expect("manager without create right",
         CreateServiceA(reader, "Delta", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                        SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
         ERROR_ACCESS_DENIED);
  EXPECT_EQ(LockServiceDatabase(reader), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(reader);

  // Rights belong to the handle, not to the service: this one may query but neither start nor
  // delete, and the failed attempts leave the service stopped and present.
  SC_HANDLE query_only = OpenServiceA(manager, "alpha", SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  EXPECT_FALSE(StartServiceA(query_only, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteService(query_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(state(query_only), SERVICE_STOPPED);
  CloseServiceHandle(query_only);
  // The first close ends the handle; a second one has to be reported rather than accepted.
  EXPECT_FALSE(CloseServiceHandle(query_only));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManager, ConfigurationChangesAndDescription) {
  SC_HANDLE s = create("Svc", "/bin/true");
  ASSERT_NE(s, nullptr);
  // SERVICE_NO_CHANGE and the null pointers leave their fields alone, so just the start type
  // changes.
  EXPECT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  SERVICE_DESCRIPTIONA d{"line one\nline two %"};
  EXPECT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &d));
  // A null description means no change, not an empty text; the query below still finds the one set
  // before.
  SERVICE_DESCRIPTIONA unchanged{nullptr};
  EXPECT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &unchanged));
  EXPECT_FALSE(ChangeServiceConfig2A(s, 2, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  // An unknown start type is refused as a whole: the query below still reads SERVICE_AUTO_START.
  EXPECT_FALSE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, 7, SERVICE_NO_CHANGE, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ServiceConfig c;
  ASSERT_TRUE(QueryServiceConfigA(s, &c));
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(c.description, "line one\nline two %");
  EXPECT_EQ(c.display_name, "Svc");
  CloseServiceHandle(s);
}

std::string repeated(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Names count in characters (ANSI text, here GB2312, read as characters): every
// name of up to 256 gets a record of its own, whatever its length in bytes.
TEST_F(ServiceManager, EveryNameTheManagerAllowsHasARecord) {
  const std::string zhong = "\xD6\xD0";  // GB2312 for U+4E2D
  struct Case {
    const char* label;
    std::string name;
    DWORD error;  // 0: created
  };
  // The first two names differ in their last letter alone, so cutting long names short would give
  // both one folder. 256 Chinese characters are 512 bytes, twice what a file name can hold on
  // common Linux file systems. If a blank took three bytes in a folder name, 90 of them would need
  // 270, past 255 as well.
  const Case cases[] = {
      {"256 ASCII letters", std::string(256, 'n'), 0},
      {"the same but the last", std::string(255, 'n') + "m", 0},
      {"257 ASCII letters", std::string(257, 'n'), ERROR_INVALID_NAME},
      {"30 Chinese characters", repeated(zhong, 30), 0},
      {"256 Chinese characters", repeated(zhong, 256), 0},
      {"257 Chinese characters", repeated(zhong, 257), ERROR_INVALID_NAME},
      {"85 escaped blanks and more", repeated(" ", 90) + "x", 0},
      {"line feed", "h3\n2026-1-1 00:00:00 FORGED LINE", ERROR_INVALID_NAME},
      {"tab", "a\tb", ERROR_INVALID_NAME},
      {"delete character", "a\x7F", ERROR_INVALID_NAME},
  };
  std::set<std::string> folders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SC_HANDLE h = create(c.name.c_str(), "/bin/true");
    if (c.error != 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(h, nullptr) << GetLastError();
    CloseServiceHandle(h);
    // Found again under its name in any ASCII case, and only under it.
    std::string upper = c.name;
    // Bytes of 0x80 and above stay as they are in the C locale, so Chinese characters remain whole
    // and just the ASCII letters change case.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    h = OpenServiceA(manager, upper.c_str(), SERVICE_QUERY_CONFIG);
    ASSERT_NE(h, nullptr);
    ServiceConfig config;
    ASSERT_TRUE(QueryServiceConfigA(h, &config));
    // The lookup ignores case, but the record gives the name back as it was first written.
    EXPECT_EQ(config.service_name, c.name);
    CloseServiceHandle(h);
    EXPECT_EQ(create(upper.c_str(), "/bin/true"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  }
  DIR* d = opendir((dir.path() + "/db/services").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") folders.insert(n);
  }
  closedir(d);
  // Five of the cases create a service; a smaller number would mean that two names share a folder.
  EXPECT_EQ(folders.size(), 5u);
  for (const std::string& f : folders) EXPECT_LE(f.size(), 255u) << f;

  // Display names hold characters the same way.
  const std::string guo = "\xB9\xFA";  // GB2312 for U+56FD
  SC_HANDLE h = create("Named", "/bin/true", repeated(guo, 256).c_str());
  EXPECT_NE(h, nullptr);
  if (h) CloseServiceHandle(h);
  // "Other" can be used for both attempts because neither creates it.
  for (const std::string& display : {repeated(guo, 257), std::string("two\nlines")}) {
    EXPECT_EQ(create("Other", "/bin/true", display.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  }
}

// The record's writer and reader keep to one limit: within the manager's
// limits every service fits; beyond them nothing is stored, and the record
// stays readable.
TEST_F(ServiceManager, RecordsStayWithinWhatTheReaderTakes) {
  SC_HANDLE s = create("Svc", "/bin/true");
  ASSERT_NE(s, nullptr);
  // The longest description, made of bytes that grow the most when stored, is combined below with
  // the longest path. If this record can still be read, the manager's limits fit within the
  // reader's.
  std::string most(kMaxServiceDescription, '\x01');  // each byte stored as three
  SERVICE_DESCRIPTIONA d{most.c_str()};
  EXPECT_TRUE(ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &d));
  std::string path(kMaxBinaryPath, '/');
  EXPECT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr));
  ServiceConfig c;
  ASSERT_TRUE(QueryServiceConfigA(s, &c));
  EXPECT_EQ(c.description, most);

  std::string over(kMaxServiceDescription + 1, 'd');
  SERVICE_DESCRIPTIONA too_long{over.c_str()};
  EXPECT_FALSE(ChangeServiceConfig2A(s, SERVICE_CONFIG_DESCRIPTION, &too_long));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::string long_path(kMaxBinaryPath + 1, '/');
  EXPECT_FALSE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                    long_path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(create("Other", long_path), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The writer itself refuses a record the reader would take for damaged.
  const std::string folder = dir.path() + "/db/services/svc";
  // Goes around the manager's own checks and calls the writer directly. The description alone is
  // as long as a whole record may be, so the other fields push it over the limit. The query
  // afterwards shows that the refused write left the old record in place.
  scmdb::ServiceRecord r;
  ASSERT_TRUE(scmdb::read_record(folder, r));
  r.description = std::string(scmdb::kMaxRecordBytes, 'd');
  EXPECT_FALSE(scmdb::write_record(folder, r));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_RECORD_TOO_LARGE);
  ASSERT_TRUE(QueryServiceConfigA(s, &c));
  EXPECT_EQ(c.description, most);
  CloseServiceHandle(s);
}

TEST_F(ServiceManager, DamagedRecordIsReportedNotTrusted) {
  SC_HANDLE s = create("Svc", "/bin/true");
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);
  // The service folder bears the name in lower case. A type that is not a number makes the record
  // unreadable, and opening must say so instead of filling in a default.
  write_file(dir.path() + "/db/services/svc/config", "name=Svc\ntype=abc\n");
  EXPECT_EQ(OpenServiceA(manager, "Svc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_CORRUPT);
}

TEST_F(ServiceManager, UntrustedDatabaseEntriesAreRefused) {
  SC_HANDLE s = create("Svc", "/bin/true");
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);
  const std::string db = dir.path() + "/db";
  const std::string folder = db + "/services/svc";
  // Each spoil makes one change to a sound database and its mend takes it back, so a refusal can
  // be traced to that change and the next case starts from a good state.
  struct Case {
    const char* label;
    std::string path;
    std::function<void()> spoil;
    std::function<void()> mend;
    bool needs_root;
  };
  // The inner lambda copies its values because it runs long after the parameters of the outer one
  // are gone.
  auto mode = [](const std::string& p, mode_t m) { return [p, m] { chmod(p.c_str(), m); }; };
  auto owner = [](const std::string& p, uid_t u) {
    // A group of -1 leaves the group as it is, so the owner is all that changes.
    return [p, u] { ASSERT_EQ(lchown(p.c_str(), u, static_cast<gid_t>(-1)), 0); };
  };
  const Case cases[] = {
      {"database writable by others", db, mode(db, 0777), mode(db, 0700), false},
      {"services folder writable by its group", db + "/services", mode(db + "/services", 0770),
       mode(db + "/services", 0700), false},
      {"record writable by others", folder + "/config", mode(folder + "/config", 0666),
       mode(folder + "/config", 0600), false},
      {"database of another user", db, owner(db, 65534), owner(db, 0), true},
      {"folder above the database writable by others", dir.path(), mode(dir.path(), 0777),
       mode(dir.path(), 0700), false},
      {"folder above the database of another user", dir.path(), owner(dir.path(), 65534),
       owner(dir.path(), 0), true},
      {"record of another user", folder + "/config", owner(folder + "/config", 65534),
       owner(folder + "/config", 0), true},
      {"service folder replaced by a link", folder,
       [&] {
         // The real folder stays in the database under another name and the link leads to it. The
         // contents are still sound, so the link itself has to be the reason for the refusal.
         ASSERT_EQ(rename(folder.c_str(), (db + "/elsewhere").c_str()), 0);
         ASSERT_EQ(symlink((db + "/elsewhere").c_str(), folder.c_str()), 0);
       },
       [&] {
         // The link goes first: a folder cannot be renamed onto something that is not a folder.
         unlink(folder.c_str());
         rename((db + "/elsewhere").c_str(), folder.c_str());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a file away
    c.spoil();
    SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // Which step refuses depends on the case: the manager may not open at all, or it opens and the
    // service does not. With no manager the second call is skipped, so GetLastError still tells
    // why the first one failed.
    SC_HANDLE opened = m != nullptr ? OpenServiceA(m, "Svc", SERVICE_ALL_ACCESS) : nullptr;
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_UNSAFE_SERVICE_DATABASE);
    if (m != nullptr) CloseServiceHandle(m);
    c.mend();
    // Opening again after the mend shows that the spoiled entry was the cause and that no refusal
    // lingers.
    m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr);
    opened = OpenServiceA(m, "Svc", SERVICE_ALL_ACCESS);
    EXPECT_NE(opened, nullptr);
    if (opened != nullptr) CloseServiceHandle(opened);
    CloseServiceHandle(m);
  }
}

TEST_F(ServiceManager, DatabaseLockExcludesOtherHoldersAndStarts) {
  SC_HANDLE s = create("Svc", SILENT_SERVICE_PROGRAM);
  SC_LOCK lock = LockServiceDatabase(manager);
  ASSERT_NE(lock, nullptr);
  // The lock shuts out its own holder too: the same manager handle gets no second one, and a start
  // is refused while it is held. Once released it can be taken again, but the old lock value is no
  // longer valid.
  EXPECT_EQ(LockServiceDatabase(manager), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
  EXPECT_TRUE(UnlockServiceDatabase(lock));
  EXPECT_FALSE(UnlockServiceDatabase(lock));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_LOCK);
  lock = LockServiceDatabase(manager);
  EXPECT_NE(lock, nullptr);
  UnlockServiceDatabase(lock);
  CloseServiceHandle(s);
}

TEST_F(ServiceManager, StartsThatCannotReachADispatcher) {
  struct Case {
    const char* name;
    std::string binary;
    DWORD error;
  };
  // Creating a service does not look for its program, so both cases get a handle and fail at the
  // start. The first has no file to run; the second runs but exits without ever connecting as a
  // service, which is reported as a timeout. Either way the service counts as stopped.
  const Case cases[] = {
      {"missing", "/no/such/service", ERROR_FILE_NOT_FOUND},
      {"exits", "/bin/true", ERROR_SERVICE_REQUEST_TIMEOUT},
  };
  for (const Case& c : cases) {
    SC_HANDLE s = create(c.name, c.binary);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    EXPECT_EQ(state(s), SERVICE_STOPPED) << c.name;
    CloseServiceHandle(s);
  }
}

TEST_F(ServiceManager, ControlsOnlyWhenTheStatusAcceptsThemAndDeathIsNoticed) {
  SC_HANDLE s = create("Svc", SILENT_SERVICE_PROGRAM);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  // The start returns while the service is still pending, and this program stays in that state, so
  // stop and pause are refused for a service that does exist and run.
  EXPECT_EQ(state(s), SERVICE_START_PENDING);
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // Until its main function registered the handler, no control is taken.
  EXPECT_TRUE(wait_until([&] { return ControlService(s, SERVICE_CONTROL_INTERROGATE, &st) != 0; }));
  EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  // The handler is registered by now, so this refusal is about the control code and not about the
  // service's readiness.
  EXPECT_FALSE(ControlService(s, 77, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Marked for deletion while it runs; gone once it is seen stopped.
  EXPECT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // A service marked for deletion keeps its name, in any case of letters, until it is gone.
  EXPECT_EQ(create("svc", "/bin/true"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  // The service dies without reporting a status. The next query notices this, gives
  // SERVICE_STOPPED with ERROR_PROCESS_ABORTED once, and thereby completes the deletion. That is
  // why a new open no longer finds the service and a second query on the old handle fails; the
  // order of these checks matters.
  kill_all_children();
  DWORD exit_code = 0;
  EXPECT_EQ(state(s, &exit_code), SERVICE_STOPPED);
  EXPECT_EQ(exit_code, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(OpenServiceA(manager, "Svc", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(QueryServiceStatus(s, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  CloseServiceHandle(s);
}

TEST_F(ServiceManager, NamedEventAccessAndLifetime) {
  std::string file = dir.path() + "/db/objects/event.VL_STOPPED_";
  {
    // The "Global\" prefix is not part of the file's name: this event is kept in
    // "event.VL_STOPPED_".
    auto first = NamedEvent::create("Global\\VL_STOPPED_", true, false, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto second = NamedEvent::create("Global\\VL_STOPPED_", true, false, true);
    ASSERT_NE(second, nullptr);
    // Creating an event that exists succeeds as well; the last error is what tells the two apart.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  }
  // Both objects went out of scope with the block above, and the event's file has to go with them.
  EXPECT_FALSE(file_exists(file));
  // Nothing is left of this name after the prefix, so it counts as empty and is refused.
  EXPECT_EQ(NamedEvent::create("Global\\", true, false, true), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

}  // namespace
