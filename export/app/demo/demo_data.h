// The demo DATA folder: the table sets "6", "7", "31" and "83", each a KORVAX
// database folder with a table "Data" written through the engine, and the
// Jet template "sbj.dat" with the target tables.  Used by the demo maker
// program, the export tests and the export benchmark.  The table engine's and
// the dataset components' modules must be started by the caller.
#pragma once

#include <string>
#include <vector>

#include "template_builder.h"

namespace exportapp::demo {

// Columns of a demo "Data" table (UTF-8 names); "内部编号" has no target
// column, the target's "空列" has no source.
extern const std::vector<std::string> kSourceColumns;

struct DemoOptions {
  int rowsPerSet = 2500;
  std::vector<std::string> sets = {"6", "7", "31", "83"};
  bool withTemplate = true;
};

// The demo template: the four target tables (markers, the demo's columns and
// "空列") with one old row each, and the four tables the export drops.
jet::test::TemplateDesc DemoTemplateDesc();

// Writes the set's folder (created when missing) with a table "Data" of rows
// rows: Chinese text, memos (some with 0xFF 0xFE twice, some long), NULLs in
// every column but the flag, negative and fractional numbers, dates.
void MakeTableSet(const std::string& folder, const std::string& setNumber, int rows);

// Writes the whole folder (created when missing).
void MakeDemoDataFolder(const std::string& dataFolder, const DemoOptions& options = {});

}  // namespace exportapp::demo
