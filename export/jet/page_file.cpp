#include "jet/page_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "jet/bytes.h"
#include "jet/data_page.h"
#include "jet/huge_pages.h"
#include "jet/jet_error.h"

namespace jet {

void ThrowCorrupt(const std::string& detail) {
  throw Error(kErrCorrupt, "Unrecognized database format (" + detail + ").");
}

namespace {

constexpr uint8_t kHeaderKey[4] = {0xC7, 0xDA, 0x39, 0x6B};
constexpr size_t kScrambledAt = 0x18;
constexpr size_t kScrambledLen = 128;
// Jet limits a database to 2 GB; a larger file is not one of ours.
constexpr uint64_t kMaxPages = (uint64_t(2) << 30) / kPageSize;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowIoError(int err) {
  throw Error(kErrIo, std::string("Disk or network error (") + std::strerror(err) + ").");
}

}  // namespace

void Rc4Apply(const uint8_t* key, size_t key_len, uint8_t* data, size_t size) {
  uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = uint8_t(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % key_len]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (size_t k = 0, i = 0, j = 0; k < size; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

PageFile::PageFile(const std::string& path, bool writable) : path_(path), writable_(writable) { Load(); }

PageFile::PageFile(const std::vector<uint8_t>& image) : writable_(false) { Parse(image.data(), image.size()); }

PageFile::~PageFile() { CloseUnsynced(); }

void PageFile::CloseUnsynced() {
  if (unsynced_fd_ >= 0) ::close(unsynced_fd_);
  unsynced_fd_ = -1;
}

namespace {

void CheckSize(uint64_t size) {
  if (size < 2 * kPageSize) ThrowCorrupt("file too short");
  if (size % kPageSize != 0) ThrowCorrupt("file size is not a whole number of pages");
  if (size / kPageSize > kMaxPages) ThrowCorrupt("file too large");
}

}  // namespace

namespace {

// Pages appended get slabs of one 2 MB block each.
constexpr uint32_t kSlabPages = uint32_t(kHugePage / kPageSize);

}  // namespace

// Small files (tests, fuzzing, little templates) stay on the heap.
PageFile::Slab::Slab(size_t bytes) : data_(nullptr), size_(bytes) {
  if (bytes >= HugePageAllocator<uint8_t>::kHugeFrom)
    data_ = static_cast<uint8_t*>(TakeHugePages(bytes, zeroed_));
  else
    data_ = new uint8_t[bytes]();
}

PageFile::Slab::~Slab() {
  if (size_ >= HugePageAllocator<uint8_t>::kHugeFrom)
    UnmapHugePages(data_, size_);
  else
    delete[] data_;
}

void PageFile::ImageSlabs(uint32_t pages) {
  slabs_.clear();
  slab_free_ = 0;
  pages_.resize(pages);
  // A small file in one slab on the heap, a large one in 2 MB blocks.
  const uint32_t per = size_t(pages) * kPageSize < HugePageAllocator<uint8_t>::kHugeFrom ? pages : kSlabPages;
  for (uint32_t n = 0; n < pages; n += per) {
    const uint32_t count = std::min(per, pages - n);
    slabs_.emplace_back(size_t(count) * kPageSize);
    for (uint32_t k = 0; k < count; ++k) pages_[n + k] = slabs_.back().data() + size_t(k) * kPageSize;
  }
}

void PageFile::Parse(const uint8_t* data, uint64_t size) {
  CheckSize(size);
  file_pages_ = uint32_t(size / kPageSize);
  ImageSlabs(file_pages_);
  for (uint32_t n = 0; n < file_pages_; ++n) std::memcpy(pages_[n], data + uint64_t(n) * kPageSize, kPageSize);
  ClearDirty();
  Load();
}

void PageFile::Load() {
  if (!path_.empty()) {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw Error(kErrIo, "Could not find file '" + path_ + "'.");
    off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) throw Error(kErrIo, "Disk or network error.");
    CheckSize(uint64_t(size));
    file_pages_ = uint32_t(size / kPageSize);
    ImageSlabs(file_pages_);
    // One read per slab: a run of pages that lie one after the other.
    for (uint32_t n = 0; n < file_pages_;) {
      uint8_t* base = pages_[n];
      uint32_t run = 1;
      while (n + run < file_pages_ && pages_[n + run] == base + size_t(run) * kPageSize) ++run;
      const off_t from = off_t(n) * kPageSize, length = off_t(run) * kPageSize;
      for (off_t done = 0; done < length;) {
        ssize_t got = ::pread(fd.get(), base + done, size_t(length - done), from + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw Error(kErrIo, "Disk or network error.");
        done += got;
      }
      n += run;
    }
    ClearDirty();
  }
  const uint8_t* h = pages_[0];
  if (h[0] != 0x00 || std::memcmp(h + 4, "Standard Jet DB", 15) != 0) {
    if (std::memcmp(h + 4, "Standard ACE DB", 15) == 0)
      ThrowCorrupt("an ACE (.accdb) database is not supported");
    ThrowCorrupt("not a Jet database");
  }
  if (h[0x14] == 0) ThrowCorrupt("Jet 3 databases are not supported");
  if (h[0x14] != 1) ThrowCorrupt("only Jet 4.0 databases are supported");
  uint8_t scrambled[kScrambledLen];
  std::memcpy(scrambled, h + kScrambledAt, kScrambledLen);
  Rc4Apply(kHeaderKey, 4, scrambled, kScrambledLen);
  auto at = [&](size_t off) { return scrambled + (off - kScrambledAt); };
  code_page_ = Get16(at(0x3C));
  db_key_ = Get32(at(0x3E));
  sort_order_ = Get16(at(0x6E));
  if (db_key_ != 0)
    for (uint32_t n = 1; n < file_pages_; ++n) Crypt(n, pages_[n]);
  // The global map must be readable before anything is allocated.
  if (pages_[1][0] != 0x01) ThrowCorrupt("page 1 is not the free-page map");
}

void PageFile::Crypt(uint32_t n, uint8_t* data) const {
  uint8_t key[4];
  Put32(key, db_key_ ^ n);
  Rc4Apply(key, 4, data, kPageSize);
}

const uint8_t* PageFile::Page(uint32_t n) const {
  if (n >= pages_.size()) ThrowCorrupt("page " + std::to_string(n) + " lies past the end of the file");
  return pages_[n];
}

uint8_t* PageFile::MutablePage(uint32_t n) {
  if (!writable_) throw Error(kErrReadOnly, "Cannot update. Database or object is read-only.");
  if (n >= pages_.size()) ThrowCorrupt("page " + std::to_string(n) + " lies past the end of the file");
  if (n == 0) ThrowCorrupt("the header page is never rewritten");
  MarkDirty(n);
  return pages_[n];
}

uint32_t PageFile::AllocatePage() {
  if (!writable_) throw Error(kErrReadOnly, "Cannot update. Database or object is read-only.");
  if (pages_.size() >= kMaxPages) throw Error(kErrIo, "The database has reached its maximum size.");
  uint32_t n = uint32_t(pages_.size());
  pages_.push_back(NewPageSlot());
  dirty_.push_back(0);
  MarkDirty(n);
  MarkAllocated(n);
  return n;
}

uint8_t* PageFile::NewPageSlot() {
  if (slab_free_ == 0) {
    slabs_.emplace_back(size_t(kSlabPages) * kPageSize);
    slab_free_ = kSlabPages;
  }
  const Slab& slab = slabs_.back();
  uint8_t* page = slab.data() + size_t(kSlabPages - slab_free_--) * kPageSize;
  // Cleared here, just before the page is filled, rather than the whole
  // slab at once.
  if (!slab.zeroed()) std::memset(page, 0, kPageSize);
  return page;
}

void PageFile::MarkAllocated(uint32_t page) {
  RowSpan map = GetRow(*this, MakeRowPointer(1, 0));
  uint32_t len = map.end - map.start;
  if (len < 5) ThrowCorrupt("free-page map row too short");
  uint8_t* row = MutablePage(1) + map.start;
  if (row[0] != 0x00) {
    // A reference map: clear the bit when a bitmap page covers the page; a
    // page no bitmap covers is already "not free".
    uint32_t per = (kPageSize - 4) * 8;
    uint32_t slot = page / per;
    if (1 + 4 * (slot + 1) > len) return;
    uint32_t bm = Get32(row + 1 + 4 * slot);
    if (bm == 0 || bm >= pages_.size()) return;
    uint32_t bit = page % per;
    MutablePage(bm)[4 + bit / 8] &= uint8_t(~(1u << (bit % 8)));
    return;
  }
  uint32_t start = Get32(row + 1);
  uint32_t bits = (len - 5) * 8;
  if (page >= start && page - start < bits) {
    uint32_t bit = page - start;
    row[5 + bit / 8] &= uint8_t(~(1u << (bit % 8)));
    return;
  }
  // Slide the window so that it starts at the new page: everything after it
  // lies past the end of the file and is free.
  Put32(row + 1, page);
  std::memset(row + 5, 0xFF, len - 5);
  row[5] &= 0xFE;
}

void PageFile::Flush(bool sync) {
  // After a failed write the file on disk may hold half of a change: it is
  // never written again, so that the failure cannot pass unseen.
  if (!write_failure_.empty()) throw Error(kErrIo, write_failure_);
  if (dirty_count_ == 0 && (!sync || unsynced_fd_ < 0)) return;
  if (!writable_) throw Error(kErrReadOnly, "Cannot update. Database or object is read-only.");
  try {
    int fd = unsynced_fd_;
    Fd opened(fd < 0 ? ::open(path_.c_str(), O_WRONLY | O_CLOEXEC) : -1);
    if (fd < 0) fd = opened.get();
    if (fd < 0) throw Error(kErrIo, "Could not open file '" + path_ + "' for writing.");
    if (dirty_count_ != 0) WriteDirtyPages(fd);
    if (sync) {
      if (::fsync(fd) != 0) ThrowIoError(errno);
      CloseUnsynced();
    } else {
      // The writes start for the disk while the caller goes on; the file
      // stays open for the sync that waits for them.
      if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL && errno != ENOSYS &&
          errno != ESPIPE)
        ThrowIoError(errno);
      if (unsynced_fd_ < 0) unsynced_fd_ = opened.release();
    }
  } catch (const Error& e) {
    write_failure_ = e.what();
    throw;
  }
  if (dirty_count_ != 0) {
    file_pages_ = uint32_t(pages_.size());
    ClearDirty();
  }
}

void PageFile::WriteDirtyPages(int fd) {
  // Runs of changed pages go out in large writes: straight from the pages,
  // or staged in one buffer and encrypted there when the file is encoded.
  constexpr uint32_t kRunPages = 256;
  std::vector<uint8_t> stage(db_key_ != 0 ? size_t(kRunPages) * kPageSize : 0);
  iovec parts[kRunPages];
  uint32_t n = 0, count = uint32_t(pages_.size());
  while (n < count) {
    if (!dirty_[n]) {
      ++n;
      continue;
    }
    uint32_t first = n, run = 0;
    while (n < count && dirty_[n] && run < kRunPages) {
      if (db_key_ != 0) {
        uint8_t* dst = stage.data() + size_t(run) * kPageSize;
        std::memcpy(dst, pages_[n], kPageSize);
        if (n >= 1) Crypt(n, dst);
        parts[run] = {dst, kPageSize};
      } else {
        parts[run] = {pages_[n], kPageSize};
      }
      ++n;
      ++run;
    }
    off_t at = off_t(first) * kPageSize;
    iovec* part = parts;
    int left = int(run);
    while (left > 0) {
      ssize_t w = ::pwritev(fd, part, left, at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ThrowIoError(w < 0 ? errno : ENOSPC);
      at += w;
      // Step over what was written; a short write resumes inside a part.
      while (left > 0 && size_t(w) >= part->iov_len) {
        w -= ssize_t(part->iov_len);
        ++part;
        --left;
      }
      if (left > 0 && w > 0) {
        part->iov_base = static_cast<uint8_t*>(part->iov_base) + w;
        part->iov_len -= size_t(w);
      }
    }
  }
}

void PageFile::Discard() {
  if (path_.empty()) return;  // an in-memory image is never changed
  Load();
}

}  // namespace jet
