// Generates nls_sort_weights.c, the weight table of nls_sort, from ICU's
// collations and PostgreSQL's own GBK mapping.
//
// Input (standard input): "code<TAB>code point" lines from gbk_map.sql,
// one per GBK code that PostgreSQL's conversion gives a character.
// Output (standard output): the C source of the table.
//
// Each weighted code gets three weights: pinyin, stroke and radical.
// Characters outside the Han script share one weight in all three columns,
// their rank under ICU's root collation; Han characters follow them, ranked
// by ICU's Chinese collations (zh@collation=pinyin, =stroke, =unihan).  The
// ranks are then remapped monotonically (ties allowed where a span has to
// shrink) so that the fixed weights below hold exactly.  Control
// characters, codes without a character and the listed exceptions get
// 65535 in every column.
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr unsigned kUnweighted = 65535;
constexpr int kColumns = 3;
const char *const kColumnNames[kColumns] = {"pinyin", "stroke", "radical"};
const char *const kHanLocales[kColumns] = {"zh@collation=pinyin", "zh@collation=stroke",
                                           "zh@collation=unihan"};

struct FixedWeight {
  unsigned code;
  unsigned weight[kColumns];
};

// Weights that callers rely on.
const FixedWeight kFixed[] = {
    {0x20, {1, 1, 1}},          {0x30, {66, 66, 66}},       {0x39, {117, 117, 117}},
    {0x61, {123, 123, 123}},    {0x41, {125, 125, 125}},    {0xA3C1, {126, 126, 126}},
    {0x42, {134, 134, 134}},    {0x5A, {283, 283, 283}},    {0xB0A1, {577, 5882, 2477}},
    {0xB0A2, {576, 2769, 18722}}, {0xD6D0, {20681, 739, 648}},
};

// Codes that have a character but no weight (the full-width space).
const unsigned kUnweightedCodes[] = {0xA1A1};

struct Entry {
  unsigned code;
  UChar32 cp;
  std::string key[kColumns];
};

std::string SortKey(const icu::Collator &coll, UChar32 cp) {
  icu::UnicodeString s(cp);
  int32_t n = coll.getSortKey(s, nullptr, 0);
  std::string key(static_cast<size_t>(n), '\0');
  coll.getSortKey(s, reinterpret_cast<uint8_t *>(key.data()), n);
  return key;
}

std::unique_ptr<icu::Collator> OpenCollator(const icu::Locale &locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING)
    throw std::runtime_error(std::string("no ICU collator for ") + locale.getName());
  coll->setStrength(icu::Collator::TERTIARY);
  return coll;
}

// Dense ranks from first + 1 on over entries sorted by key; equal keys tie.
void Rank(std::vector<Entry *> &entries, int column, unsigned first,
          std::map<unsigned, unsigned> &rank) {
  std::stable_sort(entries.begin(), entries.end(), [column](const Entry *a, const Entry *b) {
    return a->key[column] < b->key[column];
  });
  unsigned r = first;
  const std::string *prev = nullptr;
  for (Entry *e : entries) {
    if (prev == nullptr || *prev != e->key[column]) ++r;
    prev = &e->key[column];
    rank[e->code] = r;
  }
}

struct Anchor {
  unsigned rank;
  unsigned weight;
};

// Monotone map from ranks to weights through the anchors (sorted, both
// coordinates non-decreasing): linear between anchors, a shift after the
// last one, the first anchor's weight before it.
unsigned Remap(const std::vector<Anchor> &anchors, unsigned r) {
  if (r <= anchors.front().rank) return anchors.front().weight;
  for (size_t i = 1; i < anchors.size(); ++i) {
    const Anchor &a = anchors[i - 1], &b = anchors[i];
    if (r <= b.rank) {
      if (b.rank == a.rank) return b.weight;
      return a.weight + static_cast<unsigned>(
                            (static_cast<uint64_t>(r - a.rank) * (b.weight - a.weight)) /
                            (b.rank - a.rank));
    }
  }
  return anchors.back().weight + (r - anchors.back().rank);
}

void CheckAnchors(const std::vector<Anchor> &anchors, const char *what) {
  for (size_t i = 1; i < anchors.size(); ++i)
    if (anchors[i].rank < anchors[i - 1].rank || anchors[i].weight < anchors[i - 1].weight ||
        (anchors[i].rank == anchors[i - 1].rank) != (anchors[i].weight == anchors[i - 1].weight))
      throw std::runtime_error(std::string("ICU order contradicts the fixed weights in ") + what +
                               " (anchor " + std::to_string(i) + ")");
}

}  // namespace

int main() {
  try {
    std::vector<Entry> entries;
    unsigned code;
    int cp;
    while (std::scanf("%u\t%d", &code, &cp) == 2) {
      if (code > 0xFFFF || cp < 0) throw std::runtime_error("bad input line");
      if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) continue;  // controls
      if (std::find(std::begin(kUnweightedCodes), std::end(kUnweightedCodes), code) !=
          std::end(kUnweightedCodes))
        continue;
      entries.push_back(Entry{code, cp, {}});
    }
    if (entries.empty()) throw std::runtime_error("no input");

    auto root = OpenCollator(icu::Locale::getRoot());
    std::unique_ptr<icu::Collator> han[kColumns];
    for (int c = 0; c < kColumns; ++c) han[c] = OpenCollator(icu::Locale(kHanLocales[c]));

    std::vector<Entry *> others, hans;
    for (Entry &e : entries) {
      UErrorCode status = U_ZERO_ERROR;
      bool is_han = uscript_getScript(e.cp, &status) == USCRIPT_HAN;
      for (int c = 0; c < kColumns; ++c)
        e.key[c] = SortKey(is_han ? *han[c] : *root, e.cp);
      (is_han ? hans : others).push_back(&e);
    }

    // Characters outside Han: one ranking for all columns.
    std::map<unsigned, unsigned> other_rank;
    Rank(others, 0, 0, other_rank);
    unsigned last_other = 0;
    for (auto &kv : other_rank) last_other = std::max(last_other, kv.second);

    std::map<unsigned, unsigned> han_rank[kColumns];
    for (int c = 0; c < kColumns; ++c) Rank(hans, c, last_other, han_rank[c]);

    std::vector<Anchor> other_anchors;
    std::vector<Anchor> han_anchors[kColumns];
    for (const FixedWeight &f : kFixed) {
      if (other_rank.count(f.code)) {
        other_anchors.push_back({other_rank[f.code], f.weight[0]});
      } else {
        for (int c = 0; c < kColumns; ++c) {
          if (!han_rank[c].count(f.code))
            throw std::runtime_error("fixed code " + std::to_string(f.code) + " has no character");
          han_anchors[c].push_back({han_rank[c][f.code], f.weight[c]});
        }
      }
    }
    auto by_rank = [](const Anchor &a, const Anchor &b) { return a.rank < b.rank; };
    std::sort(other_anchors.begin(), other_anchors.end(), by_rank);

    // The last weight outside Han: as high as the Han characters before the
    // first Han anchor of every column leave room for.
    unsigned top = kUnweighted - 1;
    for (int c = 0; c < kColumns; ++c) {
      std::sort(han_anchors[c].begin(), han_anchors[c].end(), by_rank);
      const Anchor &first = han_anchors[c].front();
      unsigned before = first.rank - (last_other + 1);
      if (first.weight < before + 2 + other_anchors.back().weight)
        throw std::runtime_error(std::string("no room before the first fixed Han weight in ") +
                                 kColumnNames[c]);
      top = std::min(top, first.weight - before - 1);
    }
    if (last_other > other_anchors.back().rank) other_anchors.push_back({last_other, top});
    CheckAnchors(other_anchors, "the characters outside Han");

    static uint16_t table[65536][kColumns];
    for (auto &row : table)
      for (auto &w : row) w = kUnweighted;
    for (auto &kv : other_rank)
      for (int c = 0; c < kColumns; ++c)
        table[kv.first][c] = static_cast<uint16_t>(Remap(other_anchors, kv.second));
    unsigned other_top = Remap(other_anchors, last_other);
    for (int c = 0; c < kColumns; ++c) {
      std::vector<Anchor> anchors = han_anchors[c];
      anchors.insert(anchors.begin(), Anchor{last_other + 1, other_top + 1});
      CheckAnchors(anchors, kColumnNames[c]);
      for (auto &kv : han_rank[c]) {
        unsigned w = Remap(anchors, kv.second);
        if (w >= kUnweighted) throw std::runtime_error("weight overflow");
        table[kv.first][c] = static_cast<uint16_t>(w);
      }
    }

    for (const FixedWeight &f : kFixed)
      for (int c = 0; c < kColumns; ++c)
        if (table[f.code][c] != f.weight[c])
          throw std::runtime_error("fixed weight not met for code " + std::to_string(f.code));

    unsigned unweighted = 0, differing = 0;
    for (auto &row : table) {
      if (row[0] == kUnweighted) ++unweighted;
      if (row[0] != row[1] || row[0] != row[2]) ++differing;
    }

    UVersionInfo v;
    char icu_version[U_MAX_VERSION_STRING_LENGTH];
    u_getVersion(v);
    u_versionToString(v, icu_version);
    std::printf(
        "/*\n"
        " * nls_sort_weights.c\n"
        " *\t  Weight table of nls_sort: pinyin, stroke and radical weights per\n"
        " *\t  16-bit GBK code.  GENERATED by nls_weights/generate (ICU %s);\n"
        " *\t  do not edit.  %u codes have no weight (65535), %u differ by column.\n"
        " */\n"
        "#include \"postgres.h\"\n\n"
        "#include \"nls_sort_weights.h\"\n\n"
        "/* N: no weight; S(w): weight w in every column */\n"
        "#define N {65535, 65535, 65535}\n"
        "#define S(w) {w, w, w}\n\n"
        "const uint16 nls_sort_weights[65536][3] = {\n",
        icu_version, unweighted, differing);
    for (unsigned i = 0; i < 65536; i += 8) {
      std::printf("/* %04X */", i);
      for (unsigned j = i; j < i + 8; ++j) {
        const uint16_t *w = table[j];
        if (w[0] == kUnweighted && w[1] == kUnweighted && w[2] == kUnweighted)
          std::printf(" N,");
        else if (w[0] == w[1] && w[0] == w[2])
          std::printf(" S(%u),", w[0]);
        else
          std::printf(" {%u, %u, %u},", w[0], w[1], w[2]);
      }
      std::printf("\n");
    }
    std::printf("};\n");
    std::fprintf(stderr, "%zu weighted codes (%zu Han), %u unweighted, %u differ; last other %u\n",
                 entries.size(), hans.size(), unweighted, differing, other_top);
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "gen_nls_sort_weights: %s\n", e.what());
    return 1;
  }
}
