// The remote client against the scripted protocol server.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors/korvax_engine_error.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"
#include "platform/socket.h"
#include "protocol_test_server.h"

namespace korvax {
namespace {

using testing::AsI64;
using testing::AsU32;
using testing::BuildMessage;
using testing::I64;
using testing::ProtocolTestServer;
using testing::RecordedRequest;
using testing::ServerConnection;
using testing::U16;
using testing::U32;
using testing::U8;

std::uint32_t FrozenClock() { return 5000; }

// Runs fn and returns the engine error it raises (code 0 when none).
EKORVAXEngineError Raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EKORVAXEngineError& e) {
    return e;
  }
  return EKORVAXEngineError(0);
}

struct TraceLog {
  std::vector<std::string> lines;
  // ud is the TraceLog that was registered together with this function.
  static bool Collect(void* ud, const std::string& line) {
    static_cast<TraceLog*>(ud)->lines.push_back(line);
    return true;
  }
};

// Answers of the login call-back, one per call; false once they run out.
struct LoginScript {
  std::vector<std::pair<std::string, std::string>> answers;
  int calls = 0;
  // calls counts the answers given, not the refusals: a script without answers stays at 0 however
  // often it is asked.
  static bool Answer(void* ud, std::string& user, int userCapacity, std::string& password,
                     int passwordCapacity) {
    auto* s = static_cast<LoginScript*>(ud);
    EXPECT_EQ(userCapacity, 255);
    EXPECT_EQ(passwordCapacity, 255);
    if (s->calls >= static_cast<int>(s->answers.size())) return false;
    user = s->answers[static_cast<std::size_t>(s->calls)].first;
    password = s->answers[static_cast<std::size_t>(s->calls)].second;
    ++s->calls;
    return true;
  }
};

// Joins a fresh server and a session pointed at its port. Nothing connects until a test asks for
// it, so handlers and link settings can still be changed first.
class RemoteClientTest : public ::testing::Test {
 protected:
  RemoteClientTest() : session(false) {
    session.SetRemotePort(server.Port());
    session.SetRemote(true);
    session.SetReplyTimeoutMilliseconds(2000);
    session.SetTickSource(&FrozenClock);
  }

  // Connected (and, with credentials that the default login handler accepts,
  // logged in).
  void ConnectAndLogin() {
    // Stored credentials let Login proceed without a call-back. The server has no login handler by
    // default, so its fallback success reply accepts any pair.
    session.SetRemoteUser("admin");
    session.SetRemotePassword("pw");
    session.Connect();
    session.Login();
  }

  // One request built through the session's framing.
  void Request(std::uint16_t code, const std::vector<std::string>& values) {
    // Only packs the request; the caller sends it. Values are given in wire form without their
    // length, for example U32(1) as four bytes, and the session adds the length prefix.
    session.SetRequestCode(code);
    session.BeginRequest();
    for (const std::string& v : values) {
      session.WriteRequestData(v.data(), static_cast<std::int32_t>(v.size()));
    }
    session.PackRequest();
  }

  // Filters a snapshot of the server's log, keeping the order in which requests were recorded.
  std::vector<RecordedRequest> RequestsWithCode(std::uint16_t code) {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.Requests()) {
      if (r.code == code) out.push_back(r);
    }
    return out;
  }

  // Declared before the session, so its port is known when the constructor body runs, and it
  // outlives the session on destruction.
  ProtocolTestServer server;
  TDataSession session;
};

TEST_F(RemoteClientTest, ConnectHandshakeCarriesVersionLinkAndIdentity) {
  // Set before Connect, because the handshake handler reads both values when it answers.
  server.SetSessionId(4242);
  server.SetServerVersion(30900);
  session.Connect();
  EXPECT_TRUE(session.Connected());
  EXPECT_EQ(session.SessionId(), 4242);
  EXPECT_EQ(session.ServerVersion(), 30900);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.code, REQUEST_CONNECTPARAMS);
  EXPECT_FALSE(r.compressed);
  ASSERT_EQ(r.values.size(), 3u);
  EXPECT_EQ(AsI64(r.values[0]), 31200);
  // 1 stands for an uncompressed link, which is what the session uses unless told otherwise.
  EXPECT_EQ(r.values[1], U8(1));
  // Name and process id are joined without a separator: "host" and 123 give "host123".
  EXPECT_EQ(r.values[2], platform::GetComputerName() + std::to_string(::getpid()));
  session.Connect();  // connected: nothing happens
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(RemoteClientTest, ServerWithoutVersionIsTakenForVersion303) {
  // The handshake reply now carries the session id alone, and the client has to assume a version.
  server.SetServerVersion(std::nullopt);
  ConnectAndLogin();
  EXPECT_EQ(session.ServerVersion(), 30300);
  session.SetLockProtocol(lpOptimistic);  // not known to such a server: ignored
  EXPECT_EQ(session.LockProtocol(), lpPessimistic);
  session.SendSessionParams();
  auto params = RequestsWithCode(REQUEST_SESSIONPARAMS);
  ASSERT_EQ(params.size(), 1u);
  // Five values instead of the six that a newer server gets: the lock protocol byte between the
  // wait time (100) and the progress steps (20) is left out.
  EXPECT_EQ(params[0].values,
            (std::vector<std::string>{U8(0), U8(0), U8(15), U16(100), U16(20)}));
}

TEST_F(RemoteClientTest, RequestLayoutOfOneFiveByteValueOverAnUncompressedLink) {
  ConnectAndLogin();
  session.AddPassword("abcde");
  auto adds = RequestsWithCode(REQUEST_ADDPASSWORD);
  ASSERT_EQ(adds.size(), 1u);
  // Total 19 = 10 for the header + 4 for the value's length + 5 characters; then code 7, body
  // length 9 and value length 5, all in little-endian order.
  const std::vector<std::uint8_t> expected = {19, 0, 0, 0, 7, 0, 9, 0, 0, 0, 5, 0, 0, 0,
                                              'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(adds[0].raw, expected);
  EXPECT_TRUE(session.Passwords().empty());  // remote sessions keep nothing
  EXPECT_FALSE(session.PasswordExists("abcde"));
  // Although the session holds no passwords of its own, both removals must still reach the server.
  session.RemovePassword("abcde");
  session.RemoveAllPasswords();
  EXPECT_EQ(RequestsWithCode(REQUEST_DELPASSWORD)[0].values, (std::vector<std::string>{"abcde"}));
  EXPECT_TRUE(RequestsWithCode(REQUEST_DELALLPASSWORDS)[0].values.empty());
}

TEST_F(RemoteClientTest, TraceLinesFollowEachConnectionRequestAndReply) {
  TraceLog log;
  session.SetRemoteTrace(true);
  session.SetTraceCallback(&TraceLog::Collect, &log);
  server.On(REQUEST_TABLEEXISTS, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(9729, "", "", "Orders", "", "ByName", "");
  });
  // No login here, so the trace holds only the connection, the handshake pair and the request
  // pair.
  session.Connect();
  Request(REQUEST_TABLEEXISTS, {U32(1), "Orders", U8(0)});
  session.SendAndReceive();
  const std::string port = std::to_string(server.Port());
  // Sizes count the header and a 4-byte length for each value. The handshake reply is 10 + (4 + 4)
  // + (4 + 8) = 30, the request 10 + (4 + 4) + (4 + 6) + (4 + 1) = 33, and the error reply 10 + 6
  // * 4 + 6 + 6 = 46. The handshake request contains the computer name, so its size is taken from
  // the server's log. Reply code 0 has an empty name.
  const std::vector<std::string> expected = {
      "Connection to port " + port + " at host 127.0.0.1 completed in 0 msecs",
      "Send request - Code: REQUEST_CONNECTPARAMS Size: " +
          std::to_string(server.Requests()[0].totalLength) + " Total Time: 0 msecs",
      "Receive reply - Code:  Size: 30 Total Time: 0 msecs",
      "Send request - Code: REQUEST_TABLEEXISTS Size: 33 Total Time: 0 msecs",
      "Receive reply - Code: KORVAX_KEYVIOL Size: 46 Total Time: 0 msecs",
  };
  EXPECT_EQ(log.lines, expected);
  // A trace sink that throws is ignored.
  session.SetTraceCallback([](void*, const std::string&) -> bool { throw std::runtime_error("x"); },
                           nullptr);
  Request(REQUEST_TABLEEXISTS, {U32(1), "Orders", U8(0)});
  EXPECT_NO_THROW(session.SendAndReceive());
}

TEST_F(RemoteClientTest, ErrorReplyIsRaisedWithTheServersContext) {
  ConnectAndLogin();
  server.On(REQUEST_TABLEEXISTS, [](ServerConnection& c, const RecordedRequest&) {
    // Six different strings, so that two swapped context fields would show.
    c.ReplyError(9729, "admin", "Sales", "Orders", "Name", "ByName", "detail");
  });
  Request(REQUEST_TABLEEXISTS, {U32(1), "Orders", U8(0)});
  // Receiving an error reply does not raise; the code is only stored until CheckReply turns it
  // into an exception.
  session.SendAndReceive();
  EXPECT_EQ(session.GetReplyCode(), 9729);
  EKORVAXEngineError e = Raised([&] { session.CheckReply(); });
  EXPECT_EQ(e.ErrorCode(), KORVAX_KEYVIOL);
  // The server name is not part of the reply; the client adds the host it is connected to.
  EXPECT_EQ(e.ServerName(), "127.0.0.1");
  EXPECT_EQ(e.UserName(), "admin");
  EXPECT_EQ(e.DatabaseName(), "Sales");
  EXPECT_EQ(e.TableName(), "Orders");
  EXPECT_EQ(e.FieldName(), "Name");
  EXPECT_EQ(e.IndexName(), "ByName");
  EXPECT_EQ(e.ExtraText(), "detail");
  EXPECT_NE(std::string(e.what()).find("ByName"), std::string::npos);
  EXPECT_TRUE(session.Connected());  // an error reply is no transport failure
}

TEST_F(RemoteClientTest, CompressedBodiesBothWays) {
  // Has to come before the connect, since the handshake announces the link mode and it is fixed
  // from then on.
  session.SetUncompressedLink(false);
  const std::string database(4000, 'D');  // compresses well
  server.On(REQUEST_OPENDATADIR, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U32(0xAABBCCDD), std::string(5000, 'x')});
  });
  TraceLog log;
  session.SetRemoteTrace(true);
  session.SetTraceCallback(&TraceLog::Collect, &log);
  ConnectAndLogin();
  EXPECT_FALSE(server.Requests()[0].compressed);  // the handshake never is
  TDataDirectory* dir = session.OpenDataDirectory(database, "", false);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->RemoteHandle(), 0xAABBCCDDu);
  EXPECT_EQ(dir->Path(), "");
  // The directory keeps only the first 255 characters of its name, while the request below carries
  // all 4000.
  EXPECT_EQ(dir->GetDatabaseName(), database.substr(0, 255));
  auto opens = RequestsWithCode(REQUEST_OPENDATADIR);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_TRUE(opens[0].compressed);
  EXPECT_FALSE(opens[0].malformed);
  EXPECT_EQ(opens[0].values, (std::vector<std::string>{database}));
  // The plain body would be 4 + 4000 = 4004 bytes, so a length under 200 can only be the
  // compressed one.
  EXPECT_LT(opens[0].bodyLength, 200u);  // the header gives the compressed length
  EXPECT_EQ(opens[0].totalLength, opens[0].bodyLength + 10);
  // The reply's trace shows the inflated size: 10 + (4 + 4) + (4 + 5000).
  EXPECT_EQ(log.lines.back(), "Receive reply - Code:  Size: 5022 Total Time: 0 msecs");
  EXPECT_TRUE(RequestsWithCode(REQUEST_LOGIN)[0].compressed);
}

TEST_F(RemoteClientTest, LinkSettingsAreFixedWhileConnected) {
  session.Connect();
  // Changes made while connected are dropped silently, without an error; the same call takes
  // effect after Disconnect.
  session.SetUncompressedLink(false);
  session.SetRemote(false);
  EXPECT_TRUE(session.UncompressedLink());
  EXPECT_TRUE(session.Remote());
  session.Disconnect();
  session.SetUncompressedLink(false);
  EXPECT_FALSE(session.UncompressedLink());
}

// ---- Connect failures -------------------------------------------------------------

TEST_F(RemoteClientTest, UnreachableServerOrRefusedHandshakeGive11280) {
  session.SetRemoteHost("localhost");
  // Replaces the default handshake answer. The client does not pass on the server's own code but
  // reports the general connect failure.
  server.On(REQUEST_CONNECTPARAMS, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_REMOTEVERSION, "", "", "", "", "", "");
  });
  EKORVAXEngineError refused = Raised([&] { session.Connect(); });
  EXPECT_EQ(refused.ErrorCode(), KORVAX_REMOTECONNECT);
  EXPECT_EQ(refused.ServerName(), "localhost");
  EXPECT_FALSE(session.Connected());

  TDataSession nowhere(false);
  // Starting a server and destroying it again yields a port that was free a moment ago and on
  // which nothing listens now.
  int closedPort;
  {
    ProtocolTestServer gone;
    closedPort = gone.Port();
  }
  nowhere.SetRemote(true);
  nowhere.SetRemotePort(closedPort);
  EKORVAXEngineError e = Raised([&] { nowhere.Connect(); });
  EXPECT_EQ(e.ErrorCode(), KORVAX_REMOTECONNECT);
  // No host was set on this session, so this is its default.
  EXPECT_EQ(e.ServerName(), "127.0.0.1");
  EXPECT_EQ(e.SocketErrorCode(), platform::kWsaConnectionRefused);
  EXPECT_FALSE(nowhere.Connected());
}

// ---- Login --------------------------------------------------------------------------

// Accepts exactly one user and password.
void AcceptOnly(ProtocolTestServer& server, const std::string& user, const std::string& password) {
  // The pair is captured by value because the handler outlives this call and runs on the server's
  // threads.
  server.On(REQUEST_LOGIN, [user, password](ServerConnection& c, const RecordedRequest& r) {
    if (r.values.size() == 2 && r.values[0] == user && r.values[1] == password) {
      c.Reply(0);
    } else {
      c.ReplyError(KORVAX_REMOTEINVLOGIN, "", "", "", "", "", "");
    }
  });
}

TEST_F(RemoteClientTest, LoginWithStoredCredentialsAsksNobody) {
  AcceptOnly(server, "admin", "pw");
  // Has no answers, so if it were asked the login would fail.
  LoginScript script;
  session.SetLoginCallback(&LoginScript::Answer, &script);
  ConnectAndLogin();
  EXPECT_TRUE(session.LoggedIn());
  EXPECT_EQ(script.calls, 0);
  auto logins = RequestsWithCode(REQUEST_LOGIN);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].values, (std::vector<std::string>{"admin", "pw"}));
}

TEST_F(RemoteClientTest, RejectedStoredCredentialsAreForgottenAndTheCallbackAsked) {
  AcceptOnly(server, "real", "secret");
  // The stored pair set by ConnectAndLogin is refused first; this answer serves the second try.
  LoginScript script{{{"real", "secret"}}};
  session.SetLoginCallback(&LoginScript::Answer, &script);
  ConnectAndLogin();
  EXPECT_TRUE(session.LoggedIn());
  EXPECT_EQ(script.calls, 1);
  // The accepted pair from the call-back has taken the place of the stored one.
  EXPECT_EQ(session.RemoteUser(), "real");
  auto logins = RequestsWithCode(REQUEST_LOGIN);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].values[0], "admin");
  EXPECT_EQ(logins[1].values, (std::vector<std::string>{"real", "secret"}));
}

TEST_F(RemoteClientTest, EachRejectedAnswerAsksTheCallbackAgainUpToFourTries) {
  AcceptOnly(server, "u", "right");
  // Three rejected answers, then the right one: logged in at the fourth try.
  LoginScript script{{{"u", "w1"}, {"u", "w2"}, {"u", "w3"}, {"u", "right"}}};
  session.SetLoginCallback(&LoginScript::Answer, &script);
  // Connects without ConnectAndLogin, so no credentials are stored and each of the four tries has
  // to ask the script.
  session.Connect();
  session.Login();
  EXPECT_TRUE(session.LoggedIn());
  EXPECT_EQ(script.calls, 4);
  auto logins = RequestsWithCode(REQUEST_LOGIN);
  ASSERT_EQ(logins.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(logins[i].values[1], script.answers[i].second);  // never the same pair twice
  }
}

TEST_F(RemoteClientTest, FourthRejectionEndsTheLoginWith11287) {
  AcceptOnly(server, "u", "right");
  // The fifth answer would be accepted, so a client that tried once more would log in and fail the
  // test.
  LoginScript script{{{"u", "w1"}, {"u", "w2"}, {"u", "w3"}, {"u", "w4"}, {"u", "right"}}};
  session.SetLoginCallback(&LoginScript::Answer, &script);
  session.Connect();
  EKORVAXEngineError e = Raised([&] { session.Login(); });
  EXPECT_EQ(e.ErrorCode(), KORVAX_REMOTEINVLOGIN);
  EXPECT_EQ(e.ServerName(), "127.0.0.1");
  // The error names the user of the refused login, and the failed login also ends the connection.
  EXPECT_EQ(e.UserName(), "u");
  EXPECT_EQ(script.calls, 4);
  EXPECT_EQ(RequestsWithCode(REQUEST_LOGIN).size(), 4u);
  EXPECT_FALSE(session.LoggedIn());
  EXPECT_FALSE(session.Connected());
}

TEST_F(RemoteClientTest, NoCredentialsToBeHadGive11280) {
  AcceptOnly(server, "u", "right");
  session.Connect();
  // Without stored credentials or a call-back there is nothing to send, so the login fails before
  // any login request goes out.
  EXPECT_EQ(Raised([&] { session.Login(); }).ErrorCode(), KORVAX_REMOTECONNECT);  // no call-back
  EXPECT_FALSE(session.Connected());
  EXPECT_TRUE(RequestsWithCode(REQUEST_LOGIN).empty());

  LoginScript declines;  // answers false at once
  session.SetLoginCallback(&LoginScript::Answer, &declines);
  // The failed login closed the connection, so the second half needs a new one.
  session.Connect();
  EXPECT_EQ(Raised([&] { session.Login(); }).ErrorCode(), KORVAX_REMOTECONNECT);
  // Zero because the script counts only the answers it gave.
  EXPECT_EQ(declines.calls, 0);
  EXPECT_TRUE(RequestsWithCode(REQUEST_LOGIN).empty());
}

TEST_F(RemoteClientTest, OtherLoginRefusalsAreRaisedAtOnce) {
  // Only an invalid login leads to another try. This code is raised as it is, and the connection
  // is closed here too.
  server.On(REQUEST_LOGIN, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_REMOTENOLOGIN, "", "", "", "", "", "");
  });
  session.SetRemoteUser("admin");
  session.SetRemotePassword("pw");
  session.Connect();
  EKORVAXEngineError e = Raised([&] { session.Login(); });
  EXPECT_EQ(e.ErrorCode(), KORVAX_REMOTENOLOGIN);
  EXPECT_EQ(e.UserName(), "admin");
  EXPECT_FALSE(session.Connected());
}

TEST_F(RemoteClientTest, LogoutSendsWithoutWaitingAndDisconnects) {
  ConnectAndLogin();
  session.Logout();
  EXPECT_FALSE(session.LoggedIn());
  EXPECT_FALSE(session.Connected());
  // Logout does not wait for the server, so the request may be recorded only after the call has
  // returned; the log must not be read before it arrives.
  ASSERT_TRUE(server.WaitForRequests(3));
  EXPECT_EQ(server.RequestCodes(),
            (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_LOGOUT}));
  session.Logout();  // not connected: nothing is sent
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(RemoteClientTest, DestroyingARemoteSessionDisconnectsWithoutLoggingOut) {
  {
    // A session of its own, so that its destructor runs at the end of the block while the server
    // is still there. The fixture's session never connects and adds nothing to the log.
    TDataSession s(false);
    s.SetRemote(true);
    s.SetRemotePort(server.Port());
    s.SetRemoteUser("a");
    s.SetRemotePassword("b");
    s.Connect();
    s.Login();
  }
  ASSERT_TRUE(server.WaitForRequests(2));
  // No logout code follows the login.
  EXPECT_EQ(server.RequestCodes(),
            (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN}));
}

// ---- Session parameters and directories ---------------------------------------------------

TEST_F(RemoteClientTest, SettingChangesOfALoggedInSessionAreSentAtOnce) {
  ConnectAndLogin();  // the server is 3.12: the lock protocol travels too
  session.SetLockRetryCount(3);
  session.SetLockRetryCount(3);  // unchanged: nothing sent
  // The two bytes differ, so a wrong byte order in the request would show.
  session.SetLockWaitTime(0x0102);
  session.SetForceBufferFlush(true);
  session.SetStrictChangeDetection(true);
  session.SetLockProtocol(lpOptimistic);
  session.SetProgressSteps(0x0304);
  auto params = RequestsWithCode(REQUEST_SESSIONPARAMS);
  // Seven setter calls, one of them without a change, give six requests. Each carries the full set
  // of parameters, not just the one that changed.
  ASSERT_EQ(params.size(), 6u);
  // Only the retry count has changed at this point; the other values are the defaults.
  EXPECT_EQ(params[0].values,
            (std::vector<std::string>{U8(0), U8(0), U8(3), U16(100), U8(0), U16(20)}));
  // The last request holds all the changes made so far.
  EXPECT_EQ(params[5].values,
            (std::vector<std::string>{U8(1), U8(1), U8(3), U16(0x0102), U8(1), U16(0x0304)}));
  // Not logged in: settings change locally only.
  session.Logout();
  // The count stays at six while the new value is kept in the session.
  session.SetLockRetryCount(9);
  EXPECT_EQ(RequestsWithCode(REQUEST_SESSIONPARAMS).size(), 6u);
  EXPECT_EQ(session.LockRetryCount(), 9);
}

TEST_F(RemoteClientTest, RemoteDirectoriesAreOpenedByNameAndClosedByHandle) {
  server.On(REQUEST_OPENDATADIR, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {U32(31)});
  });
  server.On(REQUEST_CLOSEDATADIR, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(KORVAX_REMOTEINVDB, "", "", "", "", "", "");  // ignored by the client
  });
  ConnectAndLogin();
  // The path given here is not used: the request carries only the name, and the directory's path
  // is empty.
  TDataDirectory* sales = session.OpenDataDirectory("Sales", "ignored", false);
  EXPECT_EQ(sales->RemoteHandle(), 31u);
  EXPECT_EQ(sales->Path(), "");
  // Names match regardless of case and surrounding spaces, so this returns the same object with
  // its count raised to 2 and sends no second request.
  EXPECT_EQ(session.OpenDataDirectory(" sales ", "", false), sales);
  EXPECT_EQ(sales->RefCount(), 2);
  // Opened with true as the last argument, this directory is local: neither opening nor closing it
  // sends anything.
  TDataDirectory* result = session.OpenDataDirectory("Remote_Query", "", true);
  EXPECT_NE(result, sales);
  EXPECT_EQ(RequestsWithCode(REQUEST_OPENDATADIR).size(), 1u);
  EXPECT_EQ(RequestsWithCode(REQUEST_OPENDATADIR)[0].values, (std::vector<std::string>{"Sales"}));

  // Lowers the count from 2 to 1; only the close that releases the last reference sends a request,
  // with the handle 31 that the server gave out.
  session.CloseDataDirectory(sales, false);
  EXPECT_TRUE(RequestsWithCode(REQUEST_CLOSEDATADIR).empty());
  session.CloseDataDirectory(sales, false);
  auto closes = RequestsWithCode(REQUEST_CLOSEDATADIR);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].values, (std::vector<std::string>{U32(31)}));
  session.CloseDataDirectory(result, true);
  EXPECT_TRUE(session.Directories().empty());
  EXPECT_EQ(RequestsWithCode(REQUEST_CLOSEDATADIR).size(), 1u);
}

TEST_F(RemoteClientTest, ReconnectResumesTheSessionWithoutANewLogin) {
  server.SetSessionId(99);
  ConnectAndLogin();
  // Drops the link but not the login, unlike Logout.
  session.Disconnect();
  EXPECT_TRUE(session.LoggedIn());
  // The setter finds no connection and opens one itself before it sends the parameters.
  session.SetProgressSteps(10);  // sent through the reconnect
  EXPECT_TRUE(session.Connected());
  auto reconnects = RequestsWithCode(REQUEST_RECONNECT);
  ASSERT_EQ(reconnects.size(), 1u);
  // The reconnect handshake names the session to resume: client version, session id and the link
  // flag. The server's answer has no values, so the client must keep id 99 by itself.
  EXPECT_EQ(reconnects[0].values, (std::vector<std::string>{I64(31200), U32(99), U8(1)}));
  EXPECT_EQ(reconnects[0].connection, 2);
  EXPECT_EQ(RequestsWithCode(REQUEST_LOGIN).size(), 1u);
  EXPECT_EQ(RequestsWithCode(REQUEST_SESSIONPARAMS).size(), 1u);
  EXPECT_EQ(session.SessionId(), 99);
}

// ---- Faults of the reply path ---------------------------------------------------------------

TEST_F(RemoteClientTest, ReplyValuesAreCheckedAgainstTheReadersSpace) {
  ConnectAndLogin();
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    c.Reply(0, {std::string(8, 'v'), "ab"});
  });
  Request(REQUEST_GETDATAHEADER, {});
  session.SendAndReceive();
  char small[4] = {};
  // The 8-byte value does not fit into 4 bytes. The refusal leaves it unread, so the next read
  // with enough space still gets it whole.
  EXPECT_EQ(Raised([&] { session.ReadReplyData(small, 4); }).ErrorCode(), KORVAX_UNCOMPRESS);
  EXPECT_EQ(std::string(small, 4), std::string(4, '\0'));  // nothing was written
  char big[8];
  EXPECT_EQ(session.ReadReplyData(big, 8), 8);
  EXPECT_EQ(session.ReadReplyString(2), "ab");
  EXPECT_FALSE(session.ReplyHasMoreData());
  // Both values are used up, so a further read is refused in the same way.
  EXPECT_EQ(Raised([&] { session.ReadReplyData(big, 8); }).ErrorCode(), KORVAX_UNCOMPRESS);

  // A value whose length runs past the end of the reply.
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    // Built by hand because BuildMessage writes only lengths that are right. The header is
    // consistent (body 4 + 5 = 9, total 19), so the reply is accepted as a message; only the
    // value's length of 100 is false.
    std::string body = U32(100) + "short";
    std::string header = U32(static_cast<std::uint32_t>(body.size() + 10)) + U16(0) +
                         U32(static_cast<std::uint32_t>(body.size()));
    std::string all = header + body;
    c.SendRaw(std::vector<std::uint8_t>(all.begin(), all.end()));
  });
  Request(REQUEST_GETDATAHEADER, {});
  session.SendAndReceive();
  // Larger than the claimed 100 bytes, so the refusal must come from the end of the reply and not
  // from the reader's space.
  char any[200];
  EXPECT_EQ(Raised([&] { session.ReadReplyData(any, 200); }).ErrorCode(), KORVAX_UNCOMPRESS);

  // An error reply whose context string is longer than 255 characters.
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    c.ReplyError(9729, "", "", std::string(300, 'T'), "", "", "");
  });
  Request(REQUEST_GETDATAHEADER, {});
  session.SendAndReceive();
  EKORVAXEngineError e = Raised([&] { session.CheckReply(); });
  // The overlong table name makes the reply itself unreadable, so this error takes the place of
  // the server's 9729.
  EXPECT_EQ(e.ErrorCode(), KORVAX_UNCOMPRESS);
  EXPECT_TRUE(e.ServerName().empty());  // raised without context
}

// Replies that the client refuses as a transport failure; each is given to
// both tries of a repeatable request.
TEST_F(RemoteClientTest, MalformedRepliesAreRefusedWithoutReadingThem) {
  // The cap for the second case below, which announces 1 GiB.
  session.SetReplySizeLimit(64 * 1024);
  ConnectAndLogin();
  struct Case {
    const char* what;
    std::function<void(ServerConnection&)> reply;
  } cases[] = {
      {"total below the header",
       [](ServerConnection& c) { c.SendRaw({4, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }},
      {"total above the cap",
       [](ServerConnection& c) {
         // Total and body length agree with each other, so the size limit alone can refuse this
         // header.
         std::string h = U32(1u << 30) + U16(0) + U32((1u << 30) - 10);
         c.SendRaw(std::vector<std::uint8_t>(h.begin(), h.end()));
       }},
      {"body length disagrees with total",
       [](ServerConnection& c) {
         // A total of 14 leaves 4 bytes for the body, but the body length says 2.
         std::string m = U32(14) + U16(0) + U32(2) + "abcd";
         c.SendRaw(std::vector<std::uint8_t>(m.begin(), m.end()));
       }},
      {"truncated body",
       [](ServerConnection& c) {
         // The full message would be 10 + 4 + 1000 = 1014 bytes; the header arrives whole and the
         // body breaks off.
         c.SendPartialThenDrop(BuildMessage(0, {std::string(1000, 'z')}, false), 300);
       }},
      {"dropped before the reply", [](ServerConnection& c) { c.Drop(); }},
      {"dropped inside the header",
       [](ServerConnection& c) { c.SendPartialThenDrop(BuildMessage(0, {}, false), 3); }},
  };
  for (const Case& k : cases) {
    // Installed anew for each case. The reference to k stays valid because cases outlives the
    // loop.
    server.On(REQUEST_GETDATAHEADER,
              [&k](ServerConnection& c, const RecordedRequest&) { k.reply(c); });
    const std::size_t before = RequestsWithCode(REQUEST_GETDATAHEADER).size();
    // Each case leaves the session disconnected, so the next one has to restore the link before it
    // sends.
    session.EnsureConnected();
    Request(REQUEST_GETDATAHEADER, {});
    EKORVAXEngineError e = Raised([&] { session.SendAndReceive(); });
    EXPECT_EQ(e.ErrorCode(), KORVAX_REMOTECOMMLOST) << k.what;
    EXPECT_EQ(e.ServerName(), "127.0.0.1") << k.what;
    EXPECT_FALSE(session.Connected()) << k.what;
    // The first try and one repeat over a new connection; both get the same bad reply and then the
    // client gives up.
    EXPECT_EQ(RequestsWithCode(REQUEST_GETDATAHEADER).size(), before + 2) << k.what;
    // Nothing of the refused reply is left to read, so even a read of no bytes fails.
    EXPECT_EQ(Raised([&] { session.ReadReplyData(nullptr, 0); }).ErrorCode(), KORVAX_UNCOMPRESS);
  }
}

TEST_F(RemoteClientTest, InflatedSizeIsCapped) {
  session.SetUncompressedLink(false);
  session.SetReplySizeLimit(64 * 1024);
  ConnectAndLogin();
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    // The compressed message is far below the 64 KiB limit, so only a check on the inflated size
    // can catch it.
    c.Reply(0, {std::string(200 * 1024, '\0')});  // a few hundred bytes on the wire
  });
  Request(REQUEST_GETDATAHEADER, {});
  EXPECT_EQ(Raised([&] { session.SendAndReceive(); }).ErrorCode(), KORVAX_REMOTECOMMLOST);
  // Within the cap the same kind of reply is read.
  server.On(REQUEST_GETDATAHEADER, [](ServerConnection& c, const RecordedRequest&) {
    // The inflated body of 61440 + 4 bytes stays below the limit of 65536.
    c.Reply(0, {std::string(60 * 1024, '\0')});
  });
  // The refused reply closed the connection.
  session.EnsureConnected();
  Request(REQUEST_GETDATAHEADER, {});
  session.SendAndReceive();
  std::vector<char> v(60 * 1024);
  EXPECT_EQ(session.ReadReplyData(v.data(), static_cast<std::int32_t>(v.size())), 60 * 1024);
}

TEST_F(RemoteClientTest, SilentServerTimesOutAndARepeatableRequestIsSentAgain) {
  // Well below the 400 ms delay in the handler, so the first try is sure to time out.
  session.SetReplyTimeoutMilliseconds(100);
  ConnectAndLogin();
  // Atomic because the two tries arrive on different connections, and so on different server
  // threads.
  std::atomic<int> calls{0};
  server.On(REQUEST_TABLEEXISTS, [&calls](ServerConnection& c, const RecordedRequest&) {
    if (++calls == 1) c.Delay(400);  // the client has given up on this one
    c.Reply(0, {U8(1)});
  });
  Request(REQUEST_TABLEEXISTS, {U32(1), "Orders", U8(0)});
  session.SendAndReceive();
  std::uint8_t exists = 0;
  EXPECT_EQ(session.ReadReplyData(&exists, 1), 1);
  EXPECT_EQ(exists, 1);
  // The repeat comes after a reconnect handshake, not after a second login. The late first answer
  // goes to the abandoned connection and cannot be mistaken for the new reply.
  EXPECT_EQ(server.RequestCodes(),
            (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_TABLEEXISTS,
                                        REQUEST_RECONNECT, REQUEST_TABLEEXISTS}));
}

TEST_F(RemoteClientTest, ChangesWhoseReplyWasLostAreNotSentAgain) {
  session.SetReplyTimeoutMilliseconds(100);
  ConnectAndLogin();
  // The server may already have acted on such a request when its reply is lost, so sending it
  // again could apply it twice.
  for (std::uint16_t code : {REQUEST_APPENDRECORD, REQUEST_MODIFYRECORD, REQUEST_DELETERECORD,
                             REQUEST_GETNEXTRECORD, REQUEST_CALLBACKRESPONSE, REQUEST_COMMITTXN}) {
    // Commit covers the loss by time-out; the other codes cover the loss by a dropped connection.
    const bool slow = code == REQUEST_COMMITTXN;
    server.On(code, [slow](ServerConnection& c, const RecordedRequest&) {
      if (slow) {
        c.Delay(300);  // the reply comes after the client's time-out
        c.Reply(0);
      } else {
        c.Drop();
      }
    });
    // The previous round ended without a connection. Connecting here keeps the loss to the reply
    // and not to the send.
    session.EnsureConnected();
    Request(code, {U32(5), "record"});
    EKORVAXEngineError e = Raised([&] { session.SendAndReceive(); });
    EXPECT_EQ(e.ErrorCode(), KORVAX_REMOTECOMMLOST) << code;
    EXPECT_FALSE(session.Connected()) << code;
    // Exactly one: the client reports the failure and leaves it to the caller whether to repeat.
    EXPECT_EQ(RequestsWithCode(code).size(), 1u) << GetRequestName(code);
  }
}

TEST_F(RemoteClientTest, ARequestThatNeverWentOutIsSentAfterAReconnect) {
  ConnectAndLogin();
  // With the link closed, the request built next cannot leave the client. That is why an append,
  // which is not repeated after a lost reply, may be sent here after all.
  session.Disconnect();
  Request(REQUEST_APPENDRECORD, {U32(5), "record"});
  session.SendAndReceive();  // the send fails at once; the server never saw it
  EXPECT_TRUE(session.Connected());
  auto appends = RequestsWithCode(REQUEST_APPENDRECORD);
  // A single copy arrived, the one sent after the reconnect.
  ASSERT_EQ(appends.size(), 1u);
  EXPECT_EQ(appends[0].values, (std::vector<std::string>{U32(5), "record"}));
  EXPECT_EQ(appends[0].connection, 2);  // the request survived the reconnect handshake
}

TEST_F(RemoteClientTest, ServerCallbackInTheMiddleOfARequest) {
  session.SetUncompressedLink(false);
  ConnectAndLogin();
  // The server asks the cursor with handle 12 for a table password (kind 0)
  // before it answers the open request.
  server.On(REQUEST_OPENCURSOR, [](ServerConnection& c, const RecordedRequest&) {
    // Sent as the reply to the open request, but with the call-back code, so the client must
    // answer and then wait for the real reply.
    c.Reply(KORVAX_REMOTECALLBACK, {U16(0), U32(12)});
    RecordedRequest answer;
    // Reads the answer on the same connection inside this handler, so it does not go through the
    // handler table, though it is recorded.
    if (!c.ReadRequest(answer)) return;
    // The server thread reports its check through the reply text, which the client side compares
    // at the end.
    c.Reply(0, {answer.code == REQUEST_CALLBACKRESPONSE && answer.values == std::vector<std::string>{U8(1)}
                    ? "opened"
                    : "wrong answer"});
  });
  Request(REQUEST_OPENCURSOR, {"Orders", U8(0), U8(0), U8(0)});
  session.SendAndReceive();
  int callbacks = 0;
  // A loop, because the reply to an answer may itself be a further call-back; only a reply with
  // another code ends it.
  while (session.GetReplyCode() == KORVAX_REMOTECALLBACK) {
    ++callbacks;
    std::uint16_t kind = 0;
    std::uint32_t handle = 0;
    EXPECT_EQ(session.ReadReplyData(&kind, 2), 2);
    EXPECT_EQ(session.ReadReplyData(&handle, 4), 4);
    EXPECT_EQ(handle, 12u);
    const std::uint8_t answer = 1;
    // Replaces the pending request in the session; the open request is not sent again, since the
    // server is still working on it.
    Request(REQUEST_CALLBACKRESPONSE, {std::string(1, static_cast<char>(answer))});
    session.SendRequest();
    session.ReceiveReply();
  }
  // Passes because the final reply has code 0, and leaves its value to be read.
  session.CheckReply();
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(session.ReadReplyString(), "opened");
  auto answers = RequestsWithCode(REQUEST_CALLBACKRESPONSE);
  ASSERT_EQ(answers.size(), 1u);
  // The answer inside a call-back uses the link's compression like an ordinary request.
  EXPECT_TRUE(answers[0].compressed);
}

}  // namespace
}  // namespace korvax
