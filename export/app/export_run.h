// The export behind the window's create button: checks the DATA folder,
// asks for the target file, copies the template over it, clears the target
// through the ADO-like connection and copies the four table sets.
#pragma once

#include <string>
#include <vector>

#include "data_operate.h"
#include "table_set_copy.h"

namespace exportapp {

// The texts the run shows (UTF-8).
inline constexpr const char* kMsgFolderMissing = "文件夹不存在：";  // + "\r\n" + the path
inline constexpr const char* kMsgNotDataFolder = "2015版软件的DATA文件夹";
inline constexpr const char* kMsgCopyFailed = "生成数据包失败";
inline constexpr const char* kMsgDone = "完成";
inline constexpr const char* kMsgTargetIsTemplate = "不能把模板文件本身选作目标文件：";  // + "\r\n" + the file
inline constexpr const char* kMsgSetsIncomplete = "以下套表未能完整导出：";
inline constexpr const char* kMsgWriteFailed = "数据文件写入失败：";

// The eight clearing commands, in order, with their trailing blanks.
extern const std::vector<std::string> kClearingCommands;

struct TExportReport {
  bool connected = false;  // the run reached the target connection
  std::string target;      // the file written
  std::vector<TSetOutcome> sets;
  std::string writeError;  // the final write of the connection failed
};

// One run for the DATA folder path the operator gave.  Every message goes
// through ui; the report tells the caller what happened.
TExportReport RunExport(const std::string& dataPath, TExportUi& ui);

// The text shown after "完成" when a set failed or the file could not be
// written; empty when there is nothing to report.
std::string ProblemSummary(const TExportReport& report);

// Copies template to a temporary file beside target and renames it over
// target once the copy is complete and on disk.  False, with nothing of the
// copy left and target untouched, on failure.
bool CopyTemplateOver(const std::string& templateFile, const std::string& target);

}  // namespace exportapp
