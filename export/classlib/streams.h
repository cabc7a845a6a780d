// Byte streams: the abstract stream the blob fields read and write through,
// and a stream held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace classlib {

enum TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  // Bytes actually read or written.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  // The new position.
  virtual std::int32_t Seek(std::int32_t offset, int origin) = 0;

  std::int32_t Position() { return Seek(0, soCurrent); }
  void SetPosition(std::int32_t position) { Seek(position, soBeginning); }
  // End position, found by seeking (the position is kept).
  virtual std::int32_t Size();
  // The rest of the stream from the current position.
  std::string ReadAll();
  void WriteAll(const std::string& bytes);
};

class TMemoryStream : public TStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int32_t Seek(std::int32_t offset, int origin) override;
  const std::string& Bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
  std::int32_t position_ = 0;
};

}  // namespace classlib
