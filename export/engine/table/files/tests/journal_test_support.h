// The write-back journal's file as the tests read and write it themselves:
// its pieces, and a writer of the former version 1 (FNV-1a 64 checksum),
// so that the journals a kill of an earlier program left can be made here.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/library/byte_routines.h"

namespace korvax::journal_testing {

struct JournalPiece {
  std::uint8_t file = 0;  // 0 data, 1 index, 2 blob
  std::int64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};

inline constexpr std::size_t kJournalHeaderBytes = 32;
inline constexpr std::size_t kJournalPieceHeaderBytes = 16;

template <class T>
void JournalStore(std::vector<std::uint8_t>& image, std::size_t at, T value) {
  StoreAt<T>(image.data() + at, value);
}

inline std::uint32_t JournalVersion(const std::vector<std::uint8_t>& image) {
  return image.size() >= kJournalHeaderBytes ? LoadAt<std::uint32_t>(image.data() + 8) : 0;
}

// The pieces of a whole journal image, in order.
inline std::vector<JournalPiece> JournalPieces(const std::vector<std::uint8_t>& image) {
  std::vector<JournalPiece> pieces;
  const std::uint32_t count = LoadAt<std::uint32_t>(image.data() + 12);
  std::size_t at = kJournalHeaderBytes;
  for (std::uint32_t i = 0; i < count; ++i) {
    JournalPiece p;
    p.file = image[at];
    const std::uint32_t length = LoadAt<std::uint32_t>(image.data() + at + 4);
    p.offset = LoadAt<std::int64_t>(image.data() + at + 8);
    p.bytes.assign(image.begin() + static_cast<std::ptrdiff_t>(at + kJournalPieceHeaderBytes),
                   image.begin() + static_cast<std::ptrdiff_t>(at + kJournalPieceHeaderBytes + length));
    pieces.push_back(std::move(p));
    at += kJournalPieceHeaderBytes + length;
  }
  return pieces;
}

// A journal of version 1 holding the pieces: "KORVAXWB", u32 1, u32 piece
// count, u64 length, u64 FNV-1a 64 over every byte after the header; then
// per piece u8 file, three zero bytes, u32 length, i64 offset, the bytes.
inline std::vector<std::uint8_t> Version1Journal(const std::vector<JournalPiece>& pieces) {
  std::vector<std::uint8_t> image(kJournalHeaderBytes, 0);
  for (const JournalPiece& p : pieces) {
    const std::size_t at = image.size();
    image.resize(at + kJournalPieceHeaderBytes, 0);
    image[at] = p.file;
    JournalStore<std::uint32_t>(image, at + 4, static_cast<std::uint32_t>(p.bytes.size()));
    JournalStore<std::int64_t>(image, at + 8, p.offset);
    image.insert(image.end(), p.bytes.begin(), p.bytes.end());
  }
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = kJournalHeaderBytes; i < image.size(); ++i) {
    h ^= image[i];
    h *= 1099511628211ULL;
  }
  std::memcpy(image.data(), "KORVAXWB", 8);
  JournalStore<std::uint32_t>(image, 8, 1);
  JournalStore<std::uint32_t>(image, 12, static_cast<std::uint32_t>(pieces.size()));
  JournalStore<std::uint64_t>(image, 16, image.size());
  JournalStore<std::uint64_t>(image, 24, h);
  return image;
}

inline std::vector<std::uint8_t> ReadJournalFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteJournalFile(const std::string& path, const std::vector<std::uint8_t>& image) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

}  // namespace korvax::journal_testing
