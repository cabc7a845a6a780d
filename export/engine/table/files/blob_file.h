// TBlobFile: the handler of a table's blob file (".BLB"); TBlobBuffer: one
// open blob of a cursor, loaded whole along its chain and written back whole.
//
// File layout (integers little-endian): a 512-byte header, then blocks of
// the table's blob block size; block n (1-based) lies at
// 512 + (n - 1) x block size.
//
// Header:                               Block:
//   off size field                        off size field
//     0   4  ChangeCounter                  0   4  Prior      0 for the first
//     4   4  reserved                       4   4  Next       0 at the end
//     8   1  Version (5)                    8   2  Used       data bytes used
//     9   4  FreeHead                      10   4  BlobId     owning blob
//    13   4  NextBlockNumber (blocks + 1)  14   4  TotalSize  in the first block
//    17   1  HeaderChanged                 18      data (block size - 18)
//    18 494  reserved
//
// A blob is a doubly linked chain of blocks that all carry the blob's id;
// free blocks form a singly linked chain through Next.  On an encrypted
// table the whole header, and of each block its 18-byte header and its data
// as two runs, pass the table scrambler with the table seed pair.
//
// Chains read from disk are checked as they are followed: a block number
// outside the file or a block of another blob ends a load with an engine
// error.  Freeing a chain never frees a block twice: it stops at a cycle, at
// a block that is already on the free chain and after as many blocks as the
// file holds (an error instead when it is not tolerant).
//
// Lock bytes: the write range is 65,536 bytes from 4,294,901,759; a read
// slot s (1..65,535) is the byte 4,294,967,295 - s, inside the write range.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/library/block_buffer.h"
#include "engine/library/file_handler.h"
#include "engine/table/files/data_file.h"
#include "engine/table/files/data_file_cache.h"
#include "engine/table/files/data_file_owner.h"
#include "engine/errors/engine_error.h"

namespace korvax {

class TBlobFile;

#pragma pack(push, 1)
struct TBlobHeader {
  std::uint32_t ChangeCounter;
  std::uint32_t Reserved1;
  std::uint8_t Version;
  std::uint32_t FreeHead;
  std::uint32_t NextBlockNumber;
  std::uint8_t HeaderChanged;
  std::uint8_t Reserved2[494];
};
struct TBlockHeader {
  std::uint32_t Prior;
  std::uint32_t Next;
  std::uint16_t Used;
  std::uint32_t BlobId;
  std::uint32_t TotalSize;
};
#pragma pack(pop)

static_assert(sizeof(TBlobHeader) == 512);
static_assert(sizeof(TBlockHeader) == 18);

inline constexpr std::int32_t kBlobHeaderSize = 512;
inline constexpr std::int32_t kBlockHeaderSize = 18;
inline constexpr std::int32_t kMinBlobBlockSize = 64;
inline constexpr std::int32_t kMaxBlockNumber = 2000000000;
inline constexpr std::int32_t kBlockReadBytes = 16384;
inline constexpr std::int32_t kBlockCacheGrowth = 32;
inline constexpr std::size_t kBlockPoolLimit = 32;
inline constexpr std::int64_t kBlobWriteLockOffset = 4294901759LL;
inline constexpr std::int64_t kBlobWriteLockLength = 65536;
inline constexpr std::int64_t kBlobReadLockBase = 4294967295LL;

// One cached block.
class TBlock {
 public:
  explicit TBlock(TBlobFile* owner);

  // Each marks the block dirty only when the value changes.
  void SetBlobSize(std::uint32_t size);
  void SetBlobId(std::uint32_t id);
  void SetPriorBlock(std::uint32_t block);
  void SetNextBlock(std::uint32_t block);
  std::uint32_t BlobSize() const { return totalSize_; }
  std::uint32_t BlobId() const { return blobId_; }
  std::uint32_t PriorBlock() const { return prior_; }
  std::uint32_t NextBlock() const { return next_; }
  std::uint16_t UsedBytes() const { return used_; }

  // Copies min(count, used - offset) bytes from offset; 10029 when count is
  // above the block's data size.  Returns the bytes copied.
  std::int32_t ReadData(std::int32_t offset, std::int32_t count, void* target) const;
  // Copies count bytes to offset, used := offset + count, dirty; 10029 when
  // offset + count is above the data size.  Returns count.
  std::int32_t WriteData(std::int32_t offset, std::int32_t count, const void* source);
  // The block image (block size bytes) from / into a file buffer, with
  // scrambling on an encrypted table; both clear dirty.  ReadFromBuffer
  // unscrambles image in place.
  void ReadFromBuffer(std::uint8_t* image);
  void WriteToBuffer(std::uint8_t* target);
  // Header and data zero, not dirty.
  void Clear();
  void AddRef() { ++UseCount; }
  void Release() {
    if (UseCount > 0) --UseCount;
  }
  std::int32_t DataSize() const { return dataSize_; }
  const std::uint8_t* Data() const { return data_.Data(); }
  TBlobFile* Owner() const { return owner_; }

  // For the cache's reuse of a slot: the header values go, the data stays
  // (whoever takes the slot fills it from a block image or clears it).
  void ResetForReuse() {
    prior_ = next_ = 0;
    used_ = 0;
    blobId_ = totalSize_ = 0;
    Dirty = 0;
  }

  std::uint8_t Dirty = 0;
  std::uint16_t UseCount = 0;
  std::int32_t Number = 0;
  TBlock* Older = nullptr;
  TBlock* Newer = nullptr;
  std::size_t WatchSlot = 0;  // kept by the block cache

 private:
  void Resize();

  TBlobFile* owner_;
  BlockBuffer data_;
  std::int32_t dataSize_ = 0;
  std::uint16_t used_ = 0;
  std::uint32_t blobId_ = 0;
  std::uint32_t totalSize_ = 0;
  std::uint32_t prior_ = 0;
  std::uint32_t next_ = 0;
};

class TBlobFile : public TFileHandler {
 public:
  explicit TBlobFile(TTableFileOwner* owner);
  ~TBlobFile() override;

  // Set by the shared table before opening or creating (from the data
  // header); 0 means 512.
  void SetBlockSize(std::uint32_t size);
  std::uint16_t BlockSize() const { return blockSize_; }
  void SetEncrypted(bool on) { encrypted_ = on; }
  bool Encrypted() const { return encrypted_; }

  // Nothing when open; handle, header, cache limit, blocks per read.  A
  // block size below 64 or above 65,535 is 8961.  Any failure closes again.
  void Open() override;
  // Drops the block cache without writing and closes the handle.
  void Close() override;
  // Creates the file and prepares a zero header (version 5, no blocks); it
  // reaches the disk at the first write-back.
  void CreateFile() override;

  void ReadHeader();
  bool WriteHeader(bool force);
  void MarkHeaderChanged();
  bool HeaderChanged();
  std::uint32_t GetChangeCount() const { return header_.ChangeCounter; }
  const TBlobHeader& Header() const { return header_; }
  // 12035 for a version other than 5; 8961 for a free head outside the
  // blocks.  sizeKnown as for TDataFile::CheckHeader.
  void CheckHeader(bool sizeKnown = false);
  void CheckVersion();
  void EmptyFile();

  // The pinned cached block; append asks for a new block at the next block
  // number (only TakeFreeBlock does).  False (no block) when the cursor
  // re-synchronised: start again.  cursor may be null.
  bool GetBlock(TTableCursorLink* cursor, std::int32_t number, TBlock*& out,
                std::int32_t readAheadCount = 1, bool readAhead = false, bool append = false);
  void ReleaseBlock(TBlock*& block);
  std::int64_t GetFreeBlockNumber() const;
  bool TakeFreeBlock(TTableCursorLink* cursor, TBlock*& out);
  void FreeBlock(TBlock* block);
  // Frees the chain of a blob from firstBlock (which becomes 0).  A block
  // that carries another blob id takes blobId when tolerant, else it is
  // 8963.  A first block that is already free frees nothing (8963 when not
  // tolerant).  False when the cursor re-synchronised: start again.
  bool FreeBlob(TTableCursorLink* cursor, std::int32_t& firstBlock, bool tolerant,
                std::int32_t recordNumber, std::uint32_t blobId);
  // Frees block (pinned by the caller, released here) and the chain after
  // it; blockCount (the blocks the blob should have) sizes the read-ahead.
  // Blocks of another blob id take blobId when tolerant.  The walk ends at a
  // cycle, at a block already free and after the file's block count: when
  // tolerant the freeing stops there, else it is 8963.  A chain leaving the
  // file or a block pinned elsewhere is 8963.
  bool FreeBlocksFrom(TTableCursorLink* cursor, TBlock* block, bool tolerant,
                      std::int32_t recordNumber, std::uint32_t blobId, std::int32_t blockCount);
  // Whether block number lies on the free chain.
  bool IsFreeBlock(std::int32_t number);
  bool FlushBlocks();
  void ClearCache();
  void TrimCache();

  bool WriteLock();
  bool WriteUnlock();
  bool ReadLock(std::int32_t& slot);
  bool ReadUnlock(std::int32_t slot);
  void SetSleepFunction(LockSleepFunction fn) { sleep_ = fn; }
  // Random slot source for ReadLock (0..65,535); rand() by default.
  void SetSlotSource(std::function<std::int32_t()> source) { slotSource_ = std::move(source); }

  std::int32_t GetBlockDataSize() const { return blockSize_ - kBlockHeaderSize; }
  std::int64_t GetBlockCount() const;
  // Blocks a blob of size bytes takes.
  std::int64_t BlocksForSize(std::uint32_t size) const;

  // A remote table's 512-byte header from a reply value.
  void ReadHeaderFromReply(TReplySource& reply);

  std::int32_t BlocksPerRead() const { return blocksPerRead_; }
  std::int32_t CacheLimit() const { return cache_.Limit(); }
  // Block numbers the set of free blocks covers at the moment.
  std::size_t FreeSetSize() const { return freeSet_.size(); }
  std::size_t CachedBlockCount() const { return cache_.Count(); }
  const TBlock* PeekCachedBlock(std::int32_t number) const { return cache_.Peek(number); }
  TTableFileOwner* Owner() const { return owner_; }

  [[noreturn]] void RaiseTableError(EngineErrorCode code) const;

 private:
  void ComputeLimits();
  // The header as stored (unscrambled), the cached one untouched.
  TBlobHeader ReadStoredHeader();
  // The header as stored, still scrambled when the table is encrypted.
  TBlobHeader ReadRawStoredHeader();
  std::int64_t BlockOffset(std::int64_t number) const;
  // Whole blocks the file holds after its header.
  std::int64_t BlocksInFile(bool sizeKnown = false);
  // A cache slot for block number: cleared, or left for the block image
  // that the caller reads into it next.
  TBlock* TakeCacheSlot(std::int32_t number, bool forImage = false);
  void WriteBlockRun(const std::vector<TBlock*>& run);
  // The set of free blocks: built on first use by walking the free chain
  // (bounded by the block count, stopping at a cycle or a link outside the
  // file), then kept by FreeBlock and TakeFreeBlock, and forgotten whenever
  // the header is read again or the cache is dropped.
  void EnsureFreeSet();
  void ForgetFreeSet() {
    freeSetValid_ = false;
    freeSet_.clear();
  }
  void MarkFree(std::int32_t number, bool free);
  // The next link of block number as it stands in the cache, or else on
  // disk; false when it cannot be read.
  bool PeekNextLink(std::int32_t number, std::uint32_t& next);

  TTableFileOwner* owner_;
  TBlobHeader header_{};
  std::uint16_t blockSize_ = kDefaultBlobBlockSize;
  bool encrypted_ = false;
  BlockBuffer readBuffer_;
  BlockBuffer writeBuffer_;
  std::int64_t readWindowPosition_ = 0;
  std::int32_t readWindowLength_ = 0;
  std::int32_t blocksPerRead_ = 1;
  TItemCache<TBlock> cache_;
  LockSleepFunction sleep_ = nullptr;
  std::function<std::int32_t()> slotSource_;
  bool freeSetValid_ = false;
  std::vector<bool> freeSet_;  // indexed by block number
};

// The cursor's blob block operations and its remote request and reply, as
// TBlobBuffer uses them.  The cursor implements this over its shared table;
// TLocalBlobAccess is the plain form over one blob file.
class TBlobCursorLink {
 public:
  virtual ~TBlobCursorLink() = default;

  virtual bool IsRemoteCursor() const = 0;
  // Error context.
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseName() const = 0;

  // Local cursors.  GetBlobBlock and TakeFreeBlobBlock answer false when the
  // cursor re-synchronised and the caller must start again.
  virtual bool GetBlobBlock(std::int32_t number, TBlock*& block, std::int32_t readAheadCount,
                            bool readAhead) = 0;
  virtual bool TakeFreeBlobBlock(TBlock*& block) = 0;
  virtual void ReleaseBlobBlock(TBlock*& block) = 0;
  // Blocks a blob of size bytes takes / blocks in the file / data bytes per
  // block.
  virtual std::int64_t GetBlobBlockCount(std::uint32_t size) = 0;
  virtual std::int64_t GetBlobFileBlockCount() = 0;
  virtual std::int32_t GetBlobBlockDataSize() = 0;
  virtual bool DeleteBlobBlocks(std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                                std::uint32_t blobId) = 0;
  virtual bool FreeBlobBlocksFrom(TBlock* block, bool tolerant, std::int32_t recordNumber,
                                  std::uint32_t blobId, std::int32_t blockCount) = 0;

  // Remote cursors: values of the request being built / of the reply
  // received.
  virtual void WriteRequestData(const void* data, std::int32_t count) = 0;
  virtual std::int32_t ReadReplyData(void* destination, std::int32_t capacity) = 0;
  // Largest blob a reply may announce (its value must fit the reply).
  virtual std::uint32_t RemoteBlobSizeLimit() const { return 256u * 1024 * 1024; }
};

class TBlobBuffer;

// TBlobCursorLink over one local blob file, with an optional cursor for the
// table synchronisation.  Remote calls raise 10030.
class TLocalBlobAccess : public TBlobCursorLink {
 public:
  TLocalBlobAccess(TBlobFile& file, TTableCursorLink* cursor);
  ~TLocalBlobAccess() override;
  TLocalBlobAccess(const TLocalBlobAccess&) = delete;
  TLocalBlobAccess& operator=(const TLocalBlobAccess&) = delete;

  // A blob buffer over this link, as new: the one given back last (with its
  // data block, so that opening blob after blob allocates nothing) or a new
  // one.
  std::unique_ptr<TBlobBuffer> NewBuffer();
  // Takes a buffer of this link back for the next NewBuffer; a buffer of
  // another link, or any under AddressSanitizer, is freed.
  void KeepBuffer(std::unique_ptr<TBlobBuffer> buffer) noexcept;

  bool IsRemoteCursor() const override { return false; }
  std::string TableName() const override;
  std::string DatabaseName() const override;
  bool GetBlobBlock(std::int32_t number, TBlock*& block, std::int32_t readAheadCount,
                    bool readAhead) override;
  bool TakeFreeBlobBlock(TBlock*& block) override;
  void ReleaseBlobBlock(TBlock*& block) override;
  std::int64_t GetBlobBlockCount(std::uint32_t size) override;
  std::int64_t GetBlobFileBlockCount() override;
  std::int32_t GetBlobBlockDataSize() override;
  bool DeleteBlobBlocks(std::int32_t& firstBlock, bool tolerant, std::int32_t recordNumber,
                        std::uint32_t blobId) override;
  bool FreeBlobBlocksFrom(TBlock* block, bool tolerant, std::int32_t recordNumber,
                          std::uint32_t blobId, std::int32_t blockCount) override;
  void WriteRequestData(const void* data, std::int32_t count) override;
  std::int32_t ReadReplyData(void* destination, std::int32_t capacity) override;

 private:
  TBlobFile& file_;
  TTableCursorLink* cursor_;
  std::unique_ptr<TBlobBuffer> spare_;
};

class TBlobBuffer {
 public:
  explicit TBlobBuffer(TBlobCursorLink* cursor);

  // Remote: size (4 bytes) and data from the reply.  Local: the chain from
  // FirstBlock.  8708 when a block carries another blob id, 8963 for a chain
  // that leaves the file, is pinned elsewhere or cannot hold the stored
  // size, 8711 when the chain ends before the size.
  void Load();
  // Remote: server handle, size and data into the request.  Local: writes
  // the data along the chain (reusing the old chain, taking free blocks,
  // freeing what is left over); a size of 0 writes nothing.
  void Save();
  // Remote: server handle and size into the request.  Local: frees the chain.
  void Delete();
  void SetSize(std::uint32_t size);
  std::uint32_t Size() const { return size_; }
  std::uint8_t* GetData() { return data_.Data(); }
  const std::uint8_t* GetOpenedData() const { return openedData_.Data(); }
  std::uint32_t OpenedSize() const { return openedSize_; }
  void KeepOpenedData();
  void AddRef() { ++OpenCount; }
  void Release() {
    if (OpenCount > 0) --OpenCount;
  }

  TBlobCursorLink* Cursor() const { return cursor_; }
  // Back to a new buffer's state over cursor; the data blocks stay for the
  // next blob unless they are larger than kKeptBlobBytes.
  void Reset(TBlobCursorLink* cursor) noexcept;
  static constexpr std::int32_t kKeptBlobBytes = 65536;

  std::uint8_t Modified = 0;
  std::uint32_t BlobId = 0;
  std::int32_t RecordNumber = 0;
  std::uint16_t FieldNumber = 0;
  std::int32_t FirstBlock = 0;
  std::uint16_t OpenCount = 0;
  std::int32_t ServerHandle = 0;
  // Kept by the cursor for its own use.
  std::int32_t CursorValue1 = 0;
  std::int32_t CursorValue2 = 0;

 private:
  [[noreturn]] void Raise(EngineErrorCode code) const;
  bool LoadLocal();
  bool SaveLocal();

  TBlobCursorLink* cursor_;
  BlockBuffer data_;
  std::uint32_t size_ = 0;
  BlockBuffer openedData_;
  std::uint32_t openedSize_ = 0;
};

}  // namespace korvax
