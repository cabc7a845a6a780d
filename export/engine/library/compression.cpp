// zlib buffer compression.  Output blocks come from the C heap so that
// FreeMemAndNil releases them like every other engine block.
#include "engine/library/compression.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <new>
#include <string>

#include "classlib/exceptions.h"
#include "engine/library/block_buffer.h"
#include "engine/errors/engine_error.h"

namespace korvax {
namespace {

// Used in two ways: compression adds this much on each retry, while decompression takes it as the
// least amount to grow by.
constexpr std::int64_t kGrowStep = 256;
// Limits on the whole message, prefix included. The prefixes are 19 and 21 characters long, so
// both limits leave 21 for the reason.
constexpr std::size_t kCompressMessageMax = 40;
constexpr std::size_t kDecompressMessageMax = 42;

// zlib's standard messages, indexed by 2 - result code.
const char* ZlibMessage(int code) {
  static const char* const kMessages[] = {
      "need dictionary",      // 2
      "stream end",           // 1
      "",                     // 0
      "file error",           // -1
      "stream error",         // -2
      "data error",           // -3
      "insufficient memory",  // -4
      "buffer error",         // -5
      "incompatible version", // -6
      "",
  };
  // Maps result codes onto the table from the top down: -3 gives index 5, "data error". Codes
  // outside the table give an empty reason.
  int index = 2 - code;
  if (index < 0 || index >= static_cast<int>(std::size(kMessages))) return "";
  return kMessages[index];
}

[[noreturn]] void RaiseZlibFailure(const char* prefix, std::size_t maxLength, const char* what) {
  std::string message = std::string(prefix) + what;
  if (message.size() > maxLength) message.resize(maxLength);
  throw classlib::Exception(std::move(message));
}

[[noreturn]] void RaiseCompressFailure(const char* what) {
  RaiseZlibFailure("Compression error: ", kCompressMessageMax, what);
}
[[noreturn]] void RaiseDecompressFailure(const char* what) {
  RaiseZlibFailure("Decompression error: ", kDecompressMessageMax, what);
}

// For sizes of 0 and up: 0 stays 0, 1 gives 256, 256 stays 256 and 257 gives 512.
std::int64_t RoundUpTo256(std::int64_t n) { return (n + 255) & ~std::int64_t{255}; }

// Reallocates block to size bytes; the old block stays valid on failure.
void Reallocate(std::uint8_t*& block, std::int64_t size) {
  // A size of 0 is refused because realloc may then free the block and return null, which would
  // look like a failure that left the old block valid.
  if (size <= 0 || size > INT32_MAX) throw std::bad_alloc();
  auto* grown = static_cast<std::uint8_t*>(std::realloc(block, static_cast<std::size_t>(size)));
  if (!grown) throw std::bad_alloc();
  block = grown;
}

}  // namespace

// Lets results of 0 and above through, so that callers can still tell the end of the stream from
// mere progress.
int CompressCheck(int code) {
  if (code < 0) RaiseCompressFailure(ZlibMessage(code));
  return code;
}

int DecompressCheck(int code) {
  if (code < 0) RaiseDecompressFailure(ZlibMessage(code));
  return code;
}

void CompressBuf(const void* input, std::int32_t inputSize, int level, std::int32_t& outputSize,
                 std::uint8_t*& output) {
  // Cleared before anything can throw, so a failed call never leaves the caller with a block to
  // free.
  output = nullptr;
  outputSize = 0;
  if (inputSize < 0 || (inputSize > 0 && !input)) RaiseCompressFailure(ZlibMessage(Z_STREAM_ERROR));

  OwnedBlock block;
  // A first guess with room for data that does not shrink: 1000 bytes give 1000 + 100 + 12 = 1112,
  // rounded up to 1280. The sum is made in 64 bits, so large inputs cannot overflow it.
  std::int64_t capacity = RoundUpTo256(std::int64_t{inputSize} + inputSize / 10 + 12);
  capacity = std::min<std::int64_t>(capacity, INT32_MAX & ~std::int64_t{255});
  Reallocate(block.Get(), capacity);

  z_stream stream{};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  stream.avail_in = static_cast<uInt>(inputSize);
  stream.next_out = block.Get();
  stream.avail_out = static_cast<uInt>(capacity);
  // Stays outside the try block: when the initialisation fails, there is no stream state to end.
  CompressCheck(deflateInit(&stream, level));
  try {
    // With Z_FINISH, a result other than the stream end means that the output room ran out, so the
    // block grows and the call is repeated.
    while (CompressCheck(deflate(&stream, Z_FINISH)) != Z_STREAM_END) {
      const std::int64_t produced = static_cast<std::int64_t>(stream.total_out);
      capacity += kGrowStep;
      Reallocate(block.Get(), capacity);
      // Growing may move the block, so the write position is worked out again from the bytes
      // produced so far.
      stream.next_out = block.Get() + produced;
      stream.avail_out = static_cast<uInt>(capacity - produced);
    }
  } catch (...) {
    // Releases zlib's own state; the output block is freed by OwnedBlock as the exception passes.
    deflateEnd(&stream);
    throw;
  }
  CompressCheck(deflateEnd(&stream));

  const std::int64_t produced = static_cast<std::int64_t>(stream.total_out);
  Reallocate(block.Get(), produced);  // a zlib stream is never empty
  outputSize = static_cast<std::int32_t>(produced);
  output = block.Release();
}

void DecompressBuf(const void* input, std::int32_t inputSize, std::uint8_t*& output,
                   std::int32_t& outputSize, std::int32_t maxOutputSize) {
  output = nullptr;
  outputSize = 0;
  if (inputSize < 0 || maxOutputSize < 0 || (inputSize > 0 && !input))
    RaiseDecompressFailure(ZlibMessage(Z_STREAM_ERROR));

  // The block may be larger than the room handed to inflate: it always has at
  // least one byte (zlib refuses a null output position), while the room never
  // passes the caller's bound.
  OwnedBlock block;
  const std::int64_t limit = maxOutputSize;
  // Starts from the input size but within the caller's bound: 300 bytes give 512, or 400 when
  // maxOutputSize is 400.
  std::int64_t capacity = std::min(RoundUpTo256(inputSize), limit);
  Reallocate(block.Get(), std::max<std::int64_t>(capacity, 1));

  z_stream stream{};
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
  stream.avail_in = static_cast<uInt>(inputSize);
  stream.next_out = block.Get();
  stream.avail_out = static_cast<uInt>(capacity);
  DecompressCheck(inflateInit(&stream));
  try {
    for (;;) {
      const int result = DecompressCheck(inflate(&stream, Z_NO_FLUSH));
      if (result == Z_STREAM_END) break;
      // A preset dictionary is not part of this format; waiting for one
      // would never end.
      if (result == Z_NEED_DICT) RaiseDecompressFailure(ZlibMessage(Z_NEED_DICT));
      if (stream.avail_out != 0) continue;  // input ran out: the next call reports it
      const std::int64_t produced = static_cast<std::int64_t>(stream.total_out);
      // A stream that ended just as the room filled has already left the loop, so only an
      // unfinished one is refused here.
      if (produced >= limit) RaiseDecompressFailure("output too large");
      // Doubles the room, by at least 256 bytes, up to the bound: with a limit of 1500, 512 grows
      // to 1024 and then to 1500.
      capacity = std::min(capacity + std::max<std::int64_t>(capacity, kGrowStep), limit);
      Reallocate(block.Get(), capacity);
      stream.next_out = block.Get() + produced;
      stream.avail_out = static_cast<uInt>(capacity - produced);
    }
  } catch (...) {
    inflateEnd(&stream);
    throw;
  }
  DecompressCheck(inflateEnd(&stream));

  const std::int64_t produced = static_cast<std::int64_t>(stream.total_out);
  if (produced == 0) return;  // nothing inflated: no block
  Reallocate(block.Get(), produced);
  outputSize = static_cast<std::int32_t>(produced);
  output = block.Release();
}

void CompressBuffer(const void* input, std::int32_t inputSize, std::uint8_t*& output,
                    std::int32_t& outputSize) {
  try {
    // CompressBuf takes the size before the block, the reverse of this routine's own order.
    CompressBuf(input, inputSize, kEngineCompressionLevel, outputSize, output);
  } catch (...) {
    output = nullptr;
    outputSize = 0;
    RaiseEngineError(KORVAX_COMPRESS);
  }
}

void DecompressBuffer(const void* input, std::int32_t inputSize, std::uint8_t*& output,
                      std::int32_t& outputSize, std::int32_t maxOutputSize) {
  // Any failure, from bad data to lack of memory, reaches the caller as the one engine code; the
  // detailed reason is dropped.
  try {
    DecompressBuf(input, inputSize, output, outputSize, maxOutputSize);
  } catch (...) {
    output = nullptr;
    outputSize = 0;
    RaiseEngineError(KORVAX_UNCOMPRESS);
  }
}

}  // namespace korvax
