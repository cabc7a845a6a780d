// Build-time generator: turns the code table of the "General" sort order
// (data/general_sort_codes.tsv) into a C++ array the text key encoder
// includes.
//
//   sort_codes_gen <table.tsv> <output.inc>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool Hex(const std::string& s, std::vector<unsigned>& out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end;
    std::string pair = s.substr(i, 2);
    unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end) return false;
    out.push_back(unsigned(v));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sort_codes_gen <table.tsv> <output.inc>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "sort_codes_gen: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream out;
  out << "// Generated from general_sort_codes.tsv by sort_codes_gen; do not edit.\n";
  std::string line;
  int line_no = 0, entries = 0;
  bool header = true;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    if (header) {  // the column names
      header = false;
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    while (f.size() < 5) f.emplace_back();
    std::vector<unsigned> unit, inl, extra;
    const std::string& cls = f[1];
    bool ok = Hex(f[0], unit) && unit.size() == 2 && cls.size() == 1 && std::string("SIUPZ").find(cls) != std::string::npos &&
              Hex(f[2], inl) && inl.size() <= 4 && Hex(f[3], extra) && extra.size() <= 2 &&
              (f[4].empty() || f[4] == "2" || f[4] == "3");
    if (!ok) {
      std::fprintf(stderr, "sort_codes_gen: %s:%d: bad line\n", argv[1], line_no);
      return 1;
    }
    inl.resize(4);
    extra.resize(2);
    out << "{0x" << std::hex << (unit[0] << 8 | unit[1]) << ",'" << cls << "'," << std::dec << (f[2].size() / 2)
        << ",{" << inl[0] << ',' << inl[1] << ',' << inl[2] << ',' << inl[3] << "}," << (f[3].size() / 2) << ",{"
        << extra[0] << ',' << extra[1] << "}," << (f[4].empty() ? "0" : f[4]) << "},\n";
    ++entries;
  }
  if (entries == 0) {
    std::fprintf(stderr, "sort_codes_gen: %s holds no codes\n", argv[1]);
    return 1;
  }
  std::ofstream o(argv[2], std::ios::trunc);
  o << out.str();
  return o ? 0 : 1;
}
