/*
 * Stores and loads the stop words and the two character sets as length-prefixed items on a chain
 * of index pages. ParamPages keeps one page pinned at a time; ParamReader and ParamWriter hold
 * just an offset into that page and ask it to move on when an item does not fit. Writing reuses
 * the old chain in place and takes new pages once the links run out, so Finish has to come last to
 * cut off and free what remains.
 */
#include "engine/table/session/text_index_params.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/library/text_routines.h"
#include "engine/table/session/data_table.h"

namespace korvax {
namespace {

// One bit for each of the 256 character codes: 256 / 8 = 32.
constexpr std::uint32_t kSetBytes = 32;

// Walks the parameter pages of a table, one pinned page at a time.
class ParamPages {
 public:
  explicit ParamPages(TDataTable& table) : file_(table.IndexFile()) {
    cursor_.IndexNumber = kSysTextSlot;
  }
  // Corrupt raises out of the middle of a read, so the pin is dropped here and not by the callers.
  ~ParamPages() { Release(); }
  ParamPages(const ParamPages&) = delete;
  ParamPages& operator=(const ParamPages&) = delete;

  [[noreturn]] void Corrupt() const { file_.RaiseError(KORVAX_INDEXCORRUPT, "Sys Text"); }

  std::uint32_t PageLimit() const { return static_cast<std::uint32_t>(file_.GetNextPageNumber(kSysTextSlot)); }

  // Pins page n, which must be a raw-data page of the file.
  void Load(std::uint32_t n) {
    Release();
    // Page 0 marks the end of a chain, so a stream that still needs data there is refused.
    // Counting the loads stops a chain that links back to itself: with a limit of 10, the 11th
    // load raises.
    if (n == 0 || n >= PageLimit() || ++visited_ > PageLimit()) Corrupt();
    TPage* p = nullptr;
    if (!file_.GetPage(cursor_, n, p, false) || !p) Corrupt();
    // Kept before the type check, so that the pin is still released when that check raises.
    page_ = p;
    if (page_->PageType != ptRawData) Corrupt();
  }
  // A fresh raw-data page (free chain or end of file), zero-filled.
  void TakeNew() {
    TPage* p = nullptr;
    file_.TakeFreePage(cursor_, p);
    Release();
    page_ = p;
    page_->SetPageType(ptRawData);
    page_->InitRawData();
    std::memset(page_->GetData(), 0, kTextParamsPageBytes);
    page_->Dirty = true;
  }
  void Release() {
    if (page_) file_.ReleasePage(page_);
    page_ = nullptr;
  }
  // Frees the chain from page n (pages already free end it).
  void FreeChain(std::uint32_t n) {
    visited_ = 0;
    while (n != 0) {
      // A link beyond the file ends the freeing quietly, where Load would raise.
      if (n >= PageLimit()) return;
      Load(n);
      // Read before FreePage, since the link cannot be relied on once the page is freed.
      const std::uint32_t next = page_->NextPage;
      file_.FreePage(cursor_, page_);
      Release();
      n = next;
    }
  }

  TPage* Page() const { return page_; }
  TIndexFile& File() { return file_; }

 private:
  TIndexFile& file_;
  TByteOrderCursor cursor_;
  TPage* page_ = nullptr;
  std::uint32_t visited_ = 0;
};

class ParamReader {
 public:
  explicit ParamReader(ParamPages& pages) : pages_(pages) {}

  std::uint32_t ReadCount() {
    std::uint32_t v;
    std::memcpy(&v, pages_.Page()->GetData(), 4);
    offset_ = 4;
    return v;
  }
  // The next item's bytes (at most capacity), its length checked.
  std::uint32_t ReadItem(std::uint8_t* out, std::uint32_t minLength, std::uint32_t maxLength) {
    std::uint32_t n = 0;
    // Pass 0 looks at the current page and pass 1 at the start of the next; an item found on
    // neither is corrupt. At offset 4080 the length would end at 4084, past 4083, so the reader
    // moves on without reading it.
    for (int pass = 0;; ++pass) {
      if (offset_ + 4 <= kTextParamsPageBytes) {
        std::memcpy(&n, pages_.Page()->GetData() + offset_, 4);
        if (n != 0) break;
      }
      // The rest of the page is unused: the item starts on the next one.
      if (pass > 0) pages_.Corrupt();
      pages_.Load(pages_.Page()->NextPage);
      offset_ = 0;
    }
    // Checked before the copy, because out has room for no more than maxLength bytes.
    if (n < minLength || n > maxLength || offset_ + 4 + static_cast<std::int64_t>(n) > kTextParamsPageBytes)
      pages_.Corrupt();
    std::memcpy(out, pages_.Page()->GetData() + offset_ + 4, n);
    offset_ += 4 + static_cast<int>(n);
    return n;
  }

 private:
  ParamPages& pages_;
  int offset_ = 0;
};

class ParamWriter {
 public:
  explicit ParamWriter(ParamPages& pages) : pages_(pages) {}

  void WriteCount(std::uint32_t count) {
    std::memcpy(pages_.Page()->GetData(), &count, 4);
    offset_ = 4;
  }
  void WriteItem(const void* bytes, std::uint32_t n) {
    // At offset 3900 an item of 179 bytes ends exactly at 4083 and stays; one of 180 goes to the
    // next page.
    if (offset_ + 4 + static_cast<std::int64_t>(n) > kTextParamsPageBytes) NextPage();
    std::uint8_t* at = pages_.Page()->GetData() + offset_;
    std::memcpy(at, &n, 4);
    std::memcpy(at + 4, bytes, n);
    pages_.Page()->Dirty = true;
    offset_ += 4 + static_cast<int>(n);
  }
  // Ends the chain at the current page; pages linked behind it are freed.
  void Finish() {
    TPage* last = pages_.Page();
    // Saved before the link is cleared, so the kept pages no longer lead to those being freed.
    const std::uint32_t rest = last->NextPage;
    last->SetNextPage(0);
    last->Dirty = true;
    pages_.Release();
    pages_.FreeChain(rest);
  }

 private:
  void NextPage() {
    TPage* current = pages_.Page();
    const std::uint32_t linked = current->NextPage;
    current->Dirty = true;
    // A link outside the file counts as no link and is replaced by a new page.
    if (linked != 0 && linked < pages_.PageLimit()) {
      pages_.Load(linked);
      // Old bytes must go: the reader takes a zero length as the sign to move on and would read
      // leftovers as an item.
      std::memset(pages_.Page()->GetData(), 0, kTextParamsPageBytes);
      pages_.Page()->Dirty = true;
    } else {
      // The current page stays pinned until the new one is linked from it.
      TPage* keep = current;
      keep->AddRef();
      pages_.TakeNew();
      keep->SetNextPage(pages_.Page()->PageNumber);
      keep->Dirty = true;
      pages_.File().ReleasePage(keep);
    }
    offset_ = 0;
  }

  ParamPages& pages_;
  int offset_ = 0;
};

}  // namespace

void ReadTextIndexParams(TDataTable& table, TLanguageStringList& stopWords, TCharSet& spaceChars,
                         TCharSet& includeChars) {
  stopWords.Clear();
  spaceChars.fill(0);
  includeChars.fill(0);
  TIndexFile& file = table.IndexFile();
  const std::uint32_t first = file.GetParamsPage(kSysTextSlot);
  if (first == 0) {
    GetDefaultTextIndexParams(stopWords, spaceChars, includeChars);
    return;
  }
  ParamPages pages(table);
  pages.Load(first);
  ParamReader reader(pages);
  // With 10 pages there are 40,830 bytes, so a count above 8,166 is refused before the loop
  // starts.
  const std::uint32_t count = reader.ReadCount();
  // Every word takes at least 5 bytes of some page of the file.
  if (static_cast<std::uint64_t>(count) * 5 >
      static_cast<std::uint64_t>(pages.PageLimit()) * kTextParamsPageBytes)
    pages.Corrupt();
  std::uint8_t word[kMaxStopWordLength];
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t n = reader.ReadItem(word, 1, kMaxStopWordLength);
    stopWords.Add(std::string_view(reinterpret_cast<const char*>(word), n));
  }
  reader.ReadItem(spaceChars.data(), kSetBytes, kSetBytes);
  reader.ReadItem(includeChars.data(), kSetBytes, kSetBytes);
}

void WriteTextIndexParams(TDataTable& table, const TLanguageStringList& stopWords,
                          const TCharSet& spaceChars, const TCharSet& includeChars) {
  ParamPages pages(table);
  TIndexFile& file = table.IndexFile();
  const std::uint32_t first = file.GetParamsPage(kSysTextSlot);
  // A missing or out-of-range first page is replaced by a fresh one. A reused page is wiped but
  // keeps its next link, which lets the writer go on along the old chain.
  if (first != 0 && first < pages.PageLimit()) {
    pages.Load(first);
    std::memset(pages.Page()->GetData(), 0, kTextParamsPageBytes);
    pages.Page()->Dirty = true;
  } else {
    pages.TakeNew();
    file.SetParamsPage(kSysTextSlot, pages.Page()->PageNumber);
  }
  // Collected first because the count precedes the words and must leave out empty ones: "a", "",
  // "the" gives 2.
  std::vector<std::string_view> words;
  for (int i = 0; i < stopWords.Count(); ++i) {
    std::string_view w = stopWords.Strings(i);
    if (w.empty()) continue;
    words.push_back(w.substr(0, kMaxStopWordLength));
  }
  ParamWriter writer(pages);
  writer.WriteCount(static_cast<std::uint32_t>(words.size()));
  for (std::string_view w : words) writer.WriteItem(w.data(), static_cast<std::uint32_t>(w.size()));
  writer.WriteItem(spaceChars.data(), kSetBytes);
  writer.WriteItem(includeChars.data(), kSetBytes);
  writer.Finish();
}

}  // namespace korvax
