// Heap block buffers that grow in whole blocks, are zero-filled as they grow
// and never shrink (record, key, page, token-value, bitmap and memory-file
// buffers are all of this kind).
#pragma once

#include <cstdint>

namespace korvax {

// Grows *buffer (capacity bytes) to cover newSize rounded up to whole blocks of
// blockSize; the added bytes are zero.  A newSize of 0 or less frees it.
void ResizeBlockBuffer(std::int32_t newSize, std::int32_t blockSize, std::uint8_t*& buffer,
                       std::int32_t& capacity);
// The same for a buffer whose bytes are all written before any is read
// again (a read or write buffer of a file): a growth keeps neither the old
// bytes nor clears the added ones.  A newSize of 0 or less frees it.
void GrowBlockBufferForOverwrite(std::int32_t newSize, std::int32_t blockSize, std::uint8_t*& buffer,
                                 std::int32_t& capacity);
// Frees the block when there is one and clears the reference.
void FreeMemAndNil(std::uint8_t*& block);

// Owns one block of these routines (or none) until Release, and frees it when
// it goes out of scope, also when an exception passes; not copyable.
class OwnedBlock {
 public:
  OwnedBlock() = default;
  ~OwnedBlock() { FreeMemAndNil(block_); }
  OwnedBlock(const OwnedBlock&) = delete;
  OwnedBlock& operator=(const OwnedBlock&) = delete;
  // The reference to fill or grow in place (the block routines' out-form).
  std::uint8_t*& Get() noexcept { return block_; }
  // Hands the block over; the caller frees it.
  std::uint8_t* Release() noexcept {
    std::uint8_t* b = block_;
    block_ = nullptr;
    return b;
  }

 private:
  std::uint8_t* block_ = nullptr;
};

// Owning form of a block buffer; not copyable, movable.
class BlockBuffer {
 public:
  BlockBuffer() = default;
  ~BlockBuffer() { FreeMemAndNil(data_); }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  BlockBuffer(BlockBuffer&& o) noexcept : data_(o.data_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.capacity_ = 0;
  }
  BlockBuffer& operator=(BlockBuffer&& o) noexcept {
    if (this != &o) {
      FreeMemAndNil(data_);
      data_ = o.data_;
      capacity_ = o.capacity_;
      o.data_ = nullptr;
      o.capacity_ = 0;
    }
    return *this;
  }

  void Resize(std::int32_t newSize, std::int32_t blockSize) {
    ResizeBlockBuffer(newSize, blockSize, data_, capacity_);
  }
  // Room for newSize bytes that the caller writes before it reads them (see
  // GrowBlockBufferForOverwrite): what the buffer held is not kept.
  void ResizeForOverwrite(std::int32_t newSize, std::int32_t blockSize) {
    GrowBlockBufferForOverwrite(newSize, blockSize, data_, capacity_);
  }
  std::uint8_t* Data() noexcept { return data_; }
  const std::uint8_t* Data() const noexcept { return data_; }
  std::int32_t Capacity() const noexcept { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::int32_t capacity_ = 0;
};

}  // namespace korvax
