// Helpers shared by the Jet tests: fixture paths, scratch files, running the
// independent readers (mdbtools, mdb-reader) without a shell.
#pragma once

#include <string>
#include <vector>

#include "jet/database.h"

namespace jet::test {

// Folder of the real Access files; empty when absent.
std::string FixtureDir();
// A fresh scratch folder for one test (removed and re-created).
std::string ScratchDir(const std::string& name);
void CopyFile(const std::string& from, const std::string& to);
std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs argv[0] (looked up in PATH) with the arguments; no shell involved.
RunResult Run(const std::vector<std::string>& argv);
bool HaveTool(const std::string& name);

// mdb-export of one table as rows of fields (binary as upper-case hex, dates
// as "%Y-%m-%d %H:%M:%S", null as kNullMark); the header row is dropped.
extern const char* const kNullMark;
std::vector<std::vector<std::string>> MdbExport(const std::string& file, const std::string& table,
                                                std::vector<std::string>* header = nullptr);
// mdb-tables -1 -S (all tables, system ones too).
std::vector<std::string> MdbTables(const std::string& file, bool system);
long MdbCount(const std::string& file, const std::string& table);

// Our value in mdb-export's text form.
std::string ExportText(const Column& c, const Value& v);
// True when the two texts are the same value of column c (numbers compared
// numerically, within float precision for Single).
bool SameExportValue(const Column& c, const std::string& ours, const std::string& theirs);

// Compares every table's rows of `file` as read by us and by mdb-export;
// returns the differences (empty when equal).  `tables` empty = all tables.
std::vector<std::string> CompareWithMdbTools(const std::string& file, const std::vector<std::string>& tables = {});

// mdb-reader (Node) dump: {"tables": {name: {"rowCount": n, "columns": [...],
// "rows": [[...]]}}}; empty when node or the package is missing.
bool HaveMdbReader();
std::string MdbReaderDump(const std::string& file, const std::vector<std::string>& tables);
std::vector<std::string> CompareWithMdbReader(const std::string& file, const std::vector<std::string>& tables);

// Every check on a file the tests wrote: our structural checker, mdb-export
// and mdb-count against our reader for every table, mdb-reader for every table
// it can read.  Returns the problems (tools that are missing are skipped).
std::vector<std::string> VerifyEverywhere(const std::string& file);

}  // namespace jet::test
