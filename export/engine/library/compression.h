// Whole-buffer compression in zlib format (RFC 1950 streams: two header bytes,
// deflate data, Adler-32 trailer; deflate, 15-bit window, memory level 8,
// default strategy).  Remote request and reply bodies and compressed file
// copies use it.
//
// Every output block returned here belongs to the caller, who releases it with
// FreeMemAndNil (engine/library/block_buffer.h).  On any failure no block is
// left behind and the output reference is null.
#pragma once

#include <cstdint>

namespace korvax {

// The engine's compression level.
inline constexpr int kEngineCompressionLevel = 9;

// Upper bound DecompressBuf uses when the caller gives none: the largest
// block a signed 32-bit size can describe.
inline constexpr std::int32_t kNoDecompressLimit = INT32_MAX;

// Compresses inputSize bytes into a new heap block sized exactly to the
// stream.  A zlib failure raises classlib::Exception "Compression error: "
// followed by zlib's message; an allocation failure raises std::bad_alloc.
void CompressBuf(const void* input, std::int32_t inputSize, int level, std::int32_t& outputSize,
                 std::uint8_t*& output);

// Inflates one complete zlib stream into a new heap block sized exactly to the
// inflated bytes (a stream of no bytes gives a null block and size 0).  The
// block starts at the input size rounded up to 256 and doubles while it fills,
// never beyond maxOutputSize bytes.  A corrupt or truncated stream, one that
// asks for a preset dictionary, or output that would pass maxOutputSize raises
// classlib::Exception "Decompression error: " followed by zlib's (or our own)
// message; an allocation failure raises std::bad_alloc.
void DecompressBuf(const void* input, std::int32_t inputSize, std::uint8_t*& output,
                   std::int32_t& outputSize, std::int32_t maxOutputSize = kNoDecompressLimit);

// zlib result code checks: the code when it is 0 or more, otherwise a
// classlib::Exception with the compression / decompression message.
int CompressCheck(int code);
int DecompressCheck(int code);

// Engine wrappers: CompressBuf at level 9 / DecompressBuf; any exception in
// them (including out of memory) becomes engine error 15001 / 15002.
void CompressBuffer(const void* input, std::int32_t inputSize, std::uint8_t*& output,
                    std::int32_t& outputSize);
void DecompressBuffer(const void* input, std::int32_t inputSize, std::uint8_t*& output,
                      std::int32_t& outputSize, std::int32_t maxOutputSize);

}  // namespace korvax
