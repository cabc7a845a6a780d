// Appends 100,000 rows of 20 columns (one of them a memo) to a fresh Jet 4.0
// database and prints rows per second beside the time plain buffered writes
// need for a file of the same size.
//
//   jet_append_bench [rows] [scratch folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "jet/database.h"
#include "jet/jet_error.h"
#include "template_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace jet;
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::string dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  std::string path = dir + "/jet_append_bench.mdb";
  std::string plain = dir + "/jet_append_bench.bin";

  test::TemplateDesc desc;
  test::TableDesc t;
  t.name = "Data6";
  for (int c = 0; c < 20; ++c) {
    test::ColumnDesc col;
    col.name = "列" + std::to_string(c);
    col.type = c == 0 ? kTypeLong : c == 1 ? kTypeMemo : c % 4 == 0 ? kTypeDouble : c % 4 == 1 ? kTypeDate : kTypeText;
    col.text_chars = 30;
    col.autonumber = c == 0;
    t.columns.push_back(col);
  }
  t.indexes = {{"PrimaryKey", {"列0"}, true, true, false}};
  desc.tables.push_back(t);
  try {
    test::BuildTemplate(path, desc);
    auto start = Clock::now();
    {
      Database db(path, true);
      std::vector<Value> row(20);
      for (int i = 0; i < rows; ++i) {
        row[0] = Value::Null();
        row[1] = Value::Text(std::string(size_t(i % 7 == 0 ? 3000 : 40), char('a' + i % 26)));
        for (int c = 2; c < 20; ++c) {
          if (c % 4 == 0)
            row[size_t(c)] = Value::Double(i * 0.5 + c);
          else if (c % 4 == 1)
            row[size_t(c)] = Value::Date(40000 + i / 100.0);
          else
            row[size_t(c)] = Value::Text("单位" + std::to_string(i) + "-" + std::to_string(c));
        }
        db.Append("Data6", row);
      }
      db.Flush();
    }
    double jet_s = Seconds(start);
    auto size = std::filesystem::file_size(path);

    start = Clock::now();
    {
      std::FILE* f = std::fopen(plain.c_str(), "wb");
      if (!f) return 1;
      std::vector<char> block(4096, 'x');
      for (uintmax_t done = 0; done < size; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
      std::fflush(f);
      std::fclose(f);
    }
    double plain_s = Seconds(start);
    std::printf("rows: %d, file: %.1f MB\n", rows, double(size) / 1e6);
    std::printf("jet append: %.3f s, %.0f rows/s\n", jet_s, rows / jet_s);
    std::printf("buffered write of the same size: %.3f s\n", plain_s);
    std::filesystem::remove(path);
    std::filesystem::remove(plain);
  } catch (const Error& e) {
    std::fprintf(stderr, "jet_append_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
