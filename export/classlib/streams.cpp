/*
 * Builds whole-stream helpers from the Read, Write and Seek primitives and implements those
 * primitives over a string in memory. Reads and writes share one position, so data just written is
 * read back only after seeking to its start.
 */
#include "classlib/streams.h"

#include <algorithm>
#include <cstring>

namespace classlib {

std::int32_t TStream::Size() {
  // The position is noted first because seeking to the end loses it.
  const std::int32_t here = Seek(0, soCurrent);
  const std::int32_t end = Seek(0, soEnd);
  Seek(here, soBeginning);
  return end;
}

std::string TStream::ReadAll() {
  std::string out;
  char chunk[4096];
  for (;;) {
    const std::int32_t n = Read(chunk, static_cast<std::int32_t>(sizeof chunk));
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

void TStream::WriteAll(const std::string& bytes) {
  if (!bytes.empty()) Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  // The position may lie past the end; reading there gives 0, which also ends ReadAll.
  if (count <= 0 || position_ >= static_cast<std::int32_t>(bytes_.size())) return 0;
  const std::int32_t n =
      std::min(count, static_cast<std::int32_t>(bytes_.size()) - position_);
  std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const std::size_t end = static_cast<std::size_t>(position_) + static_cast<std::size_t>(count);
  // Writing past the end fills the gap with zeros: one byte written at position 5 of a 2-byte
  // stream makes it 6 long.
  if (end > bytes_.size()) bytes_.resize(end, '\0');
  std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ += count;
  return count;
}

std::int32_t TMemoryStream::Seek(std::int32_t offset, int origin) {
  std::int64_t target = position_;
  if (origin == soBeginning) target = offset;
  else if (origin == soCurrent) target = std::int64_t(position_) + offset;
  else if (origin == soEnd) target = std::int64_t(bytes_.size()) + offset;
  // Out-of-range targets are clamped, not refused.
  if (target < 0) target = 0;
  if (target > INT32_MAX) target = INT32_MAX;
  position_ = static_cast<std::int32_t>(target);
  return position_;
}

}  // namespace classlib
