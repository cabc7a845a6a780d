// Test doubles and helpers for the data and blob file tests: an owning table
// double, a cursor double, a temporary folder with a running file registry,
// raw file access and engine-error expectations.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/errors/korvax_engine_error.h"
#include "engine/library/file_registry.h"
#include "engine/table/files/data_file.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/table/session/data_session.h"

namespace korvax::testing {

// Answers the owner queries from public members that a test sets directly. The session pointer is
// borrowed: nothing here deletes it, and it stays null until the test assigns one.
class FakeTableOwner : public TTableFileOwner {
 public:
  TTableFileSettings FileSettings() const override { return FileSettingsOf(session); }
  std::string TableName() const override { return "Data"; }
  std::string DatabaseName() const override { return "TestDb"; }
  void SetWritten() override { written = true; }
  bool Written() const override { return written; }
  bool HoldsTransactionLock() const override { return transactionLock; }
  bool HasPrimaryIndex() const override { return primaryIndex; }

  TDataSession* session = nullptr;
  bool written = false;
  bool transactionLock = false;
  bool primaryIndex = true;
};

// A cursor whose synchronisation answers from a script.
class FakeCursor : public TTableCursorLink {
 public:
  // The call is counted before the script runs, so onSync already sees the current call in
  // syncCalls. An empty onSync is skipped, since calling an empty std::function throws, and the
  // answer is then false.
  bool SynchronizeTable() override {
    ++syncCalls;
    if (onSync) return onSync();
    return false;
  }
  std::int32_t ReadAheadCount() const override { return readAhead; }

  int syncCalls = 0;
  std::int32_t readAhead = 1;
  std::function<bool()> onSync;
};

// A temporary folder and the process's file registry for one test.
class TableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeFileRegistry();
    // mkdtemp writes the unique suffix over the six X characters, so the template must be a
    // writable array.
    char tmpl[] = "/tmp/korvax_datfile_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  // A file that cannot be opened yields an empty vector, just as an empty file does.
  std::vector<std::uint8_t> ReadRaw(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void WriteRaw(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
};

// The code of the engine error that f raises; 0 when it raises none.
template <class F>
int EngineCodeOf(F&& f) {
  // Only the engine's own error type is caught; another exception passes through to the caller.
  try {
    f();
  } catch (const EKORVAXEngineError& e) {
    return e.ErrorCode();
  }
  return 0;
}

inline TFieldDefinition MakeField(std::uint16_t number, const char* name, std::uint8_t type,
                                  std::uint8_t size = 0, std::uint8_t subType = 0) {
  TFieldDefinition d = ZeroFieldDefinition();
  d.FieldNo = number;
  d.FieldName.Assign(name);
  d.DataType = type;
  d.Size = size;
  d.SubType = subType;
  return d;
}

// Little-endian helpers for golden images.
inline void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  // The buffer must already reach at + 1, since nothing here resizes it. Storing 0x1234 at 4 puts
  // 0x34 in b[4] and 0x12 in b[5].
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutI64(std::vector<std::uint8_t>& b, std::size_t at, std::int64_t v) {
  // The shift works on the unsigned value, so a negative number gives its two's complement bytes:
  // -2 becomes FE followed by seven FF.
  for (int i = 0; i < 8; ++i)
    b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}
inline std::uint32_t GetU32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  // The byte is widened before the shift, because a promoted int could not hold 0x80 or more
  // shifted by 24.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}
inline void PutShort(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s) {
  // The length goes into one byte, so s may hold at most 255 characters, and b needs s.size() + 1
  // bytes from at. Bytes behind the text keep their old values.
  b[at] = static_cast<std::uint8_t>(s.size());
  std::memcpy(b.data() + at + 1, s.data(), s.size());
}

}  // namespace korvax::testing
