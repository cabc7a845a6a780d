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
inline constexpr const char* kMsgTemplateDamaged = "模板文件已损坏：";

// The eight clearing commands, in order, with their trailing blanks.
extern const std::vector<std::string> kClearingCommands;

struct TExportReport {
  bool connected = false;  // the run reached the target connection
  std::string target;      // the file written; empty when none was put in place
  std::vector<TSetOutcome> sets;
  std::string writeError;  // writing, syncing or renaming the new file failed
  std::string damage;      // the Jet layer found the new file (the template's copy) damaged
};

// One run for the DATA folder path the operator gave.  Every message goes
// through ui; the report tells the caller what happened.  A symbolic link
// chosen as the target stands for the file it names.  The file is built
// beside the target under a temporary name (template copy, clearing, every
// set), synced, and renamed over the target only when all of it was written
// and the Jet layer found nothing of it damaged; it keeps the previous
// target's permission bits (and owner and group where the user may).  On a
// failure the temporary file is removed and the previous target stays as it
// was; a run that puts no new file in place ends without "完成", and its
// report counts no rows as written.  A target inside the DATA
// folder, or an existing one the user may not replace (read-only, or not
// writable by the user), is refused before anything is written.
TExportReport RunExport(const std::string& dataPath, TExportUi& ui);

// The text shown at the end when a set failed, the file could not be
// written or was found damaged; empty when there is nothing to report.  A
// set's rows written are told only when the file was kept.
std::string ProblemSummary(const TExportReport& report);

}  // namespace exportapp
