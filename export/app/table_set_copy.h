// The copy of one legacy table set ("Data" of the set's KORVAX folder) into
// its target table of the export file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "data_operate.h"

namespace exportapp {

struct TTableSet {
  const char* number;  // "6", "7", "31", "83"
  const char* name;    // the set's name, written into "套表名称"
};

// The four sets in export order.
extern const std::array<TTableSet, 4> kTableSets;
// The set of that number; null when there is none.
const TTableSet* FindTableSet(const std::string& number);

// How one set went.
struct TSetOutcome {
  std::string number;
  std::string name;
  bool folderFound = false;  // false: the set's folder is missing (skipped silently)
  bool failed = false;       // the copy stopped on an error (rows posted before it stay)
  std::string reason;        // the error's message (UTF-8)
  std::int64_t rowsWritten = 0;
};

// Copies the rows of the set's table "Data" in dataFolder (an OS path, UTF-8,
// without a trailing separator) into "Data<number>" of connection: per row the
// three marker columns and every source column whose name the target has,
// the first 0xFF 0xFE of a memo replaced by "##".  Errors end the set; they
// are returned, not raised (a target that cannot be opened also shows its
// error through ui).
TSetOutcome CopyTableSet(jet::AdoConnection& connection, const std::string& dataFolder, const std::string& setNumber,
                         TExportUi& ui);

// Whether the OS path (UTF-8, "\\" or "/" as separators, names matched
// without regard to case) names an existing folder.
bool IsFolder(const std::string& osPath);

// The text of a memo or blob value as the target gets it: the first 0xFF 0xFE
// pair replaced by "##", then read in the process code page.
std::string MemoTextForTarget(std::string bytes);

}  // namespace exportapp
