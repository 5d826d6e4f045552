/*
 * Checks two ways of reading PNG chunks: a walk over whole file contents that looks for colour
 * profile types, and a record that views or edits a single chunk. Test contents are assembled from
 * a signature and `rawChunk` encodings, then cut, padded or damaged at fixed offsets. The record
 * views the caller's bytes, so the buffers given to it must outlive it. Setters mark it dirty, and
 * `CRC` stores a fresh checksum and clears that mark.
 */
#include "app/util/img/png_meta.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "testutil/png_bytes.h"

namespace img {
namespace {

using testutil::Bytes;
using testutil::kSignature;
using testutil::putBE32;
using testutil::rawChunk;

// The signature followed by one small chunk per type.
Bytes pngWith(const std::vector<std::string>& types) {
  Bytes out = kSignature;
  for (const auto& t : types) {
    // A chunk costs 12 bytes besides its data, so IDAT takes 32 bytes and the other types 16. The
    // cut offsets in the test below rely on these sizes.
    Bytes chunk = rawChunk(t, Bytes(t == "IDAT" ? 20 : 4, 0x5A));
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// ---- PNGExistColorProfile ----

TEST(PNGExistColorProfileTest, WalksChunksForProfileTypes) {
  struct Case {
    const char* name;
    Bytes content;
    bool want;
  };
  // Expected true: the search goes on past IEND.
  Bytes gamaAfterIend = pngWith({"IHDR", "IDAT", "IEND", "gAMA"});
  Bytes hugeLength = pngWith({"IHDR"});
  // The type is itself a profile type, yet it must not count, because the declared 4294967295 data
  // bytes are not there.
  const Bytes ff = {0xFF, 0xFF, 0xFF, 0xFF, 's', 'R', 'G', 'B'};
  hugeLength.insert(hugeLength.end(), ff.begin(), ff.end());
  hugeLength.resize(hugeLength.size() + 100, 0);
  Bytes hugeThenProfile = hugeLength;
  const Bytes srgb = rawChunk("sRGB", {0});
  hugeThenProfile.insert(hugeThenProfile.end(), srgb.begin(), srgb.end());
  // Cut in the middle of IDAT's data.
  Bytes cutWithProfile = pngWith({"IHDR", "sRGB", "IDAT", "IEND"});
  // Signature, IHDR and sRGB take 40 bytes; the last 10 are IDAT's length, type and 2 of its 20
  // data bytes.
  cutWithProfile.resize(8 + 16 + 16 + 10);
  Bytes cutWithout = pngWith({"IHDR", "IDAT", "IEND"});
  cutWithout.resize(8 + 16 + 10);
  // A profile chunk whose last CRC byte is missing does not count.
  Bytes profileCutInCRC = pngWith({"IHDR", "iCCP"});
  profileCutInCRC.pop_back();
  // The signature is not examined.
  Bytes noSignature = pngWith({"IHDR", "gAMA"});
  std::fill(noSignature.begin(), noSignature.begin() + 8, 0);

  const Case cases[] = {
      {"sRGB second", pngWith({"IHDR", "sRGB", "IDAT", "IEND"}), true},
      {"no profile", pngWith({"IHDR", "IDAT", "IEND"}), false},
      {"iCCP", pngWith({"IHDR", "iCCP", "IDAT", "IEND"}), true},
      {"gAMA", pngWith({"IHDR", "gAMA", "IDAT", "IEND"}), true},
      {"lower-case srgb", pngWith({"IHDR", "srgb", "IDAT", "IEND"}), false},
      {"near-miss types", pngWith({"IHDR", "SRGB", "gAMa", "iCCp", "IEND"}), false},
      {"gAMA after IEND", gamaAfterIend, true},
      {"signature alone", kSignature, false},
      {"19 bytes", [] {
         // 19 is one byte short of the signature plus an empty chunk, 8 + 12 = 20.
         Bytes b = pngWith({"sRGB"});
         b.resize(19);
         return b;
       }(), false},
      {"empty", {}, false},
      {"length FF FF FF FF", hugeLength, false},
      {"length FF FF FF FF before a profile", hugeThenProfile, false},
      {"cut in IDAT after sRGB", cutWithProfile, true},
      {"cut in IDAT without profile", cutWithout, false},
      {"profile chunk cut in its CRC", profileCutInCRC, false},
      {"signature not checked", noSignature, true},
      {"zero-length sRGB ending the content", [] {
         // Exactly 20 bytes, the smallest content that can hold a profile chunk; a bounds check
         // off by one would miss it.
         Bytes b = kSignature;
         Bytes c = rawChunk("sRGB", {});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, PNGExistColorProfile(c.content)) << c.name;
}

// ---- PNGChunk ----

// Views the first chunk after the signature of `content`.
PNGChunk firstChunk(const Bytes& content) {
  std::span<const uint8_t> all(content);
  // Each byte is widened to unsigned before shifting, since a promoted int could overflow at <<
  // 24.
  const uint32_t len = uint32_t{content[8]} << 24 | uint32_t{content[9]} << 16 | uint32_t{content[10]} << 8 |
                       content[11];
  // For four data bytes the fields start at 8, 12, 16 and 20. The spans are not bounds-checked, so
  // `content` must hold a complete chunk.
  return PNGChunk(all.subspan(8, 4), all.subspan(12, 4), all.subspan(16, len), all.subspan(16 + len, 4));
}

TEST(PNGChunkTest, ReadChunkViewsTheContent) {
  Bytes content = kSignature;
  const Bytes gama = rawChunk("gAMA", {0x00, 0x00, 0xB1, 0x8F});
  content.insert(content.end(), gama.begin(), gama.end());
  const PNGChunk chunk = firstChunk(content);
  EXPECT_EQ("gAMA", chunk.TypeName());
  // Braces hold the data length; brackets hold the data bytes in decimal, 0xB1 being 177.
  EXPECT_EQ("<gAMA {4} [0 0 177 143]>", chunk.String());
  // Length covers the whole chunk: 4 + 4 + 4 data + 4.
  EXPECT_EQ(16u, chunk.Length());
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_FALSE(chunk.IsDirty());
  EXPECT_EQ(gama, chunk.Bytes());
  EXPECT_EQ(content.data() + 16, chunk.Data().data());  // a view, not a copy

  content[17] ^= 1;  // damage the data in place: the view sees it
  EXPECT_FALSE(chunk.IsValid());
}

TEST(PNGChunkTest, SetTypeWantsExactlyFourBytes) {
  PNGChunk chunk;
  ASSERT_TRUE(chunk.SetType("IHDR").IsOk());
  // SetType left the record dirty; unless that is cleared here, the check after the rejected calls
  // could not show that they leave the flag alone.
  chunk.CRC();  // clean again
  ASSERT_FALSE(chunk.IsDirty());

  const util::Error shortErr = chunk.SetType("IHD");
  EXPECT_TRUE(shortErr.Is(PNGChunk::kErrTypeTooShort)) << shortErr.Message();
  const util::Error longErr = chunk.SetType("IHDRX");
  EXPECT_TRUE(longErr.Is(PNGChunk::kErrTypeTooLong)) << longErr.Message();
  EXPECT_EQ("IHDR", chunk.TypeName());
  EXPECT_FALSE(chunk.IsDirty());

  const std::string code = "tEXt";
  EXPECT_TRUE(chunk.SetType(code).IsOk());
  EXPECT_TRUE(chunk.IsDirty());
  EXPECT_EQ("tEXt", chunk.TypeName());
}

TEST(PNGChunkTest, DirtyRecordSerialisesAFreshCRCUntilCRCIsCalled) {
  Bytes content = kSignature;
  const Bytes orig = rawChunk("tEXt", {'a', '=', 'b'});
  content.insert(content.end(), orig.begin(), orig.end());
  PNGChunk chunk = firstChunk(content);

  const Bytes newData = {'k', 'e', 'y', 0, 'v', 'a', 'l', 'u', 'e', '1', '2', '3', '4'};
  // The record keeps a view of `newData`, not a copy, so the vector must stay alive and unresized.
  chunk.SetData(newData);
  EXPECT_TRUE(chunk.IsDirty());
  EXPECT_EQ(newData.data(), chunk.Data().data());
  // 13 new data bytes + 12; the length field in the file still says 3.
  EXPECT_EQ(25u, chunk.Length());
  EXPECT_EQ(rawChunk("tEXt", newData), chunk.Bytes());
  EXPECT_TRUE(chunk.IsDirty());   // Bytes does not clean the record
  EXPECT_FALSE(chunk.IsValid());  // it still judges the old CRC
  EXPECT_TRUE(std::equal(orig.end() - 4, orig.end(), content.end() - 4));  // the file is untouched

  // Named so that both iterators below come from one vector; two separate calls would give
  // unrelated ranges.
  const Bytes want = rawChunk("tEXt", newData);
  const Bytes wantCRC(want.end() - 4, want.end());
  const auto crc = chunk.CRC();
  EXPECT_EQ(wantCRC, Bytes(crc.begin(), crc.end()));
  EXPECT_FALSE(chunk.IsDirty());
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_EQ(rawChunk("tEXt", newData), chunk.Bytes());
}

TEST(PNGChunkTest, RefreshCRCLeavesDirtyAlone) {
  PNGChunk chunk;
  const Bytes data = {1, 2, 3};
  chunk.SetData(data);
  ASSERT_TRUE(chunk.SetType("abCD").IsOk());
  EXPECT_FALSE(chunk.IsValid());  // no CRC stored yet
  // Stores a matching checksum as `CRC` does, but keeps the flag: validity and dirtiness are
  // independent.
  chunk.RefreshCRC();
  EXPECT_TRUE(chunk.IsValid());
  EXPECT_TRUE(chunk.IsDirty());
}

TEST(PNGChunkTest, CopiesOwnTheirFreshEncodings) {
  // Outlives both records, so only buffers inside the original can dangle after the reset.
  const Bytes data(13, 7);
  std::optional<PNGChunk> original(std::in_place);
  original->SetData(data);
  ASSERT_TRUE(original->SetType("zzZZ").IsOk());
  original->RefreshCRC();
  PNGChunk copy = *original;
  original.reset();  // the copy must not view the destroyed record's buffers
  EXPECT_EQ(25u, copy.Length());
  EXPECT_TRUE(copy.IsValid());
  EXPECT_EQ(rawChunk("zzZZ", data), copy.Bytes());
}

TEST(PNGChunkTest, LengthWrapsModulo32Bits) {
  const Bytes length = {0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes type = {'I', 'D', 'A', 'T'};
  // Data is empty, so the result can only come from the length field: 0xFFFFFFFF + 12 = 2^32 + 11,
  // which wraps to 11.
  const PNGChunk chunk(length, type, {}, {});
  EXPECT_EQ(11u, chunk.Length());
}

}  // namespace
}  // namespace img
