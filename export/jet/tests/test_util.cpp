/*
 * Runs databases through independent readers and reports where they disagree with jet::Database.
 * Each comparison starts a command-line reader, splits its captured output into rows and fields,
 * and matches them by position with the rows ReadRows returns, using per-type rules for known
 * differences in how a reader prints values. Problems come back as a list of messages, so an empty
 * list means agreement. VerifyEverywhere ties this together: the checker first, then whichever
 * outside readers are installed. The rest is support for that and for tests: scratch folders, file
 * copying and child processes.
 */
#include "test_util.h"

#include "jet/checker.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

// POSIX leaves this declaration to the program. Run hands it to posix_spawnp so that a child
// inherits this process's environment.
extern char** environ;

namespace jet::test {
namespace fs = std::filesystem;

// The leading control character keeps a null apart from a text that really reads NULL. The same
// mark goes to mdb-export as its null text and comes out of ExportText, so two nulls compare equal
// as plain strings.
const char* const kNullMark = "\x01NULL";

// Gives an empty string when empty.mdb is not in the folder, so callers can tell that the fixtures
// are absent.
std::string FixtureDir() {
  std::string d = std::string(SHARED_DIR) + "/fixtures/jet";
  return fs::exists(d + "/empty.mdb") ? d : std::string();
}

std::string ScratchDir(const std::string& name) {
  // CTest runs the tests of one executable in parallel processes: each process
  // gets its own folders, so one test never clears another's files.
  // The process's folder goes when the process ends, so runs leave nothing behind.
  struct ProcessFolder {
    fs::path path = fs::path(TEST_BINARY_DIR) / "jet_scratch" / std::to_string(::getpid());
    ~ProcessFolder() {
      // The error_code overload is needed because this runs in a destructor during process exit,
      // where a thrown filesystem error would terminate the process.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  // Being static, the folder object lives until normal process exit, and its destructor then
  // removes the tree. Paths handed out earlier stay valid until then.
  static const ProcessFolder folder;
  fs::path p = folder.path / name;
  // A second call with the same name in one process empties the folder again, so ask for a name
  // once and keep the returned path while its files are needed.
  fs::remove_all(p);
  fs::create_directories(p);
  return p.string();
}

void CopyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // The copy can take over a read-only mode from its source; adding owner write lets a test open
  // it for changes.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Starts argv[0], looked up through PATH, and collects its stdout and stderr separately until both
// reach end of file. argv must hold at least the program name. When the pipes or the child cannot
// be created, the result is returned with its initial status.
RunResult Run(const std::vector<std::string>& argv) {
  RunResult res;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list must end in
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write ends: while it held them, the reads below would never see
  // end of file and the loop would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return res;
  }
  // Both pipes are watched together. Reading one to its end first could deadlock, with the child
  // blocked on a full second pipe while the parent waits on the first.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed writer with nothing left to read may be reported as POLLHUP alone, so that flag
      // must lead to a read too; the read then returns 0 and the pipe is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished slot can stay in the array while the
        // other pipe is drained.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? res.out : res.err).append(buf, size_t(n));
      }
    }
  }
  int status = 0;
  // Waiting comes after the draining, since a child with much output cannot exit until its pipes
  // are read.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which callers testing for 0 treat as
  // failure.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  // Empty PATH entries are skipped, so the current folder is not searched through them.
  while (std::getline(ss, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

namespace {

// Keeps empty pieces, so field positions survive: "a,,b" gives three pieces, "a," gives "a" and an
// empty one, and an empty string gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Uses uppercase digits, because the result is compared character by character with the hex the
// outside readers print.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Returns the data rows and puts the column names into header when it is given. If the tool fails,
// the rows are empty and header is left untouched, which CompareWithMdbTools then reports as
// differing column lists.
std::vector<std::vector<std::string>> MdbExport(const std::string& file, const std::string& table,
                                                std::vector<std::string>* header) {
  // Control characters separate fields and rows, so commas, quotes and line breaks inside texts
  // need no quoting. The date format must stay the same as the one in ExportText.
  RunResult r = Run({"mdb-export", "-b", "hex", "-Q", "-d", "\x1f", "-R", "\x1e", "-0", kNullMark, "-T",
                     "%Y-%m-%d %H:%M:%S", file, table});
  std::vector<std::vector<std::string>> rows;
  if (r.status != 0) return rows;
  std::vector<std::string> lines = Split(r.out, '\x1e');
  // The separator after the last row leaves one empty piece at the end. Only that one is removed,
  // so a last row holding a single empty field is kept.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      if (header) *header = Split(lines[0], '\x1f');
      continue;
    }
    rows.push_back(Split(lines[i], '\x1f'));
  }
  return rows;
}

std::vector<std::string> MdbTables(const std::string& file, bool system) {
  RunResult r = system ? Run({"mdb-tables", "-1", "-S", file}) : Run({"mdb-tables", "-1", file});
  std::vector<std::string> out;
  for (auto& line : Split(r.out, '\n'))
    if (!line.empty()) out.push_back(line);
  return out;
}

long MdbCount(const std::string& file, const std::string& table) {
  RunResult r = Run({"mdb-count", file, table});
  // No row count equals -1, so a failed run shows up as a mismatch in VerifyEverywhere.
  if (r.status != 0) return -1;
  return std::strtol(r.out.c_str(), nullptr, 10);
}

// Gives a value the text form mdb-export is expected to print; SameExportValue handles the types
// where the two may differ.
std::string ExportText(const Column& c, const Value& v) {
  char buf[64];
  switch (v.kind) {
    case Value::kNull: return kNullMark;
    case Value::kBool: return v.i ? "1" : "0";
    case Value::kInt: return std::to_string(v.i);
    // Currency is held as an integer count of ten-thousandths: 12345 prints as 1.2345.
    case Value::kCurrency: std::snprintf(buf, sizeof buf, "%.4f", double(v.i) / 10000); return buf;
    // Seventeen significant digits are enough for a double to be read back as the same number.
    case Value::kDouble: std::snprintf(buf, sizeof buf, "%.17g", v.d); return buf;
    case Value::kDate: {
      // The whole part counts days from 1899-12-30 and the fraction is a time of day that runs
      // forward even for negative values. So -1.75 is day -1 plus 0.75 of a day, 1899-12-29
      // 18:00:00.
      double whole = std::trunc(v.d);
      long long days = (long long)whole;
      long long secs = std::llround(std::fabs(v.d - whole) * 86400.0);
      // Rounding to seconds can reach a full day: 2.999999 gives 86400 seconds, which becomes day
      // 3 at 00:00:00.
      if (secs >= 86400) days += 1, secs -= 86400;
      // Day 25569 is 1970-01-01, where time_t is zero.
      time_t t = time_t((days - 25569) * 86400 + secs);
      tm tmv;
      gmtime_r(&t, &tmv);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
      return buf;
    }
    case Value::kText: return v.s;
    case Value::kBinary: {
      // The first three GUID groups are stored with their low byte first, hence the reversed
      // indexes; the last eight bytes print in stored order. Any other length falls through to
      // plain hex.
      if (c.type == kTypeGuid && v.s.size() == 16) {
        const auto* b = reinterpret_cast<const unsigned char*>(v.s.data());
        std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                      b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return buf;
      }
      return Hex(v.s);
    }
  }
  return {};
}

// Decides whether a text from ExportText and one from mdb-export mean the same value. Equal
// strings pass at once; the cases below admit particular differences by column type, and types
// without a case must match exactly.
bool SameExportValue(const Column& c, const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return true;
  switch (c.type) {
    // For the bytes 0A 00 FF ours is "0A00FF" and theirs "0A": a shorter prefix, accepted only
    // because the next byte of ours is 00.
    case kTypeBinary: case kTypeOle:
      // mdbtools prints binary values as C strings: the hex stops at the
      // first zero byte.
      return theirs.size() < ours.size() && ours.compare(0, theirs.size(), theirs) == 0 &&
             ours.compare(theirs.size(), 2, "00") == 0;
    case kTypeText: case kTypeMemo: {
      // mdb-export shows an empty text like a null one ...
      if (ours.empty() && theirs == kNullMark) return true;
      // ... and drops NUL characters from texts.
      std::string stripped;
      for (char ch : ours)
        if (ch) stripped += ch;
      return stripped == theirs;
    }
    case kTypeGuid: {
      // The GUID's text form, hex-encoded by -b hex; mdbtools leaves out the
      // last dash.
      std::string plain;
      for (char ch : ours)
        if (ch != '-') plain += ch;
      std::string theirs_plain;
      // Walks the hex two digits at a time, one character of the GUID text per step, and drops
      // each 2D, the code of a dash. Ours loses its dashes before encoding, so the number of
      // dashes no longer matters.
      for (size_t i = 0; i + 1 < theirs.size(); i += 2)
        if (theirs.compare(i, 2, "2D") != 0) theirs_plain += theirs.substr(i, 2);
      return theirs_plain == Hex(plain);
    }
    case kTypeCurrency: case kTypeSingle: case kTypeDouble: {
      char* e1;
      char* e2;
      double a = std::strtod(ours.c_str(), &e1), b = std::strtod(theirs.c_str(), &e2);
      if (*e1 || *e2) return false;
      // The tolerance is relative above 1 and absolute below it: a Single of 1000 may differ by
      // 0.001, one of 0.5 by 0.000001.
      double tol = c.type == kTypeSingle ? 1e-6 : 1e-12;
      return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(a));
    }
    case kTypeDate:
      // mdbtools' own calendar prints nothing sound ("1900-01-00 00:00:00")
      // for negative values (days before 1899-12-30, and that day itself
      // written as -0.5) or past day 1,000,000 (4637-11-25); mdb-reader
      // checks those.
      return theirs == "1900-01-00 00:00:00" && (ours < "1899-12-31" || ours > "4637-11-25");
    default: return false;
  }
}

// Compares the named tables, or those in our catalog when the list is empty. A missing table,
// other columns or another row count ends the work on that table, since rows and fields are
// matched by position and would no longer line up.
std::vector<std::string> CompareWithMdbTools(const std::string& file, const std::vector<std::string>& tables) {
  std::vector<std::string> diffs;
  Database db(file, false);
  std::vector<std::string> names = tables;
  if (names.empty())
    for (const TableInfo& t : db.Tables()) names.push_back(t.name);
  for (const std::string& name : names) {
    const TableInfo* t = db.FindTable(name);
    if (!t) {
      diffs.push_back(name + ": missing in our catalog");
      continue;
    }
    TableDef def = db.Definition(*t);
    std::vector<std::string> header;
    auto theirs = MdbExport(file, name, &header);
    std::vector<std::string> our_header;
    for (const Column& c : def.columns) our_header.push_back(c.name);
    if (header != our_header) {
      diffs.push_back(name + ": column lists differ");
      continue;
    }
    auto ours = db.ReadRows(name);
    if (ours.size() != theirs.size()) {
      diffs.push_back(name + ": " + std::to_string(ours.size()) + " rows, mdb-export " +
                      std::to_string(theirs.size()));
      continue;
    }
    for (size_t r = 0; r < ours.size(); ++r) {
      if (theirs[r].size() != def.columns.size()) {
        diffs.push_back(name + ": row " + std::to_string(r) + " has a different field count");
        continue;
      }
      for (size_t k = 0; k < def.columns.size(); ++k) {
        std::string mine = ExportText(def.columns[k], ours[r][k]);
        // mdbtools shows no value for the fixed-binary type.
        if (def.columns[k].type == kTypeFixedBinary && theirs[r][k] == kNullMark) continue;
        if (!SameExportValue(def.columns[k], mine, theirs[r][k]))
          diffs.push_back(name + ": row " + std::to_string(r) + " column " + def.columns[k].name + ": ours '" +
                          mine.substr(0, 80) + "' (" + std::to_string(mine.size()) + ") mdb-export '" + theirs[r][k].substr(0, 80) + "' (" + std::to_string(theirs[r][k].size()) + ")");
      }
    }
  }
  return diffs;
}

bool HaveMdbReader() {
  return HaveTool("node") && fs::exists(std::string(JET_JS_DIR) + "/node_modules/mdb-reader/package.json");
}

// Failure is signalled in the returned text by the prefix ERROR, which CompareWithMdbReader tests
// for; keep the two in step.
std::string MdbReaderDump(const std::string& file, const std::vector<std::string>& tables) {
  std::vector<std::string> argv{"node", std::string(JET_JS_DIR) + "/dump.mjs", file};
  argv.insert(argv.end(), tables.begin(), tables.end());
  RunResult r = Run(argv);
  if (r.status != 0) return "ERROR " + r.err;
  return r.out;
}

namespace {

// Undoes the dump's escapes for tab, line feed and carriage return, characters that would
// otherwise break the splitting into lines and fields. A backslash before another character yields
// that character, and a lone one at the end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Checks one dump field against our value. A field is a type letter followed by its body, and \N
// alone stands for null; a text reading \N still carries its S, so the two cannot be confused.
bool SameReaderValue(const Column& c, const Value& v, const std::string& f) {
  if (f == "\\N") return v.kind == Value::kNull;
  char tag = f.empty() ? 0 : f[0];
  std::string body = f.substr(1);
  switch (v.kind) {
    case Value::kNull: return false;
    case Value::kBool: return tag == 'B' && (body == "1") == (v.i != 0);
    case Value::kInt: return tag == 'N' && body == std::to_string(v.i);
    case Value::kCurrency: case Value::kDouble: {
      if (tag != 'N' && tag != 'S') return false;
      char* e;
      double b = std::strtod(body.c_str(), &e);
      double a = v.kind == Value::kCurrency ? double(v.i) / 10000 : v.d;
      double tol = c.type == kTypeSingle ? 1e-6 : 1e-12;
      return !*e && std::fabs(a - b) <= tol * std::max(1.0, std::fabs(a));
    }
    case Value::kDate: {
      if (tag != 'D') return false;
      // ISO text in UTC against days since 1899-12-30, to the millisecond.
      tm tmv{};
      int ms = 0;
      if (std::sscanf(body.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tmv.tm_year, &tmv.tm_mon, &tmv.tm_mday, &tmv.tm_hour,
                      &tmv.tm_min, &tmv.tm_sec, &ms) != 7)
        return false;
      tmv.tm_year -= 1900;
      tmv.tm_mon -= 1;
      // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
      double theirs_ms = double(timegm(&tmv)) * 1000 + ms;
      double whole = std::trunc(v.d);
      double ours_ms = ((whole - 25569) * 86400 + std::fabs(v.d - whole) * 86400) * 1000;
      if (std::fabs(ours_ms - theirs_ms) <= 1.5) return true;
      // mdb-reader 3.2 reads every date as one linear day count, so a date
      // before 1899-12-30 with a time of day (-1.75, 1899-12-29 18:00) comes
      // back as another instant; it must be exactly that one.
      double linear_ms = (v.d - 25569) * 86400 * 1000;
      // For -1.75 the linear reading is 1899-12-28 06:00. Whole days and positive values mean the
      // same instant both ways, so they get no second chance here.
      return v.d < 0 && v.d != whole && std::fabs(linear_ms - theirs_ms) <= 1.5;
    }
    case Value::kText: return tag == 'S' && Unescape(body) == v.s;
    case Value::kBinary: {
      if (c.type == kTypeGuid) {
        // Cuts the braces off the 38-character form, then lowers the letters to match mdb-reader's
        // spelling.
        std::string g = ExportText(c, v).substr(1, 36);
        for (char& ch : g) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return tag == 'S' && body == g;
      }
      return tag == 'X' && body == Hex(v.s);
    }
  }
  return false;
}

}  // namespace

// Walks the dump as one block per table: a T line with name, row count and number of rows read, a
// line of column names, then the R lines. The index i is shared by the nested loops and must end
// each block on the line after its last row.
std::vector<std::string> CompareWithMdbReader(const std::string& file, const std::vector<std::string>& tables) {
  std::vector<std::string> diffs;
  std::string dump = MdbReaderDump(file, tables);
  if (dump.rfind("ERROR", 0) == 0) return {"mdb-reader failed: " + dump};
  Database db(file, false);
  std::vector<std::string> lines = Split(dump, '\n');
  size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    std::vector<std::string> head = Split(lines[i], '\t');
    if (head.size() != 4 || head[0] != "T") return {"bad dump line: " + lines[i]};
    const std::string& name = head[1];
    const TableInfo* t = db.FindTable(name);
    if (!t) return {name + ": not in our catalog"};
    TableDef def = db.Definition(*t);
    auto ours = db.ReadRows(name);
    // Two separate checks: the row count kept in the table definition, then the number of rows
    // actually read.
    if (std::to_string(def.row_count) != head[2])
      diffs.push_back(name + ": row count " + std::to_string(def.row_count) + ", mdb-reader " + head[2]);
    if (std::to_string(ours.size()) != head[3])
      diffs.push_back(name + ": " + std::to_string(ours.size()) + " rows, mdb-reader " + head[3]);
    ++i;
    std::vector<std::string> cols = Split(lines[i++], '\t');
    // Holds, for each dumped column, its position in our definition or -1, so the dump may list
    // columns in another order. The first piece of the names line is skipped, as is the R of a row
    // line.
    std::vector<int> map;
    for (size_t k = 1; k < cols.size(); ++k) {
      int found = -1;
      for (size_t j = 0; j < def.columns.size(); ++j)
        if (def.columns[j].name == cols[k]) found = int(j);
      if (found < 0) diffs.push_back(name + ": mdb-reader column " + cols[k] + " unknown to us");
      map.push_back(found);
    }
    size_t r = 0;
    for (; i < lines.size() && lines[i].rfind("R\t", 0) == 0; ++i, ++r) {
      // Surplus rows were already reported through the count above; the loop still steps over them
      // to reach the next table.
      if (r >= ours.size()) continue;
      std::vector<std::string> f = Split(lines[i], '\t');
      for (size_t k = 0; k + 1 < f.size() && k < map.size(); ++k) {
        if (map[k] < 0) continue;
        const Column& c = def.columns[size_t(map[k])];
        if (!SameReaderValue(c, ours[r][size_t(map[k])], f[k + 1]))
          diffs.push_back(name + ": row " + std::to_string(r) + " column " + c.name + ": mdb-reader '" +
                          f[k + 1].substr(0, 80) + "'");
      }
    }
  }
  return diffs;
}

// Runs the checker and the available outside readers over one file and gathers their findings,
// prefixed by reader for the two full comparisons. A tool that is not installed is passed over
// without a message.
std::vector<std::string> VerifyEverywhere(const std::string& file) {
  std::vector<std::string> problems;
  std::vector<std::string> all, readable;
  {
    Database db(file, false);
    problems = CheckDatabase(db);
    for (const TableInfo& t : db.Tables()) {
      all.push_back(t.name);
      bool ok = true;
      // One fixed-binary column keeps the whole table out of the mdb-reader comparison. mdbtools
      // still gets it, because CompareWithMdbTools accepts a null for that type.
      for (const Column& c : db.Definition(t).columns) ok &= c.type != kTypeFixedBinary;
      if (ok) readable.push_back(t.name);
      if (HaveTool("mdb-count")) {
        long n = MdbCount(file, t.name);
        if (n != long(db.Definition(t).row_count))
          problems.push_back(t.name + ": mdb-count " + std::to_string(n) + ", row count " +
                             std::to_string(db.Definition(t).row_count));
      }
    }
  }
  if (HaveTool("mdb-export"))
    for (auto& d : CompareWithMdbTools(file, all)) problems.push_back("mdbtools: " + d);
  if (HaveMdbReader())
    for (auto& d : CompareWithMdbReader(file, readable)) problems.push_back("mdb-reader: " + d);
  return problems;
}

}  // namespace jet::test
