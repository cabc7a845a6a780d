// Sorts 1,000,000 records of 10 fields by two keys through the record sort
// (external, run files in a temporary folder) and the same rows with
// SQLite's CREATE TABLE ... AS SELECT ... ORDER BY, and prints records per
// second of both and their ratio.
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/library/file_registry.h"
#include "engine/table/data_session.h"
#include "engine/table/record_sort.h"
#include "engine/table/table_ops.h"

using namespace korvax;

namespace {

constexpr int kRecords = 1000000;
constexpr int kIntFields = 9;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  InitializeFileRegistry();
  char tmpl[] = "/tmp/korvax_sort_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::mt19937 gen(42);
  std::vector<std::string> keys(kRecords);
  std::vector<std::array<std::int32_t, kIntFields>> ints(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    keys[i] = std::to_string(gen() % 50000);
    for (auto& v : ints[i]) v = static_cast<std::int32_t>(gen() % 1000000);
  }

  double ours = 0;
  {
    TDataSession session(false);
    session.SetPrivateDir(dir);
    TDataDirectory* d = session.OpenDataDirectory("Bench", dir, false);
    TTableOps ops(*d, "S");
    ops.Exclusive = true;
    TNewTableDefinition def;
    def.NoPrimaryIndex = true;
    def.Fields.push_back(ZeroFieldDefinition());
    def.Fields[0].FieldNo = 1;
    def.Fields[0].FieldName.Assign("K");
    def.Fields[0].DataType = ftString;
    def.Fields[0].Size = 8;
    for (int f = 0; f < kIntFields; ++f) {
      TFieldDefinition x = ZeroFieldDefinition();
      x.FieldNo = static_cast<std::uint16_t>(f + 2);
      x.FieldName.Assign("I" + std::to_string(f));
      x.DataType = ftInteger;
      def.Fields.push_back(x);
    }
    ops.CreateTable(def);
    ops.Open();
    TDataTable& t = *ops.Table();
    TDataFile& file = t.DataFile();
    const TFieldDefinition* defs = file.FieldDefs();
    const int size = t.GetRecordSize();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kRecords) * size, 0);
    for (int i = 0; i < kRecords; ++i) {
      std::uint8_t* r = bytes.data() + static_cast<std::size_t>(i) * size;
      TRecordHeader h{kRecordLive, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 1)};
      WriteRecordHeader(r, h);
      r[defs[0].Offset] = 1;
      std::memcpy(r + defs[0].Offset + 1, keys[i].data(), keys[i].size());
      for (int f = 0; f < kIntFields; ++f) {
        r[defs[f + 1].Offset] = 1;
        std::memcpy(r + defs[f + 1].Offset + 1, &ints[i][f], 4);
      }
    }
    file.BeginAccess();
    file.Seek(0, file.RecordSlotOffset(1));
    file.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    file.EndAccess();
    file.SetRecordSlotCount(kRecords, false);
    file.SetLastRecordId(kRecords);
    file.WriteHeader(true);
    t.SetRecordCount(kRecords);
    TSortRequest request;
    request.KeyFields = {defs[0], defs[1]};
    request.KeyFields[1].Descending = 1;
    const auto start = std::chrono::steady_clock::now();
    const TSortReport report = SortRecords(t, request);
    ours = Seconds(start);
    std::printf("record sort: %zu runs, %.3f s\n", report.RunFiles.size(), ours);
    ops.Close();
  }

  double theirs = 0;
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/bench.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    std::string create = "CREATE TABLE s(k TEXT";
    for (int f = 0; f < kIntFields; ++f) create += ", i" + std::to_string(f) + " INTEGER";
    sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO s VALUES(?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < kRecords; ++i) {
      sqlite3_bind_text(ins, 1, keys[i].c_str(), -1, SQLITE_STATIC);
      for (int f = 0; f < kIntFields; ++f) sqlite3_bind_int(ins, f + 2, ints[i][f]);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    sqlite3_exec(db, "CREATE TABLE sorted AS SELECT * FROM s ORDER BY k, i0 DESC", nullptr, nullptr,
                 nullptr);
    theirs = Seconds(start);
    sqlite3_close(db);
  }
  std::filesystem::remove_all(dir);
  std::printf("record sort:                 %12.0f records/s\n", kRecords / ours);
  std::printf("SQLite CREATE TABLE AS ... ORDER BY: %12.0f records/s\n", kRecords / theirs);
  std::printf("ratio (ours / SQLite): %.2f\n", theirs / ours);
  return 0;
}
