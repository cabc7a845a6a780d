// The whole export of four table sets with memos (250,000 rows each unless
// given) beside its I/O bound measured in the same run: a plain buffered
// read of every input file plus a write of as many bytes as the export file
// has, synced once at the end as the export syncs its file.  The two sides
// alternate round by round; every export must complete with every row.
// Prints the median of both times and their ratio, and beside them the
// processor time (user and system) of both sides, which a loaded machine
// moves far less than the elapsed times, and the first export of the process
// apart (the one that pages its output image in fresh).
//
//   export_bench [rows per set] [scratch folder] [rounds (default 3)]
//
// With EXPORT_BENCH_KEEP=<file> the last export's file is copied there.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "components/components_module.h"
#include "demo_data.h"
#include "engine/table/operations/engine_start.h"
#include "export_run.h"

namespace fs = std::filesystem;

namespace {

// Answers the save dialog with a fixed file and reports nothing.
class QuietUi : public exportapp::TExportUi {
 public:
  explicit QuietUi(std::string file) : file_(std::move(file)) {}
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowError(const std::string& text) override { messages.push_back(text); }
  bool ChooseTargetFile(std::string& file) override {
    file = file_;
    return true;
  }
  void SetProgress(int) override {}
  void StepProgress() override {}
  std::vector<std::string> messages;

 private:
  std::string file_;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Processor time of this process so far (user and system), in seconds.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Processor time of the last export and of the last bound.
double g_exportCpu = 0, g_boundCpu = 0;

// Reads every file under the folders and writes outBytes to a scratch file.
double IoBound(const std::vector<fs::path>& inputs, std::uintmax_t outBytes, const fs::path& scratch,
               std::uintmax_t& readBytes) {
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 20);
  readBytes = 0;
  for (const fs::path& in : inputs) {
    std::FILE* f = std::fopen(in.c_str(), "rb");
    if (f == nullptr) continue;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) readBytes += n;
    std::fclose(f);
  }
  std::FILE* out = std::fopen(scratch.c_str(), "wb");
  if (out == nullptr) return -1;
  for (std::uintmax_t left = outBytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, buffer.size()));
    std::fwrite(buffer.data(), 1, n, out);
    left -= n;
  }
  std::fflush(out);
  ::fsync(::fileno(out));
  std::fclose(out);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  g_boundCpu = CpuSeconds() - cpuStart;
  fs::remove(scratch);
  return seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One export of the folder into target; its time, or a negative value when
// it did not complete with every row.
double ExportOnce(const fs::path& data, const fs::path& target, int rows) {
  fs::remove(target);
  QuietUi ui(target.string());
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const exportapp::TExportReport report = exportapp::RunExport(data.string(), ui);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  g_exportCpu = CpuSeconds() - cpuStart;
  std::int64_t written = 0;
  for (const auto& s : report.sets) written += s.rowsWritten;
  if (ui.messages != std::vector<std::string>{exportapp::kMsgDone} || written != 4LL * rows) {
    std::fprintf(stderr, "export_bench: the export did not complete (%lld rows)\n", static_cast<long long>(written));
    for (const auto& m : ui.messages) std::fprintf(stderr, "  %s\n", m.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 250000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const fs::path dir = korvax::bench::OwnFolder(argc > 2 ? argv[2] : nullptr, "export_bench");
  korvax::InitializeTableEngine();
  korvax::components::InitializeDatasetComponents();

  const fs::path data = dir / "DATA";
  std::printf("writing 4 sets of %d rows ...\n", rows);
  exportapp::demo::DemoOptions options;
  options.rowsPerSet = rows;
  exportapp::demo::MakeDemoDataFolder(data.string(), options);

  const fs::path target = dir / "bench.pwqdata";
  std::vector<fs::path> inputs{data / "sbj.dat"};
  for (const char* set : {"6", "7", "31", "83"})
    for (const auto& e : fs::directory_iterator(data / set)) inputs.push_back(e.path());
  // The first export gives the output size the bound writes.
  std::vector<double> exports, bounds, exportCpu, boundCpu;
  const double first = ExportOnce(data, target, rows);
  if (first < 0) return 1;
  exports.push_back(first);
  exportCpu.push_back(g_exportCpu);
  const std::uintmax_t outBytes = fs::file_size(target);
  std::uintmax_t readBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    // Round 0's export ran above; odd rounds take the bound first.
    if (round > 0 && round % 2 == 0) {
      const double e = ExportOnce(data, target, rows);
      if (e < 0) return 1;
      exports.push_back(e);
      exportCpu.push_back(g_exportCpu);
    }
    const double b = IoBound(inputs, outBytes, dir / "io_bound.out", readBytes);
    if (b < 0) return 1;
    bounds.push_back(b);
    boundCpu.push_back(g_boundCpu);
    if (round % 2 == 1) {
      const double e = ExportOnce(data, target, rows);
      if (e < 0) return 1;
      exports.push_back(e);
      exportCpu.push_back(g_exportCpu);
    }
  }
  const double exportTime = Median(exports), bound = Median(bounds);
  std::printf("export of %lld rows: median %.3f s of %d rounds (input %.1f MB, output %.1f MB)\n",
              4LL * rows, exportTime, rounds, readBytes / 1e6, outBytes / 1e6);
  std::printf("I/O bound (buffered read of the input, write and sync of the output size): median %.3f s\n", bound);
  std::printf("ratio export / I/O bound: %.1f\n", bound > 0 ? exportTime / bound : 0.0);
  std::printf("first export (fresh process, its output image paged in anew): %.3f s, processor %.3f s\n",
              exports.front(), exportCpu.front());
  const double cpuExport = Median(exportCpu), cpuBound = Median(boundCpu);
  std::printf("processor time: export median %.3f s, I/O bound median %.3f s, ratio %.1f\n", cpuExport, cpuBound,
              cpuBound > 0 ? cpuExport / cpuBound : 0.0);

  // The last export's file is kept where EXPORT_BENCH_KEEP names, to compare
  // the output of two builds.
  if (const char* keep = std::getenv("EXPORT_BENCH_KEEP"); keep != nullptr && *keep != '\0')
    fs::copy_file(target, keep, fs::copy_options::overwrite_existing);
  korvax::components::FinalizeDatasetComponents();
  korvax::FinalizeTableEngine();
  fs::remove_all(dir);
  return 0;
}
