// Helpers for the tests of remote cursors and table operations: a table as
// a server describes it (headers and definitions in their wire form), the
// cursor state of a reply, and a fixture with the scripted server, a remote
// session and its directory, whose server opens cursors on that table.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/table/session/tests/data_file_test_support.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/table/cursor/data_cursor.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/data_session.h"
#include "engine/table/session/remote_protocol.h"
#include "engine/table/session/tests/protocol_test_server.h"

namespace korvax::testing {

inline constexpr std::uint32_t kDirHandle = 0x0102;
inline constexpr std::uint32_t kCursorHandle = 0x0A0B;
inline constexpr std::uint32_t kCloneHandle = 0x0C0D;

inline std::string I32(std::int32_t v) { return U32(static_cast<std::uint32_t>(v)); }
inline std::string F64(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}
template <class T>
inline std::string BytesOf(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The table the server describes: Name (string 20), Qty (integer) and Id
// (auto-increment); the primary index on Qty, the unique index "BYNAME".
struct RemoteTableImage {
  std::vector<TFieldDefinition> fields;
  TDataHeader data{};
  TIndexHeader index{};
  TBlobHeader blob{};

  RemoteTableImage() {
    fields = {MakeField(1, "Name", ftString, 20), MakeField(2, "Qty", ftInteger),
              MakeField(3, "Id", ftInteger, 0, fstAutoInc)};
    const std::uint16_t size = LayoutRecord(fields.data(), 3, "Orders", "Sales");
    std::memset(&data, 0, sizeof data);
    data.RecordSize = size;
    data.FieldCount = 3;
    data.NextRecordNumber = 4;
    std::memset(&index, 0, sizeof index);
    std::memset(&blob, 0, sizeof blob);
    for (auto& d : index.Descriptors) d = ZeroIndexDescriptor();
    TIndexDescriptor& primary = index.Descriptors[0];
    primary.FieldCount = 1;
    primary.FieldNumbers[0] = 2;
    primary.Unique = 1;
    primary.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(fields[1]) + 1);
    TIndexDescriptor& byName = index.Descriptors[1];
    byName.Name.Assign("BYNAME");
    byName.FieldCount = 1;
    byName.FieldNumbers[0] = 1;
    byName.Unique = 1;
    byName.KeySize = static_cast<std::uint16_t>(GetFieldKeyLength(fields[0]) + 1);
    index.IndexCount = 1;
    index.RecordCount = 3;
  }
  std::uint16_t PrimaryKeySize() const { return index.Descriptors[0].KeySize; }
  std::uint16_t NameKeySize() const { return index.Descriptors[1].KeySize; }

  // The table state of an open reply as a server of that version sends it.
  std::vector<std::string> StateValues(std::int64_t version, bool readOnly = false) const {
    std::vector<std::string> v;
    if (version >= 30800) {
      v.push_back(U8(readOnly ? 1 : 0));
      v.push_back(U8(0));
    }
    v.push_back(BytesOf(data));
    for (const TFieldDefinition& f : fields) v.push_back(BytesOf(f));
    v.push_back(BytesOf(index));
    v.push_back(BytesOf(blob));
    return v;
  }

  // A record buffer with the two values.
  std::vector<std::uint8_t> Record(const std::string& name, std::int32_t qty) const {
    std::vector<std::uint8_t> r(data.RecordSize, 0);
    r[fields[0].Offset] = 1;
    std::memcpy(r.data() + fields[0].Offset + 1, name.data(), name.size());
    r[fields[1].Offset] = 1;
    std::memcpy(r.data() + fields[1].Offset + 1, &qty, 4);
    return r;
  }
};

// The cursor state of a reply.
struct CursorState {
  std::int32_t position = 1;
  std::int32_t record = 1;
  std::int32_t count = 3;
  std::int32_t live = 3;
  std::string key = std::string(5, 'k');
  bool beginning = false;
  bool end = false;

  std::vector<std::string> Values() const {
    return {I32(position), I32(record), I32(count), U32(3),      U32(3),
            F64(46000.5),  I32(live),   key,        U8(beginning), U8(end)};
  }
};

inline std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::string Str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

class RemoteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server.On(REQUEST_OPENDATADIR,
              [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U32(kDirHandle)}); });
    server.On(REQUEST_CREATECURSOR,
              [](ServerConnection& c, const RecordedRequest&) { c.Reply(0, {U32(kCursorHandle)}); });
    server.On(REQUEST_OPENCURSOR, [this](ServerConnection& c, const RecordedRequest&) {
      std::vector<std::string> v;
      if (sendTableState) v = table.StateValues(version);
      c.Reply(0, Join(Join(v, openState.Values()), {U8(openIndex)}));
    });
    Connect(31200);
  }

  void Connect(std::int64_t serverVersion, bool compressed = false) {
    cursors.clear();
    session.reset();
    version = serverVersion;
    server.SetServerVersion(serverVersion);
    session = std::make_unique<TDataSession>(false);
    session->SetRemotePort(server.Port());
    session->SetRemote(true);
    session->SetUncompressedLink(!compressed);
    session->SetReplyTimeoutMilliseconds(2000);
    session->Connect();
    dir = session->OpenDataDirectory("Sales", "", false);
  }

  TDataCursor& OpenCursor(bool ownedByStatement = false, bool sourceOpen = false) {
    cursors.push_back(std::make_unique<TDataCursor>(*dir));
    TDataCursor& c = *cursors.back();
    c.SetTableName("Orders");
    c.SetOwnedByStatement(ownedByStatement);
    c.SetSourceOpen(sourceOpen);
    c.Open();
    return c;
  }

  std::vector<RecordedRequest> RequestsWithCode(std::uint16_t code) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server.Requests())
      if (r.code == code) out.push_back(r);
    return out;
  }

  // The last request of that code, compared byte for byte.
  void ExpectLastRequest(std::uint16_t code, const std::vector<std::string>& values) const {
    const auto found = RequestsWithCode(code);
    ASSERT_FALSE(found.empty()) << "no request " << code;
    EXPECT_EQ(found.back().raw, BuildMessage(code, values, false)) << "request " << code;
  }

  // The position a request carries: the key, the beginning and end markers.
  static std::vector<std::string> Position(const CursorState& s) {
    return {s.key, U8(s.beginning), U8(s.end)};
  }

  void ReplyState(std::uint16_t code, const CursorState& s, std::vector<std::string> before = {}) {
    server.On(code, [s, before](ServerConnection& c, const RecordedRequest&) {
      c.Reply(0, Join(before, s.Values()));
    });
  }

  ProtocolTestServer server;
  RemoteTableImage table;
  std::int64_t version = 31200;
  std::atomic<bool> sendTableState{true};
  CursorState openState;
  std::uint8_t openIndex = 0;
  std::unique_ptr<TDataSession> session;
  TDataDirectory* dir = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors;
};

}  // namespace korvax::testing
