/*
 * Tests zlib compression at two levels: the engine calls CompressBuffer and DecompressBuffer,
 * which raise engine errors 15001 and 15002, and the inner CompressBuf, DecompressBuf and check
 * functions, which raise general exceptions with zlib's reason in the text. Helpers wrap the
 * engine calls in vectors, so a test can chain Sample, Compress and Decompress and compare the
 * result with its input. Failing input goes through one helper that also checks the output block
 * and size were reset.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "classlib/exceptions.h"
#include "engine/errors/korvax_engine_error.h"
#include "engine/library/block_buffer.h"
#include "engine/library/compression.h"

namespace korvax {
namespace {

// The call hands back a block that the caller must free, so the bytes are copied into the vector
// before FreeMemAndNil releases it.
std::vector<std::uint8_t> Compress(const std::vector<std::uint8_t>& in) {
  std::uint8_t* out = nullptr;
  std::int32_t size = -1;
  CompressBuffer(in.data(), static_cast<std::int32_t>(in.size()), out, size);
  std::vector<std::uint8_t> result(out, out + size);
  FreeMemAndNil(out);
  return result;
}

// With the default bound the output size is not limited. An empty result comes back as a null
// block and size 0, which makes an empty vector.
std::vector<std::uint8_t> Decompress(const std::vector<std::uint8_t>& in,
                                     std::int32_t bound = kNoDecompressLimit) {
  std::uint8_t* out = nullptr;
  std::int32_t size = -1;
  DecompressBuffer(in.data(), static_cast<std::int32_t>(in.size()), out, size, bound);
  std::vector<std::uint8_t> result(out, out + size);
  FreeMemAndNil(out);
  return result;
}

// Expects DecompressBuffer to raise 15002 and leave no block.
void ExpectUncompressError(const std::vector<std::uint8_t>& in,
                           std::int32_t bound = kNoDecompressLimit) {
  // This address is non-null and not a heap block, so the null check in the handler proves that
  // the call itself reset out.
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(&bound);  // must be cleared
  std::int32_t size = -1;
  try {
    DecompressBuffer(in.data(), static_cast<std::int32_t>(in.size()), out, size, bound);
    ADD_FAILURE() << "no error";
    FreeMemAndNil(out);
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORVAX_UNCOMPRESS);
    EXPECT_EQ(e.Message(), "KORVAX Engine Error # 15002 Error uncompressing data");
    EXPECT_EQ(e.TableName(), "");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0);
  }
}

// The generator is seeded with n, so a given size yields the same bytes on each run. Text samples
// repeat the seven characters of "record " and compress well; random ones hardly compress at all.
std::vector<std::uint8_t> Sample(std::size_t n, bool random) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 gen(static_cast<unsigned>(n));
  for (std::size_t i = 0; i < n; ++i)
    v[i] = random ? static_cast<std::uint8_t>(gen()) : static_cast<std::uint8_t>("record "[i % 7]);
  return v;
}

TEST(Compression, RoundTripsAtLevel9) {
  for (std::size_t n : {0, 1, 1000, 65536, 131072, 200000}) {
    for (bool random : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (random ? " random" : " text"));
      const std::vector<std::uint8_t> in = Sample(n, random);
      const std::vector<std::uint8_t> packed = Compress(in);
      // Even an empty stream takes 8 bytes: 2 of header, 2 of deflate data and 4 of checksum.
      ASSERT_GE(packed.size(), 8u);
      EXPECT_EQ(packed[0], 0x78);
      EXPECT_EQ(packed[1], 0xDA);  // maximum-compression header
      EXPECT_EQ(Decompress(packed), in);

      // An ordinary zlib reader agrees.
      std::vector<std::uint8_t> check(n + 1);
      // check has one byte more than n, so a stream that held an extra byte would show up in
      // checkSize, and the buffer is not empty when n is 0.
      uLongf checkSize = static_cast<uLongf>(check.size());
      ASSERT_EQ(uncompress(check.data(), &checkSize, packed.data(), packed.size()), Z_OK);
      EXPECT_EQ(checkSize, n);
    }
  }
  // No bytes in: an 8-byte stream, and nothing (no block) back out.
  EXPECT_EQ(Compress({}).size(), 8u);
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(&out);
  std::int32_t size = -1;
  const std::vector<std::uint8_t> empty = Compress({});
  // A bound of 0 is accepted here because the stream yields exactly 0 bytes; the same bound on a
  // stream with content is an error.
  DecompressBuffer(empty.data(), 8, out, size, 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(Compression, GrowsFarPastTheInputSize) {
  // 4 MiB of zeros compress to about 4 KiB: the output grows to a thousand
  // times its input.
  const std::vector<std::uint8_t> zeros(4 << 20, 0);
  const std::vector<std::uint8_t> packed = Compress(zeros);
  EXPECT_LT(packed.size(), 10000u);
  EXPECT_EQ(Decompress(packed), zeros);
}

TEST(Compression, OutputBound) {
  const std::vector<std::uint8_t> in = Sample(100000, false);
  const std::vector<std::uint8_t> packed = Compress(in);
  // The bound is inclusive: 100000 bytes pass with a bound of 100000 and fail with 99999.
  EXPECT_EQ(Decompress(packed, 100000), in);
  ExpectUncompressError(packed, 99999);
  ExpectUncompressError(packed, 0);
  ExpectUncompressError(packed, 1000);
}

TEST(Compression, HostileStreams) {
  const std::vector<std::uint8_t> packed = Compress(Sample(5000, true));
  // Every truncation.
  for (std::size_t cut = 0; cut < packed.size(); ++cut) {
    SCOPED_TRACE(cut);
    ExpectUncompressError(std::vector<std::uint8_t>(packed.begin(), packed.begin() + cut));
  }
  // Not a zlib stream; a damaged body; a wrong checksum.
  ExpectUncompressError(Sample(300, true));
  std::vector<std::uint8_t> damaged = packed;
  // Changed bits in the middle may break the deflate structure or merely alter the bytes it
  // yields; in the second case the checksum has to catch it.
  damaged[packed.size() / 2] ^= 0x55;
  ExpectUncompressError(damaged);
  std::vector<std::uint8_t> badSum = packed;
  // The last byte belongs to the Adler-32 checksum, so the body still decodes and just the final
  // comparison can fail.
  badSum.back() ^= 1;
  ExpectUncompressError(badSum);

  // A stream made with a preset dictionary is refused, not waited on.
  const char dictionary[] = "the dictionary words";
  const char text[] = "the dictionary words and more words of the dictionary";
  z_stream s{};
  ASSERT_EQ(deflateInit(&s, 9), Z_OK);
  // zlib takes the dictionary before the first deflate call. The length leaves out the terminating
  // null.
  ASSERT_EQ(deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dictionary),
                                 sizeof dictionary - 1),
            Z_OK);
  std::vector<std::uint8_t> withDict(256);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
  s.avail_in = sizeof text - 1;
  s.next_out = withDict.data();
  s.avail_out = static_cast<uInt>(withDict.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // Cut to the bytes written, so that the refusal comes from the dictionary and not from filler
  // after the stream.
  withDict.resize(s.total_out);
  deflateEnd(&s);
  // inflate answers such a stream with Z_NEED_DICT, a positive code that DecompressCheck lets
  // pass, so the error has to come from elsewhere in the decompression.
  ExpectUncompressError(withDict);
}

TEST(Compression, GeneralExceptionsOfTheZlibRoutines) {
  // Codes of 0 and above come back unchanged; the negative ones in the table below raise. The code
  // -7 lies past zlib's own range, so its message ends after the prefix.
  EXPECT_EQ(CompressCheck(0), 0);
  EXPECT_EQ(CompressCheck(Z_STREAM_END), Z_STREAM_END);
  EXPECT_EQ(DecompressCheck(Z_NEED_DICT), Z_NEED_DICT);
  const struct {
    int code;
    const char* compress;
    const char* decompress;
  } cases[] = {
      {Z_ERRNO, "Compression error: file error", "Decompression error: file error"},
      {Z_STREAM_ERROR, "Compression error: stream error", "Decompression error: stream error"},
      {Z_DATA_ERROR, "Compression error: data error", "Decompression error: data error"},
      {Z_MEM_ERROR, "Compression error: insufficient memory",
       "Decompression error: insufficient memory"},
      {Z_BUF_ERROR, "Compression error: buffer error", "Decompression error: buffer error"},
      {Z_VERSION_ERROR, "Compression error: incompatible version",
       "Decompression error: incompatible version"},
      {-7, "Compression error: ", "Decompression error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // An engine error is caught first and counted as a failure, because the check functions must
    // raise the general exception without an error number.
    try {
      CompressCheck(c.code);
      ADD_FAILURE();
    } catch (const EKORVAXEngineError&) {
      ADD_FAILURE() << "an engine error";
    } catch (const classlib::Exception& e) {
      EXPECT_EQ(e.Message(), c.compress);
    }
    try {
      DecompressCheck(c.code);
      ADD_FAILURE();
    } catch (const classlib::Exception& e) {
      EXPECT_EQ(e.Message(), c.decompress);
    }
  }

  std::uint8_t* out = nullptr;
  std::int32_t size = 0;
  const std::uint8_t junk[4] = {1, 2, 3, 4};
  try {
    DecompressBuf(junk, 4, out, size);
    ADD_FAILURE();
  } catch (const classlib::Exception& e) {
    // rfind with position 0 tests for a prefix, which leaves open which zlib reason follows.
    EXPECT_EQ(e.Message().rfind("Decompression error: ", 0), 0u);
    EXPECT_EQ(out, nullptr);
  }
  // A bad level is zlib's stream error, and 15001 through the engine wrapper.
  try {
    // zlib levels end at 9, so 42 is refused at the start. CompressBuf takes size before out, the
    // reverse of DecompressBuf.
    CompressBuf(junk, 4, 42, size, out);
    ADD_FAILURE();
  } catch (const classlib::Exception& e) {
    EXPECT_EQ(e.Message(), "Compression error: stream error");
    EXPECT_EQ(out, nullptr);
  }
  try {
    // The engine wrapper reports a negative length as 15001, with no zlib reason in the text.
    CompressBuffer(junk, -1, out, size);
    ADD_FAILURE();
  } catch (const EKORVAXEngineError& e) {
    EXPECT_EQ(e.Message(), "KORVAX Engine Error # 15001 Error compressing data");
  }
}

}  // namespace
}  // namespace korvax
