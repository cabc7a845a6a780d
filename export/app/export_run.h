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
inline constexpr const char* kMsgTargetInDataFolder = "不能把DATA文件夹中的文件选作目标文件：";  // + "\r\n" + the file
inline constexpr const char* kMsgTargetReadOnly = "目标文件是只读文件，不能替换：";  // + "\r\n" + the file
// After a failure once the build has begun: + "\r\n" + the file.
inline constexpr const char* kMsgTargetKept = "数据文件未生成，原有目标文件保持不变：";
inline constexpr const char* kMsgSetsIncomplete = "以下套表未能完整导出：";
inline constexpr const char* kMsgWriteFailed = "数据文件写入失败：";

// The eight clearing commands, in order, with their trailing blanks.
extern const std::vector<std::string> kClearingCommands;

struct TExportReport {
  bool connected = false;  // the run reached the target connection
  std::string target;      // the file written; empty when none was put in place
  std::vector<TSetOutcome> sets;
  std::string writeError;  // writing, syncing or renaming the new file failed
};

// One run for the DATA folder path the operator gave.  Every message goes
// through ui; the report tells the caller what happened.  The file is built
// beside the chosen target under a temporary name (template copy, clearing,
// every set), synced, and renamed over the target only when all of it was
// written; on a failure the temporary file is removed and the previous
// target stays as it was.  A target inside the DATA folder, or an existing
// read-only one, is refused before anything is written.
TExportReport RunExport(const std::string& dataPath, TExportUi& ui);

// The text shown after "完成" when a set failed or the file could not be
// written; empty when there is nothing to report.
std::string ProblemSummary(const TExportReport& report);

// Copies template to a new temporary file beside target and syncs it; the
// temporary file's path goes to temp.  False, with nothing of the copy left,
// on failure.  target itself is not touched.
bool CopyTemplateBeside(const std::string& templateFile, const std::string& target, std::string& temp);

// Syncs temp and renames it over target, then syncs their folder.  False
// with the reason in error (temp is left for the caller to remove).
bool ReplaceTarget(const std::string& temp, const std::string& target, std::string& error);

}  // namespace exportapp
