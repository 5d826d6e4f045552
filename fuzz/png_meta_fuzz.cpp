// The colour-profile check walks chunk lengths read from the file, and the
// chunk record views slices of it. Both are checked against a plain walk
// written here: the same answer, and each record gives back its own bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "app/util/img/png_meta.h"
#include "fuzz_check.h"

namespace {

uint32_t loadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Builds records for the chunks that lie whole in the content and checks
// what each says of itself. Returns true iff one is typed sRGB, gAMA or iCCP.
bool walk(std::span<const uint8_t> content) {
  for (size_t pos = 8; pos <= content.size() && content.size() - pos >= 12;) {
    const uint8_t* p = content.data() + pos;
    const size_t length = loadBE32(p);
    if (length > content.size() - pos - 12) return false;
    const img::PNGChunk chunk(content.subspan(pos, 4), content.subspan(pos + 4, 4), content.subspan(pos + 8, length),
                              content.subspan(pos + 8 + length, 4));
    std::vector<uint8_t> bytes = chunk.Bytes();
    uLong crc = crc32(0, p + 4, static_cast<uInt>(length + 4));
    const bool valid = crc == loadBE32(p + 8 + length);
    FUZZ_CHECK(chunk.IsValid() == valid);
    // A valid chunk comes back as it lies in the file; any chunk comes back
    // with its own length, type and data.
    FUZZ_CHECK(bytes.size() == length + 12);
    FUZZ_CHECK(std::memcmp(bytes.data(), p, length + 8) == 0);
    if (valid) FUZZ_CHECK(std::memcmp(bytes.data(), p, length + 12) == 0);

    // A copy given new data owns its fresh length and CRC; the original
    // keeps viewing the file.
    img::PNGChunk copy = chunk;
    copy.SetData(content.subspan(pos + 8, length / 2));
    (void)copy.CRC();
    FUZZ_CHECK(copy.IsValid() && !copy.IsDirty());
    const img::PNGChunk second = copy;
    FUZZ_CHECK(second.IsValid());
    FUZZ_CHECK(second.Bytes() == copy.Bytes());
    FUZZ_CHECK(chunk.Bytes() == bytes);

    const std::string type = chunk.TypeName();
    if (type == "sRGB" || type == "gAMA" || type == "iCCP") return true;
    pos += length + 12;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> content(data, size);
  FUZZ_CHECK(img::PNGExistColorProfile(content) == walk(content));
  return 0;
}
