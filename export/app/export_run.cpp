#include "export_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/codepage.h"
#include "platform/path.h"

namespace exportapp {

namespace fs = std::filesystem;

const std::vector<std::string> kClearingCommands = {
    "Delete From Data6   ",    "Delete From Data7   ",      "Delete From Data31  ",      "Delete From Data83  ",
    "drop table webpumpout  ", "drop table 大数表_离休  ", "drop table 大数表_退休  ", "drop table 封面信息  ",
};

namespace {

// An OS path with its folders and name matched on disk without regard to
// case (as the legacy file system does); the path itself when it cannot be
// matched.
std::string Resolve(const std::string& path) {
  std::string resolved;
  if (platform::ResolveOsPath(platform::OsPathToEngineName(path), resolved)) return resolved;
  return path;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  const fs::path ca = fs::weakly_canonical(a, ec);
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

char LastChar(const std::string& s) { return s.empty() ? '\0' : s.back(); }

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool CopyTemplateOver(const std::string& templateFile, const std::string& target) {
  const fs::path to(target);
  const fs::path temp = to.parent_path() / ("." + to.filename().string() + "." + CDataOperate::NewGuidString() + ".tmp");
  const int in = ::open(templateFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), to.c_str()) != 0) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove(temp, ec);
  }
  return ok;
}

std::string ProblemSummary(const TExportReport& report) {
  std::string text;
  for (const TSetOutcome& s : report.sets) {
    if (!s.failed) continue;
    text += "\r\n套表" + s.number + "（" + s.name + "）：" + s.reason;
    text += s.rowsWritten > 0 ? "，已写入" + std::to_string(s.rowsWritten) + "行" : "，未写入任何数据";
  }
  if (!text.empty()) text = kMsgSetsIncomplete + text;
  if (!report.writeError.empty()) {
    if (!text.empty()) text += "\r\n";
    text += kMsgWriteFailed + report.writeError;
  }
  return text;
}

TExportReport RunExport(const std::string& dataPath, TExportUi& ui) {
  TExportReport report;
  std::string path = dataPath;
  if (!IsFolder(path)) {
    ui.ShowMessage(std::string(kMsgFolderMissing) + "\r\n" + path);
    return report;
  }
  if (LastChar(path) == '\\' || LastChar(path) == '/') path.pop_back();
  const std::size_t slash = path.find_last_of("\\/");
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (UpperAscii(last) != "DATA") {
    ui.ShowMessage(kMsgNotDataFolder);
    return report;
  }

  std::string file;
  if (!ui.ChooseTargetFile(file) || file.empty()) return report;
  const std::string target = Resolve(file);
  const std::string templateFile = Resolve(path + "/sbj.dat");
  if (SameFile(target, templateFile)) {
    ui.ShowMessage(std::string(kMsgTargetIsTemplate) + "\r\n" + file);
    return report;
  }
  if (!CopyTemplateOver(templateFile, target)) {
    ui.ShowMessage(kMsgCopyFailed);
    return report;
  }
  report.target = target;

  jet::AdoConnection connection;
  connection.SetLoginPrompt(false);
  connection.SetConnectionString(jet::JetConnectionString(target));
  try {
    connection.Open();
  } catch (const std::exception& e) {
    ui.ShowError(ExceptionText(e));
    return report;
  }
  report.connected = true;

  ui.SetProgress(0);
  for (const std::string& command : kClearingCommands) CDataOperate::ExecSQL(connection, command, ui);
  ui.StepProgress();
  for (const TTableSet& set : kTableSets) {
    report.sets.push_back(CopyTableSet(connection, path, set.number, ui));
    ui.StepProgress();
  }
  try {
    connection.Close();
  } catch (const std::exception& e) {
    report.writeError = ExceptionText(e);
  }
  ui.ShowMessage(kMsgDone);
  const std::string problems = ProblemSummary(report);
  if (!problems.empty()) ui.ShowError(problems);
  return report;
}

}  // namespace exportapp
