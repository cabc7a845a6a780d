#include "export_run.h"

#include <filesystem>
#include <iterator>

#include "platform/codepage.h"
#include "platform/path.h"
#include "target_file.h"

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

// Whether path lies inside folder (both resolved; links followed).
bool IsInside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec || f.empty()) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

char LastChar(const std::string& s) { return s.empty() ? '\0' : s.back(); }

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string ProblemSummary(const TExportReport& report) {
  std::string text;
  for (const TSetOutcome& s : report.sets) {
    if (!s.failed) continue;
    text += "\r\n套表" + s.number + "（" + s.name + "）：" + s.reason;
    // Rows count only where they reached a file that was kept.
    if (!report.target.empty())
      text += s.rowsWritten > 0 ? "，已写入" + std::to_string(s.rowsWritten) + "行" : "，未写入任何数据";
  }
  if (!text.empty()) text = kMsgSetsIncomplete + text;
  auto line = [&](const std::string& more) { text += (text.empty() ? "" : "\r\n") + more; };
  if (!report.writeError.empty()) line(kMsgWriteFailed + report.writeError);
  if (!report.damage.empty()) line(kMsgTemplateDamaged + report.damage);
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
  const std::string target = FollowLinks(Resolve(file));
  // Links that never reach a file (a loop) name nothing the copy could
  // write, as the system's own copy finds.
  if (IsLink(target)) {
    ui.ShowMessage(kMsgCopyFailed);
    return report;
  }
  const std::string templateFile = Resolve(path + "/sbj.dat");
  if (SameFile(target, templateFile)) {
    ui.ShowMessage(std::string(kMsgTargetIsTemplate) + "\r\n" + file);
    return report;
  }
  if (IsInside(target, Resolve(path))) {
    ui.ShowMessage(std::string(kMsgTargetInDataFolder) + "\r\n" + file);
    return report;
  }
  if (MayNotReplace(target)) {
    ui.ShowMessage(std::string(kMsgTargetReadOnly) + "\r\n" + file);
    return report;
  }
  TTargetBuild build;
  if (!build.Begin(templateFile, target)) {
    ui.ShowMessage(kMsgCopyFailed);
    return report;
  }
  const std::string& temp = build.Temp();
  const std::string kept = std::string(kMsgTargetKept) + "\r\n" + file;

  {
    jet::AdoConnection connection;
    connection.SetLoginPrompt(false);
    connection.SetConnectionString(jet::JetConnectionString(temp));
    try {
      connection.Open();
    } catch (const std::exception& e) {
      build.Abandon();
      ui.ShowError(ExceptionText(e) + "\r\n" + kept);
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
    // Damage met on the way (the template's, since the layer writes none)
    // makes the whole file unfit to stand for the target.
    report.damage = connection.Damage();
    try {
      connection.Close();
    } catch (const std::exception& e) {
      report.writeError = ExceptionText(e);
    }
  }
  if (report.writeError.empty() && report.damage.empty()) {
    std::string error;
    if (build.Replace(error))
      report.target = target;
    else
      report.writeError = error;
  }
  if (report.target.empty()) {
    build.Abandon();
    for (TSetOutcome& s : report.sets) s.rowsWritten = 0;  // no row reached a kept file
  }
  // Done only when a new file took the target's place.
  if (!report.target.empty()) ui.ShowMessage(kMsgDone);
  std::string problems = ProblemSummary(report);
  if (report.target.empty()) problems += "\r\n" + kept;
  if (!problems.empty()) ui.ShowError(problems);
  return report;
}

}  // namespace exportapp
