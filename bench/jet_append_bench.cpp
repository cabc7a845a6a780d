// Appends rows of 20 columns to a fresh Jet 4.0 database, once through
// jet::Database and once through the ADO-like query the export uses
// (Append, FieldByName(..).SetValue, Post), and times a plain buffered write
// of the same file bytes (stdio, flushed and synced, as the database layer
// syncs at its flush; also without the sync) in the same run.  Two kinds of
// rows, each measured in a process of its own so that its first round runs
// in a fresh process: "short" (20 short columns, no memo) and "memo" (one
// column a memo, every seventh of 3,000 characters).  The sides alternate
// round by round; prints the first round and the median of the rounds, and
// the ratios to the synced plain write, the processor time of the query
// side (first round and median: steadier than the elapsed time on a busy
// machine), and the page faults it took in its first and last rounds (what
// a fresh process pays for memory it has not touched before).  Both Jet sides must read back the same rows,
// or the benchmark fails.
//
//   jet_append_bench [rows] [scratch folder] [short|memo|both] [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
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

// Processor time (user and system) of this process so far.
double ProcessorSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Minor page faults of this process so far.
long MinorFaults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

constexpr int kColumns = 20;
constexpr int kPoolRows = 1009;  // distinct source rows, cycled

std::string ColumnName(int c) { return "列" + std::to_string(c); }

jet::test::TemplateDesc Template(bool memo) {
  using namespace jet;
  test::TemplateDesc desc;
  test::TableDesc t;
  t.name = "Data6";
  for (int c = 0; c < kColumns; ++c) {
    test::ColumnDesc col;
    col.name = ColumnName(c);
    col.type = c == 0   ? kTypeLong
               : c == 1 ? (memo ? kTypeMemo : kTypeText)
               : c % 4 == 0 ? kTypeDouble
               : c % 4 == 1 ? kTypeDate
                            : kTypeText;
    col.text_chars = 30;
    col.autonumber = c == 0;
    t.columns.push_back(col);
  }
  t.indexes = {{"PrimaryKey", {ColumnName(0)}, true, true, false}};
  desc.tables.push_back(t);
  return desc;
}

// Source values as the export hands them over: variants, the memo as text.
std::vector<std::vector<Variant>> SourceRows(bool memo) {
  std::vector<std::vector<Variant>> rows(kPoolRows, std::vector<Variant>(kColumns));
  for (int i = 0; i < kPoolRows; ++i) {
    auto& row = rows[size_t(i)];
    row[0] = Variant::Null();
    row[1] = memo ? Variant::FromString(std::string(size_t(i % 7 == 0 ? 3000 : 40), char('a' + i % 26)))
                  : Variant::FromString("n" + std::to_string(i));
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rows as read back, for comparing the two Jet sides.
std::vector<std::vector<jet::Value>> Rows(const std::string& path) {
  jet::Database db(path, false);
  return db.ReadRows("Data6");
}

bool SameRows(const std::vector<std::vector<jet::Value>>& a, const std::vector<std::vector<jet::Value>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t r = 0; r < a.size(); ++r) {
    if (a[r].size() != b[r].size()) return false;
    for (size_t c = 1; c < a[r].size(); ++c)  // column 0: the autonumber
      if (!(a[r][c] == b[r][c])) return false;
  }
  return true;
}

// One kind of rows, measured in this process; 0 on success.
int RunKind(bool memo, int rows, const std::string& dir, int rounds) {
  const std::string kind = memo ? "memo" : "short";
  const std::string path = dir + "/jet_append_bench_" + kind + ".mdb";
  const std::string path2 = dir + "/jet_append_bench_" + kind + "_db.mdb";
  const std::string plain = dir + "/jet_append_bench_" + kind + ".bin";
  try {
    auto source = SourceRows(memo);
    std::vector<double> db_s, query_s, close_s, plain_s, unsynced_s, query_cpu_s;
    std::vector<long> query_faults;
    std::vector<char> bytes;
    for (int round = 0; round < rounds; ++round) {
      // The query side first in even rounds (the first round is the fresh
      // process's first run of it), the other sides first in odd ones.
      const auto query = [&] {
        jet::test::BuildTemplate(path, Template(memo));
        double closing = 0;
        const long faults = MinorFaults();
        const double cpu = ProcessorSeconds();
        query_s.push_back(AppendThroughQuery(path, rows, source, closing));
        query_cpu_s.push_back(ProcessorSeconds() - cpu);
        close_s.push_back(closing);
        query_faults.push_back(MinorFaults() - faults);
        bytes = ReadAll(path);
      };
      const auto database = [&] {
        jet::test::BuildTemplate(path2, Template(memo));
        db_s.push_back(AppendThroughDatabase(path2, rows, source));
      };
      // The bytes of the query side's file (the same in every round).
      const auto plainWrite = [&] {
        unsynced_s.push_back(PlainWrite(plain, bytes, false));
        std::filesystem::remove(plain);
        plain_s.push_back(PlainWrite(plain, bytes, true));
        if (std::filesystem::file_size(plain) != bytes.size()) throw std::runtime_error("plain write short");
        std::filesystem::remove(plain);
      };
      if (round % 2 == 0) {
        query();
        database();
        plainWrite();
      } else {
        plainWrite();
        database();
        query();
      }
      const auto a = Rows(path), b = Rows(path2);
      if (a.size() != size_t(rows) || !SameRows(a, b)) {
        std::fprintf(stderr, "jet_append_bench (%s): the two Jet sides read back different rows\n", kind.c_str());
        return 1;
      }
    }
    std::printf("%s rows: %d of %d columns, file: %.1f MB, %d alternating rounds; both Jet sides read back equal\n",
                kind.c_str(), rows, kColumns, double(bytes.size()) / 1e6, rounds);
    std::printf("  plain buffered write of the same bytes: median %.3f s synced (%.3f s without the sync)\n",
                Median(plain_s), Median(unsynced_s));
    std::printf("  jet::Database append: first %.3f s, median %.3f s, %.2f x the plain write\n", db_s[0],
                Median(db_s), Median(db_s) / Median(plain_s));
    std::printf("  ADO-like query append: first %.3f s (%.3f s of it closing), median %.3f s (%.3f s closing), "
                "%.0f rows/s\n",
                query_s[0], close_s[0], Median(query_s), Median(close_s), rows / Median(query_s));
    std::printf("  processor time of the query append: first round %.3f s, median %.3f s\n", query_cpu_s[0],
                Median(query_cpu_s));
    std::printf("  page faults of the query append: first round %ld, last round %ld\n", query_faults[0],
                query_faults.back());
    std::printf("  ratio of the query append to the synced plain write: first round %.2f, median %.2f "
                "(median %.2f against the write without the sync)\n",
                query_s[0] / Median(plain_s), Median(query_s) / Median(plain_s),
                Median(query_s) / Median(unsynced_s));
    std::filesystem::remove(path);
    std::filesystem::remove(path2);
    std::filesystem::remove(plain);
  } catch (const jet::Error& e) {
    std::fprintf(stderr, "jet_append_bench: %s\n", e.what());
    return 1;
  } catch (const classlib::Exception& e) {
    std::fprintf(stderr, "jet_append_bench: %s\n", e.Message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jet_append_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  const std::string which = argc > 3 ? argv[3] : "both";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  if (rows <= 0 || (which != "short" && which != "memo" && which != "both")) {
    std::fprintf(stderr, "usage: jet_append_bench [rows] [scratch folder] [short|memo|both] [rounds]\n");
    return 2;
  }
  std::error_code made;
  std::filesystem::create_directories(dir, made);  // a folder given is made when it is not there yet
  std::fflush(stdout);
  int failed = 0;
  for (const bool memo : {false, true}) {
    if (which != "both" && (which == "memo") != memo) continue;
    // Each kind in a child of its own: nothing of the Jet layer has run in
    // this process, so the child's first round is a fresh process's.
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      const int rc = RunKind(memo, rows, dir, rounds);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}
