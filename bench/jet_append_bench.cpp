// Appends rows of 20 columns (one of them a memo) to a fresh Jet 4.0
// database, once through jet::Database and once through the ADO-like query
// the export uses (Append, FieldByName(..).SetValue, Post), and times a plain
// buffered write of the same file bytes (stdio, flushed and synced, as the
// database layer syncs at its flush; also without the sync) in the same run.
// Prints the times and the ratios.
//
//   jet_append_bench [rows] [scratch folder]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/variant.h"
#include "jet/ado_connection.h"
#include "jet/ado_query.h"
#include "jet/database.h"
#include "jet/jet_error.h"
#include "template_builder.h"

namespace {

using Clock = std::chrono::steady_clock;
using classlib::Variant;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

constexpr int kColumns = 20;
constexpr int kPoolRows = 1009;  // distinct source rows, cycled
constexpr int kRounds = 3;

std::string ColumnName(int c) { return "列" + std::to_string(c); }

jet::test::TemplateDesc Template() {
  using namespace jet;
  test::TemplateDesc desc;
  test::TableDesc t;
  t.name = "Data6";
  for (int c = 0; c < kColumns; ++c) {
    test::ColumnDesc col;
    col.name = ColumnName(c);
    col.type = c == 0 ? kTypeLong : c == 1 ? kTypeMemo : c % 4 == 0 ? kTypeDouble : c % 4 == 1 ? kTypeDate : kTypeText;
    col.text_chars = 30;
    col.autonumber = c == 0;
    t.columns.push_back(col);
  }
  t.indexes = {{"PrimaryKey", {ColumnName(0)}, true, true, false}};
  desc.tables.push_back(t);
  return desc;
}

// Source values as the export hands them over: variants, the memo as text.
std::vector<std::vector<Variant>> SourceRows() {
  std::vector<std::vector<Variant>> rows(kPoolRows, std::vector<Variant>(kColumns));
  for (int i = 0; i < kPoolRows; ++i) {
    auto& row = rows[size_t(i)];
    row[0] = Variant::Null();
    row[1] = Variant::FromString(std::string(size_t(i % 7 == 0 ? 3000 : 40), char('a' + i % 26)));
    for (int c = 2; c < kColumns; ++c) {
      if (c % 4 == 0)
        row[size_t(c)] = Variant::FromDouble(i * 0.5 + c);
      else if (c % 4 == 1)
        row[size_t(c)] = Variant::FromDate(40000 + i / 100.0);
      else
        row[size_t(c)] = Variant::FromString("单位" + std::to_string(i) + "-" + std::to_string(c));
    }
  }
  return rows;
}

jet::Value ToValue(const Variant& v) {
  switch (v.kind()) {
    case Variant::Kind::kDouble: return jet::Value::Double(v.AsDouble());
    case Variant::Kind::kDate: return jet::Value::Date(v.AsDate());
    case Variant::Kind::kString: return jet::Value::Text(v.AsString());
    default: return jet::Value::Null();
  }
}

double AppendThroughDatabase(const std::string& path, int rows, const std::vector<std::vector<Variant>>& source) {
  std::vector<std::vector<jet::Value>> values;
  for (const auto& r : source) {
    values.emplace_back();
    for (const Variant& v : r) values.back().push_back(ToValue(v));
  }
  auto start = Clock::now();
  jet::Database db(path, true);
  for (int i = 0; i < rows; ++i) db.Append("Data6", values[size_t(i % kPoolRows)]);
  db.Flush();
  return Seconds(start);
}

// Returns the whole time; `close_s` gets the part spent closing (the index
// rebuild, the write back and the sync).
double AppendThroughQuery(const std::string& path, int rows, const std::vector<std::vector<Variant>>& source,
                          double& close_s) {
  std::vector<std::string> names;
  for (int c = 0; c < kColumns; ++c) names.push_back(ColumnName(c));
  auto start = Clock::now();
  jet::AdoConnection conn;
  conn.SetConnectionString(jet::JetConnectionString(path));
  conn.Open();
  jet::AdoQuery target(conn);
  target.SetSQL("Select * From Data6 Where 1=0");
  target.Open();
  for (int i = 0; i < rows; ++i) {
    const auto& row = source[size_t(i % kPoolRows)];
    target.Append();
    for (int c = 1; c < kColumns; ++c) target.FieldByName(names[size_t(c)]).SetValue(row[size_t(c)]);
    target.Post();
  }
  auto closing = Clock::now();
  target.Close();
  conn.Close();
  close_s = Seconds(closing);
  return Seconds(start);
}

// Writes `bytes` through stdio in page-sized calls, then flushes and, with
// `sync`, syncs.
double PlainWrite(const std::string& path, const std::vector<char>& bytes, bool sync) {
  auto start = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return -1;
  for (size_t done = 0; done < bytes.size(); done += 4096)
    std::fwrite(bytes.data() + done, 1, std::min<size_t>(4096, bytes.size() - done), f);
  std::fflush(f);
  if (sync) ::fsync(::fileno(f));
  std::fclose(f);
  return Seconds(start);
}

std::vector<char> ReadAll(const std::string& path) {
  std::vector<char> out(std::filesystem::file_size(path));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  size_t got = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  out.resize(got);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::string path = dir + "/jet_append_bench.mdb";
  std::string plain = dir + "/jet_append_bench.bin";
  try {
    auto source = SourceRows();
    // The machine is shared: each measurement runs kRounds times and the
    // best time counts.
    double db_s = 1e9, query_s = 1e9, close_s = 0, plain_s = 1e9, unsynced_s = 1e9;
    std::vector<char> bytes;
    for (int round = 0; round < kRounds; ++round) {
      jet::test::BuildTemplate(path, Template());
      db_s = std::min(db_s, AppendThroughDatabase(path, rows, source));
      jet::test::BuildTemplate(path, Template());
      double closing = 0, q = AppendThroughQuery(path, rows, source, closing);
      if (q < query_s) query_s = q, close_s = closing;
      bytes = ReadAll(path);
      unsynced_s = std::min(unsynced_s, PlainWrite(plain, bytes, false));
      std::filesystem::remove(plain);
      plain_s = std::min(plain_s, PlainWrite(plain, bytes, true));
      std::filesystem::remove(plain);
    }
    std::printf("rows: %d of %d columns, file: %.1f MB\n", rows, kColumns, double(bytes.size()) / 1e6);
    std::printf("plain buffered write of the same bytes: %.3f s synced (%.3f s without the sync)\n", plain_s,
                unsynced_s);
    std::printf("jet::Database append: %.3f s, %.0f rows/s, %.2f x the plain write\n", db_s, rows / db_s,
                db_s / plain_s);
    std::printf("ADO-like query append: %.3f s (%.3f s of it closing), %.0f rows/s, %.2f x the plain write\n",
                query_s, close_s, rows / query_s, query_s / plain_s);
    std::printf("ratio of the query append to the plain write: %.2f (%.2f against the write without the sync)\n",
                query_s / plain_s, query_s / unsynced_s);
    std::filesystem::remove(path);
    std::filesystem::remove(plain);
  } catch (const jet::Error& e) {
    std::fprintf(stderr, "jet_append_bench: %s\n", e.what());
    return 1;
  } catch (const classlib::Exception& e) {
    std::fprintf(stderr, "jet_append_bench: %s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}
