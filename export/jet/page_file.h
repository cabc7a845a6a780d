// The pages of one Jet 4.0 file, held in memory while the database is open.
//
// Page 0 is the header: type 0x00, "Standard Jet DB" at 4, version byte at
// 0x14 (1 = Jet 4).  The 128 bytes from 0x18 are XORed with the RC4 stream of
// the key c7 da 39 6b; inside them 0x3E holds the database key.  A non-zero key
// means every page N >= 1 is RC4-encrypted with the little-endian key
// (db_key XOR N).  Pages are kept decrypted here and encrypted again when they
// are written back.
//
// Page 1 row 0 is the global free-page map: an inline usage map whose set bit
// means "free or past the end of the file".  New pages are only ever appended
// at the end of the file, never taken from free-marked pages, so a stale map
// can never give a page two owners.
//
// Writes go to memory; Flush() writes the changed pages in page order and
// syncs.  Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace jet {

constexpr uint32_t kPageSize = 4096;

class PageFile {
 public:
  // Reads the whole file; raises Error on a missing, short, damaged or
  // non-Jet-4 file.  A writable file is reopened for writing at Flush().
  PageFile(const std::string& path, bool writable);
  // A read-only file image held in memory (tests, fuzzing).
  explicit PageFile(const std::vector<uint8_t>& image);
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  uint32_t PageCount() const { return uint32_t(pages_.size()); }
  bool Writable() const { return writable_; }
  bool Encoded() const { return db_key_ != 0; }
  uint16_t CodePage() const { return code_page_; }
  uint16_t SortOrder() const { return sort_order_; }

  // Read access; raises a corrupt-file Error when the page does not exist.
  const uint8_t* Page(uint32_t n) const;
  // Write access: marks the page changed.  Raises on a read-only file.
  uint8_t* MutablePage(uint32_t n);

  // Appends a zeroed page, marks it used in the global map and returns it.
  uint32_t AllocatePage();

  // Writes every changed page back to the file and syncs it, also when
  // an earlier Flush(false) left written pages unsynced; no-op when clean
  // and synced.  Flush(false) writes the changed pages and only starts
  // their way to the disk: a failed write is raised there, the sync is
  // left to the next Flush().  Once a write or sync has failed every later
  // Flush raises that failure again.
  void Flush(bool sync = true);
  bool Dirty() const { return dirty_count_ != 0; }

  // Drops every unflushed change (the pages are read back from the file).
  void Discard();

 private:
  void Load();
  void WriteDirtyPages(int fd);
  void CloseUnsynced();
  // The file kept open after a Flush(false), so that the sync sees any
  // failure of the writes it made; -1 when everything written is synced.
  int unsynced_fd_ = -1;
  std::string write_failure_;  // the message of a failed Flush
  void Parse(const uint8_t* data, uint64_t size);
  void MarkAllocated(uint32_t page);
  void Crypt(uint32_t n, uint8_t* data) const;

  std::string path_;
  bool writable_;
  uint32_t db_key_ = 0;
  uint16_t code_page_ = 0;
  uint16_t sort_order_ = 0;
  uint32_t file_pages_ = 0;  // pages present on disk
  // Page n lives at pages_[n], inside one of the slabs: the file's pages as
  // read, then blocks of pages for the ones appended.  Large slabs are mapped
  // in 2 MB blocks of huge pages faulted in whole (huge_pages.h), so that a
  // large file takes few page faults to fill; one mapped before may come back
  // with what it held, and its pages are cleared one by one as they are
  // handed out.
  class Slab {
   public:
    explicit Slab(size_t bytes);  // raises std::bad_alloc
    ~Slab();
    Slab(Slab&& other) noexcept : data_(other.data_), size_(other.size_), zeroed_(other.zeroed_) {
      other.data_ = nullptr;
    }
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    Slab& operator=(Slab&&) = delete;
    uint8_t* data() const { return data_; }
    bool zeroed() const { return zeroed_; }  // all zeros as it came

   private:
    uint8_t* data_;
    size_t size_;
    bool zeroed_ = true;
  };
  uint8_t* NewPageSlot();
  // Slabs and page slots for `pages` pages read from a file.
  void ImageSlabs(uint32_t pages);
  std::vector<uint8_t*> pages_;
  std::vector<Slab> slabs_;
  uint32_t slab_free_ = 0;  // unused pages at the end of the last slab
  void MarkDirty(uint32_t n) {
    if (!dirty_[n]) {
      dirty_[n] = 1;
      ++dirty_count_;
    }
  }
  void ClearDirty() {
    dirty_.assign(pages_.size(), 0);
    dirty_count_ = 0;
  }

  std::vector<uint8_t> dirty_;  // per page: changed since the last flush
  size_t dirty_count_ = 0;
};

// RC4 keystream XORed over data (encryption and decryption are the same).
void Rc4Apply(const uint8_t* key, size_t key_len, uint8_t* data, size_t size);

}  // namespace jet
