// PNG files built byte by byte, without the code under test, for the tests
// of the chunk walk and of the encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace testutil {

using Bytes = std::vector<uint8_t>;

inline const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

inline void putBE32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk in file layout with a correct CRC, built without PNGChunk.
inline Bytes rawChunk(const std::string& type, const Bytes& data) {
  Bytes out;
  putBE32(&out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));  // a null buffer resets zlib's CRC
  putBE32(&out, static_cast<uint32_t>(crc));
  return out;
}

}  // namespace testutil
