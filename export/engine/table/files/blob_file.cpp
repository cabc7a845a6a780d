/*
 * Stores blobs as chains of fixed-size blocks in a file and moves them between that file and
 * memory. TBlobBuffer holds one whole blob and walks its chain through a cursor link;
 * TLocalBlobAccess passes those calls on to TBlobFile, which serves blocks from its cache or the
 * disk. A true result hands out a pinned block that the caller must release, while false means the
 * walk has to start over. Changed blocks stay dirty in the cache until FlushBlocks, and the
 * header, which holds the block count and the head of the free chain, waits for WriteHeader.
 */
#include "engine/table/files/blob_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "engine/library/scramble.h"
#include "engine/table/files/table_file_common.h"
#include "platform/system.h"

namespace korvax {
namespace {

// Passed as the second argument when the read, write and blob buffers are resized.
constexpr std::int32_t kIoBlock = 4096;
// Caps one read at 16 MB, so that the byte count of a run fits in 32 bits.
constexpr std::int64_t kMaxReadRunBytes = 1 << 24;
// A cursor that keeps reporting changes gets this many fresh starts.
constexpr int kMaxRestarts = 64;

void Scramble(void* p, std::int32_t n) { ScrambleBuffer(p, n, kTableScrambleSeed1, kTableScrambleSeed2); }
void Unscramble(void* p, std::int32_t n) {
  UnscrambleBuffer(p, n, kTableScrambleSeed1, kTableScrambleSeed2);
}

}  // namespace

// ---- TBlock ---------------------------------------------------------------------

TBlock::TBlock(TBlobFile* owner) : owner_(owner) { Resize(); }

// Follows the owner's current block size. At least one byte is requested, so that a block without
// a data area still gets a buffer, while dataSize_ keeps the real size of 0.
void TBlock::Resize() {
  const std::int32_t size = owner_ ? owner_->GetBlockDataSize() : 0;
  if (size != dataSize_ || !data_.Data()) {
    data_.Resize(std::max(size, 1), 64);
    dataSize_ = std::max(size, 0);
  }
}

// Like the other setters, marks the block dirty only when the value differs, so that storing the
// same value again causes no disk write.
void TBlock::SetBlobSize(std::uint32_t size) {
  if (totalSize_ != size) {
    totalSize_ = size;
    Dirty = 1;
  }
}
void TBlock::SetBlobId(std::uint32_t id) {
  if (blobId_ != id) {
    blobId_ = id;
    Dirty = 1;
  }
}
void TBlock::SetPriorBlock(std::uint32_t block) {
  if (prior_ != block) {
    prior_ = block;
    Dirty = 1;
  }
}
void TBlock::SetNextBlock(std::uint32_t block) {
  if (next_ != block) {
    next_ = block;
    Dirty = 1;
  }
}

// Returns fewer bytes than asked when the used part ends earlier: with 300 bytes used, 200 asked
// at offset 200 give 100, and at offset 400 give 0. Callers take a short count as the end of the
// data.
std::int32_t TBlock::ReadData(std::int32_t offset, std::int32_t count, void* target) const {
  if (count < 0 || count > dataSize_ || offset < 0 || offset > dataSize_)
    owner_->RaiseTableError(KORVAX_INVALIDBLOBLEN);
  // used_ comes from the disk image and may exceed the data area, so it is capped before it bounds
  // the copy.
  const std::int32_t used = std::min<std::int32_t>(used_, dataSize_);
  const std::int32_t n = std::max(0, std::min(count, used - offset));
  if (n > 0) std::memcpy(target, data_.Data() + offset, static_cast<std::size_t>(n));
  return n;
}

std::int32_t TBlock::WriteData(std::int32_t offset, std::int32_t count, const void* source) {
  // The sum is taken in 64 bits, so a large offset plus count cannot wrap around and pass the
  // check.
  if (count < 0 || offset < 0 || static_cast<std::int64_t>(offset) + count > dataSize_)
    owner_->RaiseTableError(KORVAX_INVALIDBLOBLEN);
  if (count > 0) std::memcpy(data_.Data() + offset, source, static_cast<std::size_t>(count));
  // The used length ends where this write ends, even if more was used before: 100 bytes written at
  // offset 0 of a block with 400 used leave 100.
  used_ = static_cast<std::uint16_t>(offset + count);
  Dirty = 1;
  return count;
}

// The image must hold a whole block and is unscrambled in place, so it can be decoded only once.
// Header and data are scrambled separately, which lets PeekNextLink decode a header without
// reading the data behind it.
void TBlock::ReadFromBuffer(std::uint8_t* image) {
  Resize();
  if (owner_ && owner_->Encrypted()) {
    Unscramble(image, kBlockHeaderSize);
    Unscramble(image + kBlockHeaderSize, dataSize_);
  }
  TBlockHeader h;
  std::memcpy(&h, image, sizeof h);
  prior_ = h.Prior;
  next_ = h.Next;
  used_ = h.Used;
  blobId_ = h.BlobId;
  totalSize_ = h.TotalSize;
  std::memcpy(data_.Data(), image + kBlockHeaderSize, static_cast<std::size_t>(dataSize_));
  Dirty = 0;
}

// Scrambles the copy in the target, never the block's own data, so the cached block stays readable
// after a flush.
void TBlock::WriteToBuffer(std::uint8_t* target) {
  const TBlockHeader h{prior_, next_, used_, blobId_, totalSize_};
  std::memcpy(target, &h, sizeof h);
  std::memcpy(target + kBlockHeaderSize, data_.Data(), static_cast<std::size_t>(dataSize_));
  if (owner_ && owner_->Encrypted()) {
    Scramble(target, kBlockHeaderSize);
    Scramble(target + kBlockHeaderSize, dataSize_);
  }
  Dirty = 0;
}

// Keeps Number but drops links, id and contents. Dirty ends as 0, so a cleared block reaches the
// disk only after a later setter or WriteData marks it.
void TBlock::Clear() {
  Resize();
  std::memset(data_.Data(), 0, static_cast<std::size_t>(data_.Capacity()));
  prior_ = next_ = 0;
  used_ = 0;
  blobId_ = totalSize_ = 0;
  Dirty = 0;
}

// ---- TBlobFile: lifecycle and header ------------------------------------------------

TBlobFile::TBlobFile(TTableFileOwner* owner)
    : owner_(owner),
      cache_([this] { return new TBlock(this); }, kBlockPoolLimit, kBlockCacheGrowth) {}

TBlobFile::~TBlobFile() {
  if (IsOpen) TBlobFile::Close();
}

void TBlobFile::RaiseTableError(EngineErrorCode code) const {
  RaiseTableFileError(owner_, FileName, code);
}

// Zero selects the default size. A real change empties the cache without writing it, because the
// cached blocks have buffers and file offsets of the old size; changes worth keeping must be
// flushed first.
void TBlobFile::SetBlockSize(std::uint32_t size) {
  if (size == 0) size = kDefaultBlobBlockSize;
  // Sizes the block header cannot live in, or that the file's 16-bit block
  // size cannot hold, come only from a damaged data header.
  if (size < kMinBlobBlockSize || size > 65535) RaiseTableError(KORVAX_HEADERCORRUPT);
  if (size != blockSize_) {
    ClearCache();
    blockSize_ = static_cast<std::uint16_t>(size);
  }
}

// The cache limit is the smaller of the byte budget in blocks and the block count: 1048576 bytes
// at 512 per block allow 2048 blocks, unless the count setting is lower. While the block size is
// still 0 only the count applies.
void TBlobFile::ComputeLimits() {
  const TTableFileSettings settings = owner_ ? owner_->FileSettings() : TTableFileSettings{};
  const std::int32_t bytes = settings.BlobCacheBytes;
  const std::int32_t count = settings.BlobCacheCount;
  cache_.SetLimit(blockSize_ == 0 ? count : std::min<std::int32_t>(bytes / blockSize_, count));
  blocksPerRead_ = blockSize_ == 0 ? 1 : std::max(kBlockReadBytes / blockSize_, 1);
}

// The block size must be set before opening, since it is not read from this file's header. When
// the header cannot be read the file is closed again, so a failed Open leaves no open handle.
void TBlobFile::Open() {
  if (IsOpen) return;
  TFileHandler::Open();
  try {
    if (blockSize_ < kMinBlobBlockSize) RaiseTableError(KORVAX_HEADERCORRUPT);
    ReadHeader();
    ComputeLimits();
  } catch (...) {
    TBlobFile::Close();
    throw;
  }
}

// Writes nothing: dirty blocks and a changed header are lost unless FlushBlocks and WriteHeader
// ran before.
void TBlobFile::Close() {
  ClearCache();
  TFileHandler::Close();
}

void TBlobFile::CreateFile() {
  if (blockSize_ < kMinBlobBlockSize) RaiseTableError(KORVAX_HEADERCORRUPT);
  TFileHandler::CreateFile();
  ClearCache();
  std::memset(&header_, 0, sizeof header_);
  header_.Version = kTableFileVersion;
  header_.FreeHead = 0;
  // Blocks are numbered from 1, which leaves 0 free to mean "no block" in links, in FreeHead and
  // in FirstBlock. The header is only marked here; WriteHeader stores it.
  header_.NextBlockNumber = 1;
  header_.HeaderChanged = 1;
  ComputeLimits();
}

// Returns a decoded copy and leaves header_ alone, so that a caller can compare the two.
TBlobHeader TBlobFile::ReadStoredHeader() {
  TBlobHeader h = ReadRawStoredHeader();
  if (encrypted_) Unscramble(&h, kBlobHeaderSize);
  return h;
}

TBlobHeader TBlobFile::ReadRawStoredHeader() {
  TBlobHeader h;
  ReadBufferAt(0, &h, kBlobHeaderSize);
  return h;
}

// Replaces the header in memory, including changes to it that were not written. The free set goes
// with it, because it was built from the old chain head.
void TBlobFile::ReadHeader() {
  header_ = ReadStoredHeader();
  header_.HeaderChanged = 0;
  ForgetFreeSet();
}

// Detects writes by others from a counter that differs from ours. On true the stored header is
// already taken over, but the cached blocks stay; dropping them is up to the caller.
bool TBlobFile::HeaderChanged() {
  TBlobHeader h = ReadRawStoredHeader();
  // The scrambler works byte by byte from the header's start: the counter
  // unscrambles on its own, and the rest only when it moved.
  std::uint32_t counter = h.ChangeCounter;
  if (encrypted_) Unscramble(&counter, static_cast<std::int32_t>(sizeof counter));
  if (counter == header_.ChangeCounter) return false;
  if (encrypted_) Unscramble(&h, kBlobHeaderSize);
  header_ = h;
  header_.HeaderChanged = 0;
  ForgetFreeSet();
  return true;
}

bool TBlobFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderChanged) return false;
  // Raised before the copy is made, so that file and memory hold the same counter; otherwise
  // HeaderChanged would report our own write as a foreign one.
  ++header_.ChangeCounter;
  // Scrambling works on this copy, so header_ stays plain and usable.
  TBlobHeader image = header_;
  if (encrypted_) Scramble(&image, kBlobHeaderSize);
  {
    AccessGuard guard(*this);
    Seek(0, 0);
    WriteBuffer(&image, kBlobHeaderSize);
  }
  if (owner_) owner_->SetWritten();
  // Cleared only after the write, so that a write that raises leaves the header marked for the
  // next try.
  header_.HeaderChanged = 0;
  return true;
}

// The counter moves here and again in WriteHeader: 5 becomes 6 now and 7 in the file. Readers test
// only for a difference, so the size of the step does not matter.
void TBlobFile::MarkHeaderChanged() {
  ++header_.ChangeCounter;
  header_.HeaderChanged = 1;
  if (owner_) owner_->SetWritten();
}

void TBlobFile::CheckVersion() {
  if (header_.Version != kTableFileVersion) RaiseTableError(KORVAX_OLDVERSION);
}

void TBlobFile::CheckHeader(bool sizeKnown) {
  CheckVersion();
  // The block count must be what the file holds: everything sized from it
  // (the free set, read runs, chain walks) stays within the file.
  // (Blocks appended here and not written yet are not in the file: only a
  // header as the file holds it is compared with the file.)
  if (header_.NextBlockNumber < 1) RaiseTableError(KORVAX_HEADERCORRUPT);
  // A count of 0 is a file without blocks, and then the only valid chain head is 0, which the
  // check of the head below enforces.
  const std::int64_t blocks = GetBlockCount();
  if (!header_.HeaderChanged && blocks > BlocksInFile(sizeKnown)) RaiseTableError(KORVAX_HEADERCORRUPT);
  const std::int64_t head = header_.FreeHead;
  if (head != 0 && (blocks <= 0 || head < 1 || head > blocks))
    RaiseTableError(KORVAX_HEADERCORRUPT);
}

// Counts whole blocks only: 1100 bytes behind the header hold 2 blocks of 512, and the partial
// rest is ignored. With sizeKnown an already known size is used when there is one, instead of
// asking for the file size.
std::int64_t TBlobFile::BlocksInFile(bool sizeKnown) {
  if (blockSize_ == 0) return 0;
  std::int64_t size = 0;
  {
    AccessGuard guard(*this);
    if (!sizeKnown || !KnownFileSize(size)) size = GetFileSize();
  }
  return size <= kBlobHeaderSize ? 0 : (size - kBlobHeaderSize) / blockSize_;
}

void TBlobFile::EmptyFile() {
  // Dropped first, so that no dirty block of the old contents can be flushed into the emptied file
  // later.
  ClearCache();
  {
    AccessGuard guard(*this);
    Seek(0, kBlobHeaderSize);
    WriteBuffer(nullptr, 0);
  }
  if (owner_ && owner_->FileSettings().ForceBufferFlush) FlushFile();
  header_.Version = kTableFileVersion;
  header_.NextBlockNumber = 1;
  header_.FreeHead = 0;
  // The new header exists only in memory until WriteHeader runs.
  header_.HeaderChanged = 1;
}

// NextBlockNumber is the number the next appended block will get, so 1 means no blocks and 8 means
// blocks 1 to 7.
std::int64_t TBlobFile::GetBlockCount() const {
  return static_cast<std::int64_t>(header_.NextBlockNumber) - 1;
}

// Rounds up: with 500 data bytes per block, 1000 bytes take 2 blocks, 1001 take 3 and 0 take none.
// The 64-bit sum keeps sizes close to 4 GB from wrapping.
std::int64_t TBlobFile::BlocksForSize(std::uint32_t size) const {
  const std::int64_t per = GetBlockDataSize();
  return per <= 0 ? 0 : (static_cast<std::int64_t>(size) + per - 1) / per;
}

// Block 1 starts right behind the file header; with 512-byte blocks, block 3 starts 1024 bytes
// after it.
std::int64_t TBlobFile::BlockOffset(std::int64_t number) const {
  return kBlobHeaderSize + (number - 1) * static_cast<std::int64_t>(blockSize_);
}

// Takes the header as it arrives, without the unscrambling that a header from the file gets. A
// short reply raises before header_ is touched.
void TBlobFile::ReadHeaderFromReply(TReplySource& reply) {
  TBlobHeader h;
  if (reply.ReadReplyData(&h, kBlobHeaderSize) != kBlobHeaderSize)
    RaiseTableError(KORVAX_HEADERCORRUPT);
  header_ = h;
  header_.HeaderChanged = 0;
  ForgetFreeSet();
}

// ---- Blocks ----------------------------------------------------------------------------

TBlock* TBlobFile::TakeCacheSlot(std::int32_t number, bool forImage) {
  // While the owner holds the transaction lock, no dirty block may be written just to make room;
  // the cache then grows past its limit until TrimCache.
  const bool mayFlush = !(owner_ && owner_->HoldsTransactionLock());
  TBlock* b = cache_.TakeSlot(
      number, mayFlush, [this] { FlushBlocks(); }, [this] { RaiseTableError(KORVAX_MEMOCORRUPT); });
  // A block read from disk takes its whole header and data from the image.
  if (!forImage) b->Clear();
  return b;
}

// Tries the cache first and goes to disk only on a miss. True returns the block with one pin
// added, which ReleaseBlock takes back; false means the cursor must start over, with out null and
// nothing pinned.
bool TBlobFile::GetBlock(TTableCursorLink* cursor, std::int32_t number, TBlock*& out,
                         std::int32_t readAheadCount, bool readAhead, bool append) {
  out = nullptr;
  if (number <= 0) RaiseTableError(KORVAX_MEMOCORRUPT);
  if (append) {
    // Appending is allowed only at the very end, so the block numbers keep no gaps.
    if (number != static_cast<std::int64_t>(header_.NextBlockNumber))
      RaiseTableError(KORVAX_MEMOCORRUPT);
    // End offset of the new block: header size plus number times block size, checked before
    // anything changes.
    const std::int64_t end = static_cast<std::int64_t>(number) * blockSize_ + kBlobHeaderSize;
    if (number > kMaxBlockNumber || end > kMaxTableFileBytes) RaiseTableError(KORVAX_TABLEFULL);
    TBlock* b = TakeCacheSlot(number);
    cache_.Append(b);
    b->AddRef();
    // Counted only once the slot is cached, so a failure while finding a slot leaves the header as
    // it was.
    ++header_.NextBlockNumber;
    header_.HeaderChanged = 1;
    out = b;
    return true;
  }
  if (TBlock* hit = cache_.Find(number)) {
    hit->AddRef();
    out = hit;
    return true;
  }
  // Asked only after a cache miss, before the disk is read, so hits cost no check.
  if (CursorMustRestart(owner_, cursor)) return false;

  const std::int64_t count = GetBlockCount();
  if (number > count) RaiseTableError(KORVAX_MEMOCORRUPT);
  std::int64_t run = 1;
  if (readAhead)
    run = std::min<std::int64_t>({blocksPerRead_, std::max(readAheadCount, 1),
                                  count + 1 - number});
  // The window never passes the last block and is at least one block long, even without
  // read-ahead. For 512-byte blocks the cap is 32768 blocks.
  run = std::clamp<std::int64_t>(run, 1, kMaxReadRunBytes / blockSize_);
  const std::int32_t bytes = static_cast<std::int32_t>(run * blockSize_);
  readBuffer_.Resize(bytes, kIoBlock);
  TBlock* pinned = nullptr;
  // Tells FlushBlocks which stretch is being read; it is reset on both ways out, or later flushes
  // would go on skipping these blocks.
  readWindowPosition_ = BlockOffset(number);
  readWindowLength_ = bytes;
  try {
    // Only the asked block must be there: the blocks read ahead may lie
    // beyond the end of a file whose header claims more than it holds.
    const std::int32_t got =
        ReadTableWindow(*this, owner_, readWindowPosition_, readBuffer_.Data(), bytes, blockSize_);
    const std::int64_t whole = got / blockSize_;
    for (std::int64_t i = 0; i < run && i < whole; ++i) {
      const std::int32_t n = static_cast<std::int32_t>(number + i);
      std::uint8_t* image = readBuffer_.Data() + i * blockSize_;
      TBlock* b = cache_.Fill(n, image, [this](std::int32_t k) { return TakeCacheSlot(k, true); });
      // The asked block is pinned before the next ones are filled in, because finding slots for
      // those could otherwise pick it as a victim.
      if (i == 0) {
        b->AddRef();
        pinned = b;
      }
    }
    readWindowPosition_ = 0;
    readWindowLength_ = 0;
    if (!pinned) RaiseTableError(KORVAX_MEMOCORRUPT);
    out = pinned;
    return true;
  } catch (...) {
    readWindowPosition_ = 0;
    readWindowLength_ = 0;
    if (pinned) pinned->Release();
    throw;
  }
}

// Accepts null and nulls the caller's reference, so error paths can release a block that was
// already given back.
void TBlobFile::ReleaseBlock(TBlock*& block) {
  if (block) block->Release();
  block = nullptr;
}

// A result equal to NextBlockNumber means that the free chain is empty and the block has to be
// appended: with FreeHead 0 and NextBlockNumber 8 it returns 8.
std::int64_t TBlobFile::GetFreeBlockNumber() const {
  if (header_.FreeHead == 0) return header_.NextBlockNumber;
  // A free chain leaving the file would hand out a block that is not there.
  if (static_cast<std::int64_t>(header_.FreeHead) > GetBlockCount())
    RaiseTableError(KORVAX_MEMOCORRUPT);
  return header_.FreeHead;
}

bool TBlobFile::TakeFreeBlock(TTableCursorLink* cursor, TBlock*& out) {
  const std::int64_t number = GetFreeBlockNumber();
  const bool append = number == static_cast<std::int64_t>(header_.NextBlockNumber);
  if (!GetBlock(cursor, static_cast<std::int32_t>(number), out, 1, false, append)) return false;
  if (!append) {
    // The link must be read before Clear wipes it. A block linking to itself would keep the chain
    // from ever ending, so it counts as the last one.
    const std::uint32_t next = out->NextBlock();
    header_.FreeHead = next == static_cast<std::uint32_t>(number) ? 0 : next;
    header_.HeaderChanged = 1;
    MarkFree(static_cast<std::int32_t>(number), false);
  }
  out->Clear();
  return true;
}

// Pushes the block on the front of the chain. From an empty chain, freeing 7 gives head 7 with
// link 0; freeing 3 next gives head 3 with link 7. The caller keeps its pin and must still release
// the block.
void TBlobFile::FreeBlock(TBlock* block) {
  if (!block) return;
  // Freeing a free block again would cut the free chain or close it into a
  // cycle.
  if (header_.FreeHead == static_cast<std::uint32_t>(block->Number) || IsFreeBlock(block->Number))
    return;
  const std::int64_t free = header_.FreeHead == 0 ? header_.NextBlockNumber : header_.FreeHead;
  block->SetNextBlock(free == static_cast<std::int64_t>(header_.NextBlockNumber)
                          ? 0
                          : static_cast<std::uint32_t>(free));
  header_.FreeHead = static_cast<std::uint32_t>(block->Number);
  header_.HeaderChanged = 1;
  MarkFree(block->Number, true);
}

// Frees the whole chain and sets the caller's firstBlock to 0. False comes only from fetching the
// first block, before anything is freed, so the caller can simply try again.
bool TBlobFile::FreeBlob(TTableCursorLink* cursor, std::int32_t& firstBlock, bool tolerant,
                         std::int32_t recordNumber, std::uint32_t blobId) {
  if (firstBlock == 0) return true;
  if (firstBlock < 0 || firstBlock > GetBlockCount()) RaiseTableError(KORVAX_MEMOCORRUPT);
  TBlock* first = nullptr;
  if (!GetBlock(cursor, firstBlock, first, 1, false)) return false;
  std::int64_t blocks = 0;
  try {
    if (IsFreeBlock(firstBlock)) {
      // Freed before (the blob was deleted already): nothing is left to free.
      if (!tolerant) RaiseTableError(KORVAX_MEMOCORRUPT);
      ReleaseBlock(first);
      firstBlock = 0;
      return true;
    }
    if (first->BlobId() != blobId) {
      if (!tolerant) RaiseTableError(KORVAX_MEMOCORRUPT);
      // Gives the block the expected id, so that the same check in FreeBlocksFrom passes.
      first->SetBlobId(blobId);
    }
    // Serves only as a read-ahead hint, so a wrong stored size cannot decide how many blocks are
    // freed; the links do that.
    blocks = std::min<std::int64_t>(BlocksForSize(first->BlobSize()), 1 << 20);
  } catch (...) {
    ReleaseBlock(first);
    throw;
  }
  // The walk is not restarted half-way: freed blocks are already on the
  // free chain, so no synchronisation runs inside it.
  FreeBlocksFrom(nullptr, first, tolerant, recordNumber, blobId, static_cast<std::int32_t>(blocks));
  firstBlock = 0;
  return true;
}

// Takes over the caller's pin on the block in every outcome; the caller must not release it again.
bool TBlobFile::FreeBlocksFrom(TTableCursorLink* cursor, TBlock* block, bool tolerant,
                               std::int32_t recordNumber, std::uint32_t blobId,
                               std::int32_t blockCount) {
  TBlock* current = block;
  if (!current) return true;
  try {
    if (IsFreeBlock(current->Number)) {
      if (!tolerant) RaiseTableError(KORVAX_MEMOCORRUPT);
      ReleaseBlock(current);
      return true;
    }
    if (current->BlobId() != blobId) {
      if (!tolerant) RaiseTableError(KORVAX_MEMOCORRUPT);
      current->SetBlobId(blobId);
    }
    std::int32_t readAhead = std::max(blockCount - 1, 1);
    const std::int64_t count = GetBlockCount();
    std::int64_t walked = 1;
    while (current->NextBlock() != 0) {
      const std::int64_t n = current->NextBlock();
      if (n < 1 || n > count) RaiseTableError(KORVAX_MEMOCORRUPT);
      // Every block freed on this walk joins the free set, so a cycle meets
      // a free block (or the current one) as well.
      const bool stop = n == current->Number || IsFreeBlock(static_cast<std::int32_t>(n)) ||
                        walked >= count;
      if (stop) {
        if (!tolerant) RaiseTableError(KORVAX_MEMOCORRUPT);
        break;
      }
      TBlock* next = nullptr;
      // Fetched before the current block is freed, because FreeBlock overwrites the link that
      // leads here.
      GetBlock(nullptr, static_cast<std::int32_t>(n), next, readAhead, true);
      readAhead = std::max(readAhead - 1, 1);
      // More than our own pin means that someone else is using the block, so it must not go on the
      // free chain.
      if (next->UseCount > 1 || (next->BlobId() != blobId && !tolerant)) {
        ReleaseBlock(next);
        RaiseTableError(KORVAX_MEMOCORRUPT);
      }
      next->SetBlobId(blobId);
      FreeBlock(current);
      ReleaseBlock(current);
      current = next;
      ++walked;
    }
    FreeBlock(current);
    ReleaseBlock(current);
  } catch (...) {
    ReleaseBlock(current);
    throw;
  }
  (void)cursor;
  (void)recordNumber;
  return true;
}

// Reads a link without pinning the block or moving it in the cache order. The cached copy goes
// first, as it may hold a link not yet written. A header that cannot be read in full gives false.
bool TBlobFile::PeekNextLink(std::int32_t number, std::uint32_t& next) {
  if (const TBlock* cached = cache_.Peek(number)) {
    next = cached->NextBlock();
    return true;
  }
  TBlockHeader h;
  const std::int32_t got = ReadBufferAt(BlockOffset(number), &h, kBlockHeaderSize, true);
  if (got < kBlockHeaderSize) return false;
  if (encrypted_) Unscramble(&h, kBlockHeaderSize);
  next = h.Next;
  return true;
}

// Walks the free chain once and keeps the result until ForgetFreeSet. The walk ends at link 0, a
// link out of range, an unreadable block, a repeated block or after as many steps as there are
// blocks, and what was found up to then stands.
void TBlobFile::EnsureFreeSet() {
  if (freeSetValid_) return;
  const std::int64_t count = std::max<std::int64_t>(GetBlockCount(), 0);
  // The set grows only to blocks that the file or the cache really holds: a
  // damaged count in a header never sizes it.
  freeSet_.clear();
  std::int64_t n = header_.FreeHead;
  for (std::int64_t steps = 0; n != 0 && steps < count; ++steps) {
    if (n < 1 || n > count) break;
    std::uint32_t next = 0;
    if (!PeekNextLink(static_cast<std::int32_t>(n), next)) break;
    const auto at = static_cast<std::size_t>(n);
    // Indexed directly by block number, so place 0 stays unused.
    if (at >= freeSet_.size()) freeSet_.resize(at + 1, false);
    if (freeSet_[at]) break;
    freeSet_[at] = true;
    n = next;
  }
  freeSetValid_ = true;
}

bool TBlobFile::IsFreeBlock(std::int32_t number) {
  EnsureFreeSet();
  return number >= 1 && static_cast<std::size_t>(number) < freeSet_.size() &&
         freeSet_[static_cast<std::size_t>(number)];
}

void TBlobFile::MarkFree(std::int32_t number, bool free) {
  // Without a valid set nothing needs recording: the next EnsureFreeSet walks the chain from the
  // current head and sees the change.
  if (!freeSetValid_ || number < 1) return;
  if (static_cast<std::size_t>(number) >= freeSet_.size())
    freeSet_.resize(static_cast<std::size_t>(number) + 1, false);
  freeSet_[static_cast<std::size_t>(number)] = free;
}

// The run must hold consecutive numbers in ascending order, since one write at the first block's
// offset covers them all.
void TBlobFile::WriteBlockRun(const std::vector<TBlock*>& run) {
  const std::int32_t bytes = static_cast<std::int32_t>(run.size()) * blockSize_;
  writeBuffer_.Resize(bytes, kIoBlock);
  for (std::size_t i = 0; i < run.size(); ++i)
    run[i]->WriteToBuffer(writeBuffer_.Data() + static_cast<std::ptrdiff_t>(i) * blockSize_);
  WriteBufferAt(BlockOffset(run.front()->Number), writeBuffer_.Data(), bytes);
  if (owner_) owner_->SetWritten();
}

// Writes the dirty unpinned blocks in runs of up to 1 MB, which is 2048 blocks of 512 bytes, and
// returns false when there was nothing to write.
bool TBlobFile::FlushBlocks() {
  const std::int64_t windowEnd = readWindowPosition_ + readWindowLength_;
  const std::size_t maxRun = std::max<std::size_t>(1, (1u << 20) / blockSize_);
  return cache_.FlushDirty(
      maxRun,
      [&](const TBlock* b) {
        const std::int64_t at = BlockOffset(b->Number);
        // Filling a read window can trigger a flush. A dirty block inside the window, once
        // written, would count as unchanged, and Fill would replace its newer contents with the
        // older image already in the read buffer.
        return readWindowLength_ > 0 && at >= readWindowPosition_ && at < windowEnd;
      },
      [this](const std::vector<TBlock*>& run) { WriteBlockRun(run); });
}

// Drops dirty blocks unwritten. The free set goes too, because its links may have come from those
// blocks.
void TBlobFile::ClearCache() {
  cache_.Clear();
  ForgetFreeSet();
}

void TBlobFile::TrimCache() {
  // Brings back the configured limit first, since TakeSlot raises it whenever it finds no victim;
  // Trim then evicts down to it.
  ComputeLimits();
  cache_.Trim([this] { FlushBlocks(); }, [this] { RaiseTableError(KORVAX_MEMOCORRUPT); });
}

// ---- Locks -------------------------------------------------------------------------------

bool TBlobFile::WriteLock() {
  return RetryTableLock(
      sleep_, [this] { return SetRegionLock(true, kBlobWriteLockOffset, kBlobWriteLockLength); });
}

bool TBlobFile::WriteUnlock() {
  return SetRegionLock(false, kBlobWriteLockOffset, kBlobWriteLockLength);
}

// Locks one byte at a random slot from 1 to 65535, so that several readers can hold locks side by
// side. Each retry draws a new slot, and the caller must pass the final one to ReadUnlock.
bool TBlobFile::ReadLock(std::int32_t& slot) {
  const auto draw = [this] {
    std::int32_t s = (slotSource_ ? slotSource_() : std::rand()) & 0xFFFF;
    // Slot 0 would lock the base offset itself, so it is moved to 1.
    return s == 0 ? 1 : s;
  };
  for (std::int32_t attempt = 0; attempt <= kLockRetries; ++attempt) {
    slot = draw();
    if (attempt > 0) (sleep_ ? sleep_ : platform::Sleep)(kLockRetrySleepMs);
    if (SetRegionLock(true, kBlobReadLockBase - slot, 1)) return true;
  }
  return false;
}

bool TBlobFile::ReadUnlock(std::int32_t slot) {
  return SetRegionLock(false, kBlobReadLockBase - slot, 1);
}

// ---- TLocalBlobAccess ----------------------------------------------------------------------

TLocalBlobAccess::TLocalBlobAccess(TBlobFile& file, TTableCursorLink* cursor) : file_(file), cursor_(cursor) {}

TLocalBlobAccess::~TLocalBlobAccess() = default;

// Reuses the one kept buffer object, and with it its memory; Reset removes the state of the blob
// it held before.
std::unique_ptr<TBlobBuffer> TLocalBlobAccess::NewBuffer() {
  if (!spare_) return std::make_unique<TBlobBuffer>(this);
  std::unique_ptr<TBlobBuffer> buffer = std::move(spare_);
  buffer->Reset(this);
  return buffer;
}

void TLocalBlobAccess::KeepBuffer(std::unique_ptr<TBlobBuffer> buffer) noexcept {
  // Under AddressSanitizer nothing is kept, so that a use of a freed blob's
  // buffer is still caught.
  if (TSpareMemory::kEnabled && buffer && buffer->Cursor() == this) spare_ = std::move(buffer);
}

std::string TLocalBlobAccess::TableName() const {
  return file_.Owner() ? file_.Owner()->TableName() : file_.FileName;
}
std::string TLocalBlobAccess::DatabaseName() const {
  return file_.Owner() ? file_.Owner()->DatabaseName() : std::string();
}
bool TLocalBlobAccess::GetBlobBlock(std::int32_t number, TBlock*& block,
                                    std::int32_t readAheadCount, bool readAhead) {
  return file_.GetBlock(cursor_, number, block, readAheadCount, readAhead);
}
bool TLocalBlobAccess::TakeFreeBlobBlock(TBlock*& block) {
  return file_.TakeFreeBlock(cursor_, block);
}
void TLocalBlobAccess::ReleaseBlobBlock(TBlock*& block) { file_.ReleaseBlock(block); }
std::int64_t TLocalBlobAccess::GetBlobBlockCount(std::uint32_t size) {
  return file_.BlocksForSize(size);
}
std::int64_t TLocalBlobAccess::GetBlobFileBlockCount() { return file_.GetBlockCount(); }
std::int32_t TLocalBlobAccess::GetBlobBlockDataSize() { return file_.GetBlockDataSize(); }
bool TLocalBlobAccess::DeleteBlobBlocks(std::int32_t& firstBlock, bool tolerant,
                                        std::int32_t recordNumber, std::uint32_t blobId) {
  return file_.FreeBlob(cursor_, firstBlock, tolerant, recordNumber, blobId);
}
bool TLocalBlobAccess::FreeBlobBlocksFrom(TBlock* block, bool tolerant, std::int32_t recordNumber,
                                          std::uint32_t blobId, std::int32_t blockCount) {
  return file_.FreeBlocksFrom(cursor_, block, tolerant, recordNumber, blobId, blockCount);
}
// Local access has no request or reply stream. TBlobBuffer calls this pair only when
// IsRemoteCursor is true, so reaching it here is an error.
void TLocalBlobAccess::WriteRequestData(const void*, std::int32_t) {
  file_.RaiseTableError(KORVAX_INVALIDBLOBHANDLE);
}
std::int32_t TLocalBlobAccess::ReadReplyData(void*, std::int32_t) {
  file_.RaiseTableError(KORVAX_INVALIDBLOBHANDLE);
}

// ---- TBlobBuffer ------------------------------------------------------------------------------

TBlobBuffer::TBlobBuffer(TBlobCursorLink* cursor) : cursor_(cursor) {}

void TBlobBuffer::Raise(EngineErrorCode code) const {
  RaiseEngineError(code, {}, {}, cursor_->DatabaseName(), cursor_->TableName());
}

// Keeps moderate allocations for the next blob and drops those above kKeptBlobBytes, so one huge
// blob does not hold its memory. Old bytes may remain in a kept buffer, but size_ 0 hides them and
// SetSize zeroes them on growth.
void TBlobBuffer::Reset(TBlobCursorLink* cursor) noexcept {
  cursor_ = cursor;
  Modified = 0;
  BlobId = 0;
  RecordNumber = 0;
  FieldNumber = 0;
  FirstBlock = 0;
  OpenCount = 0;
  ServerHandle = 0;
  CursorValue1 = CursorValue2 = 0;
  size_ = 0;
  openedSize_ = 0;
  if (data_.Capacity() > kKeptBlobBytes) data_ = BlockBuffer();
  if (openedData_.Capacity() > kKeptBlobBytes) openedData_ = BlockBuffer();
}

// Sizes above 2147483647 are refused, because buffer lengths are signed 32-bit values. Shrinking
// to 0 keeps the buffer allocated.
void TBlobBuffer::SetSize(std::uint32_t size) {
  if (size == size_) return;
  if (size > 0x7FFFFFFFu) Raise(KORVAX_INVALIDBLOBLEN);
  if (size < size_ && data_.Data())
    std::memset(data_.Data() + size, 0, size_ - size);
  if (size > 0) data_.Resize(static_cast<std::int32_t>(size), kIoBlock);
  // What grows reads as zero, also where the block still holds bytes of an
  // earlier blob or of a load that failed.
  if (size > size_) std::memset(data_.Data() + size_, 0, size - size_);
  size_ = size;
  Modified = 1;
}

// Takes a separate copy of the current contents, so later edits of data_ do not change it; a
// second call replaces the first copy.
void TBlobBuffer::KeepOpenedData() {
  openedData_.Resize(static_cast<std::int32_t>(std::max<std::uint32_t>(size_, 1)), kIoBlock);
  if (size_ > 0) std::memcpy(openedData_.Data(), data_.Data(), size_);
  openedSize_ = size_;
}

void TBlobBuffer::Load() {
  if (cursor_->IsRemoteCursor()) {
    std::uint32_t size = 0;
    // The announced size is checked against the limit before any memory is allocated for it.
    if (cursor_->ReadReplyData(&size, 4) != 4 || size > cursor_->RemoteBlobSizeLimit())
      RaiseEngineError(KORVAX_UNCOMPRESS);
    data_.Resize(static_cast<std::int32_t>(std::max<std::uint32_t>(size, 1)), kIoBlock);
    size_ = size;
    const std::int32_t got =
        size > 0 ? cursor_->ReadReplyData(data_.Data(), static_cast<std::int32_t>(size)) : 0;
    Modified = 0;
    if (static_cast<std::uint32_t>(got) < size) Raise(KORVAX_ENDOFBLOB);
    return;
  }
  // LoadLocal returns false when the cursor has to start over; each try begins again at
  // FirstBlock.
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt)
    if (LoadLocal()) return;
  Raise(KORVAX_KEYORRECDELETED);
}

// Follows the chain from FirstBlock and returns false, with no block pinned, when the cursor must
// restart. A blob without a first block is simply empty.
bool TBlobBuffer::LoadLocal() {
  if (FirstBlock == 0) {
    size_ = 0;
    Modified = 0;
    return true;
  }
  TBlock* block = nullptr;
  // The first block comes with a full read window: a scan reads the blobs
  // of neighbouring records next, and their chains mostly lie right behind
  // this one, so one disk read (and one look at the other processes'
  // changes before it) serves many blobs instead of one.
  if (!cursor_->GetBlobBlock(FirstBlock, block, kMaxBlockNumber, true)) return false;
  std::uint32_t read = 0;
  std::uint32_t total = 0;
  try {
    // The id stored with the blob must match the one in its block; a difference means that the
    // block has since been given to another blob.
    if (block->BlobId() != BlobId) Raise(KORVAX_KEYORRECDELETED);
    total = block->BlobSize();
    const std::int64_t per = cursor_->GetBlobBlockDataSize();
    const std::int64_t blocks = cursor_->GetBlobFileBlockCount();
    // The stored size must fit the file's blocks before anything is
    // allocated for it.
    if (per <= 0 || static_cast<std::int64_t>(total) > blocks * per || total > 0x7FFFFFFFu)
      Raise(KORVAX_MEMOCORRUPT);
    // The buffer grows with the bytes the chain really yields, so a damaged
    // size costs no more memory than the chain holds.
    size_ = 0;
    while (read < total) {
      if (block->BlobId() != BlobId) Raise(KORVAX_KEYORRECDELETED);
      // Only our own pin may be on the block. A block that links to itself is caught here too,
      // because fetching it again while still held makes the count 2.
      if (block->UseCount > 1) Raise(KORVAX_MEMOCORRUPT);
      const std::int32_t want = static_cast<std::int32_t>(std::min<std::int64_t>(per, total - read));
      if (static_cast<std::int64_t>(read) + want > data_.Capacity()) {
        // Doubling keeps the number of copies low, with the blob size as the upper bound: at
        // capacity 4096, a need of 4500 out of 20000 bytes grows the buffer to 8192.
        const std::int64_t grown =
            std::max<std::int64_t>(static_cast<std::int64_t>(read) + want, 2LL * data_.Capacity());
        data_.Resize(static_cast<std::int32_t>(std::min<std::int64_t>(grown, total)), kIoBlock);
      }
      const std::int32_t got = block->ReadData(0, want, data_.Data() + read);
      read += static_cast<std::uint32_t>(got);
      // A short block ends the blob. Every further round thus adds a full block of bytes, so even
      // a cyclic chain stops once total is reached.
      if (got == 0 || got < want) break;
      if (read == total || block->NextBlock() == 0) break;
      const std::int64_t n = block->NextBlock();
      if (n < 1 || n > blocks) Raise(KORVAX_MEMOCORRUPT);
      // A block that is not cached comes with a full read window as the
      // first does: the rest of the chain and the blobs that follow it.
      TBlock* next = nullptr;
      if (!cursor_->GetBlobBlock(static_cast<std::int32_t>(n), next, kMaxBlockNumber, true)) {
        cursor_->ReleaseBlobBlock(block);
        return false;
      }
      cursor_->ReleaseBlobBlock(block);
      block = next;
    }
    cursor_->ReleaseBlobBlock(block);
  } catch (...) {
    cursor_->ReleaseBlobBlock(block);
    throw;
  }
  // The bytes that did arrive are kept even when the blob turns out too short and the error below
  // is raised.
  size_ = read;
  Modified = 0;
  if (read < total) Raise(KORVAX_ENDOFBLOB);
  return true;
}

void TBlobBuffer::Save() {
  if (cursor_->IsRemoteCursor()) {
    cursor_->WriteRequestData(&ServerHandle, 4);
    cursor_->WriteRequestData(&size_, 4);
    cursor_->WriteRequestData(data_.Data(), static_cast<std::int32_t>(size_));
    Modified = 0;
    return;
  }
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt)
    if (SaveLocal()) return;
  Raise(KORVAX_KEYORRECDELETED);
}

// Writes into the blob's old chain as far as it reaches, then into free blocks, and frees what is
// left over. With 500 bytes per block and an old chain 4, 5, 6, 7, a new size of 900 puts 500
// bytes in 4 and 400 in 5, then frees 6 and 7.
bool TBlobBuffer::SaveLocal() {
  if (size_ == 0) {
    Modified = 0;
    return true;
  }
  TBlock* block = nullptr;
  bool oldChain = false;
  std::uint32_t oldId = 0;
  std::uint32_t oldSize = 0;
  if (FirstBlock != 0) {
    if (!cursor_->GetBlobBlock(FirstBlock, block, 1, false)) return false;
    oldChain = true;
    // Saved before the first block is relabelled below: the old id is what tells blocks of the old
    // chain from foreign ones, and the old size tells how many to expect.
    oldId = block->BlobId();
    oldSize = block->BlobSize();
  } else {
    if (!cursor_->TakeFreeBlobBlock(block)) return false;
    // Set at once, so that a restart goes on with this block instead of taking another free one.
    FirstBlock = block->Number;
  }
  std::uint32_t written = 0;
  try {
    block->SetBlobId(BlobId);
    block->SetPriorBlock(0);
    block->SetBlobSize(size_);
    const std::int64_t per = cursor_->GetBlobBlockDataSize();
    std::unordered_set<std::int32_t> visited{block->Number};
    // Blocks expected after the first, used only as a read-ahead hint: 1600 old bytes at 500 per
    // block are 4 blocks, so 3 remain.
    std::int64_t oldLeft = std::max<std::int64_t>(cursor_->GetBlobBlockCount(oldSize) - 1, 0);
    for (;;) {
      const std::int32_t piece =
          static_cast<std::int32_t>(std::min<std::int64_t>(per, size_ - written));
      const std::int32_t n = block->WriteData(0, piece, data_.Data() + written);
      written += static_cast<std::uint32_t>(n);
      if (n < piece || written == size_) break;
      TBlock* next = nullptr;
      const std::int64_t nextNo = block->NextBlock();
      if (oldChain && nextNo != 0) {
        if (nextNo < 1 || nextNo > cursor_->GetBlobFileBlockCount()) Raise(KORVAX_MEMOCORRUPT);
        if (visited.count(static_cast<std::int32_t>(nextNo))) {
          oldChain = false;  // a cycle in the old chain: nothing more to reuse
        } else {
          if (!cursor_->GetBlobBlock(static_cast<std::int32_t>(nextNo), next,
                                     static_cast<std::int32_t>(std::clamp<std::int64_t>(oldLeft, 1, 1 << 20)),
                                     true)) {
            cursor_->ReleaseBlobBlock(block);
            return false;
          }
          oldLeft = std::max<std::int64_t>(oldLeft - 1, 0);
          if (next->BlobId() != oldId || next->UseCount > 1) {
            // Not a block of the old chain: never overwrite it.
            cursor_->ReleaseBlobBlock(next);
            oldChain = false;
          }
        }
      } else {
        oldChain = false;
      }
      // Reached with next null when the old chain is used up or was given up; from then on every
      // block comes from the free chain or the end of the file.
      if (!next && !cursor_->TakeFreeBlobBlock(next)) {
        cursor_->ReleaseBlobBlock(block);
        return false;
      }
      // This overwrites the old link, so it has to wait until the following block is in hand.
      block->SetNextBlock(static_cast<std::uint32_t>(next->Number));
      next->SetPriorBlock(static_cast<std::uint32_t>(block->Number));
      next->SetBlobId(BlobId);
      // Only the first block of a chain carries the blob's size, which is where LoadLocal and
      // FreeBlob read it.
      next->SetBlobSize(0);
      visited.insert(next->Number);
      cursor_->ReleaseBlobBlock(block);
      block = next;
    }
    if (written < size_) Raise(KORVAX_ENDOFBLOB);
    const std::int64_t rest = block->NextBlock();
    if (rest != 0) {
      // The remainder is freed only while the walk is still on the old chain, and never when the
      // link leads back to a block just written.
      if (oldChain && rest >= 1 && rest <= cursor_->GetBlobFileBlockCount() &&
          !visited.count(static_cast<std::int32_t>(rest))) {
        TBlock* tail = nullptr;
        if (cursor_->GetBlobBlock(static_cast<std::int32_t>(rest), tail,
                                  static_cast<std::int32_t>(std::clamp<std::int64_t>(oldLeft, 1, 1 << 20)),
                                  true)) {
          // FreeBlobBlocksFrom takes over the pin on tail; only the other branch has to release
          // it.
          if (tail->BlobId() == oldId && tail->UseCount <= 1)
            cursor_->FreeBlobBlocksFrom(tail, true, RecordNumber, oldId,
                                        static_cast<std::int32_t>(std::min<std::int64_t>(oldLeft, 1 << 20)));
          else
            cursor_->ReleaseBlobBlock(tail);
        }
      }
      // Ends the new chain here, so that a later walk cannot run on into blocks that no longer
      // belong to the blob.
      block->SetNextBlock(0);
    }
    cursor_->ReleaseBlobBlock(block);
  } catch (...) {
    cursor_->ReleaseBlobBlock(block);
    throw;
  }
  Modified = 0;
  return true;
}

// The local path deletes in tolerant mode, so a blob freed before is no error. A successful delete
// sets FirstBlock to 0, and a second call then returns at once.
void TBlobBuffer::Delete() {
  if (cursor_->IsRemoteCursor()) {
    cursor_->WriteRequestData(&ServerHandle, 4);
    cursor_->WriteRequestData(&size_, 4);
    return;
  }
  for (int attempt = 0; attempt < kMaxRestarts; ++attempt) {
    if (FirstBlock == 0) return;
    if (cursor_->DeleteBlobBlocks(FirstBlock, true, RecordNumber, BlobId)) return;
  }
  Raise(KORVAX_KEYORRECDELETED);
}

}  // namespace korvax
