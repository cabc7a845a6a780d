#include "export_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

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

// An existing file that nobody may write: the read-only attribute of the
// legacy file system.  The permission bits are asked, not access(), which
// answers yes to root for any file.
bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

char LastChar(const std::string& s) { return s.empty() ? '\0' : s.back(); }

std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

bool CopyTemplateBeside(const std::string& templateFile, const std::string& target, std::string& temp) {
  const fs::path to(target);
  const fs::path tempPath =
      to.parent_path() / ("." + to.filename().string() + "." + CDataOperate::NewGuidString() + ".tmp");
  const int in = ::open(templateFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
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
  if (!ok) {
    std::error_code ec;
    fs::remove(tempPath, ec);
    return false;
  }
  temp = tempPath.string();
  return true;
}

bool ReplaceTarget(const std::string& temp, const std::string& target, std::string& error) {
  auto fail = [&](const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return false;
  };
  const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open");
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return fail("fsync");
  if (std::rename(temp.c_str(), target.c_str()) != 0) return fail("rename");
  // The rename itself reaches the disk with the folder.
  const std::string folder = fs::path(target).parent_path().string();
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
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
  if (IsInside(target, Resolve(path))) {
    ui.ShowMessage(std::string(kMsgTargetInDataFolder) + "\r\n" + file);
    return report;
  }
  if (IsReadOnlyFile(target)) {
    ui.ShowMessage(std::string(kMsgTargetReadOnly) + "\r\n" + file);
    return report;
  }
  std::string temp;
  if (!CopyTemplateBeside(templateFile, target, temp)) {
    ui.ShowMessage(kMsgCopyFailed);
    return report;
  }
  const std::string kept = std::string(kMsgTargetKept) + "\r\n" + file;
  auto removeTemp = [&] {
    std::error_code ec;
    fs::remove(temp, ec);
  };

  {
    jet::AdoConnection connection;
    connection.SetLoginPrompt(false);
    connection.SetConnectionString(jet::JetConnectionString(temp));
    try {
      connection.Open();
    } catch (const std::exception& e) {
      removeTemp();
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
    try {
      connection.Close();
    } catch (const std::exception& e) {
      report.writeError = ExceptionText(e);
    }
  }
  if (report.writeError.empty()) {
    std::string error;
    if (ReplaceTarget(temp, target, error))
      report.target = target;
    else
      report.writeError = error;
  }
  if (!report.writeError.empty()) removeTemp();
  ui.ShowMessage(kMsgDone);
  std::string problems = ProblemSummary(report);
  if (!report.writeError.empty()) problems += "\r\n" + kept;
  if (!problems.empty()) ui.ShowError(problems);
  return report;
}

}  // namespace exportapp
