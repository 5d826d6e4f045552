// A view of single PNG chunks, used to look for colour-space information in a
// PNG file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/error.h"
// The encoder lived here once; files that include this header for it keep working.
#include "app/util/img/png_encode.h"

namespace img {

/// One PNG chunk: a 4-byte big-endian length, a 4-byte type code, the data
/// and a 4-byte big-endian CRC-32 over type and data.
///
/// The byte fields are views of memory the caller owns and must keep alive;
/// nothing handed in is copied. Only SetData and RefreshCRC make fresh 4-byte
/// encodings (of the length and the CRC), which the record holds itself, so
/// copying a record is cheap and safe.
class PNGChunk {
 public:
  static constexpr std::string_view kErrTypeTooLong = "type too long";
  static constexpr std::string_view kErrTypeTooShort = "type too short";

  /// An empty record: no type, no data, length and CRC never set.
  PNGChunk() = default;

  /// Views the four fields of a chunk as they lie in a file.
  PNGChunk(std::span<const uint8_t> dataLength, std::span<const uint8_t> typ, std::span<const uint8_t> data,
           std::span<const uint8_t> crc)
      : dataLength_(dataLength), data_(data), crc_(crc), typ_(typ) {}

  /// Copies view the same caller-owned bytes and hold their own copies of
  /// any fresh length/CRC encodings.
  PNGChunk(const PNGChunk& other) { *this = other; }
  PNGChunk& operator=(const PNGChunk& other);

  /// The type code as text ("IHDR").
  std::string TypeName() const { return std::string(typ_.begin(), typ_.end()); }
  std::span<const uint8_t> Data() const { return data_; }
  /// True iff the type or data were replaced and CRC() has not run since.
  bool IsDirty() const { return dirty_; }

  /// Returns true iff the CRC over type then data equals the stored CRC (read
  /// big-endian), whatever IsDirty says. False when no 4-byte CRC is stored.
  bool IsValid() const;

  /// The chunk's size in a file: data bytes + 12, modulo 2^32.
  uint32_t Length() const { return dataCount() + 12u; }

  /// The chunk in file layout: length, type, data, and the CRC that CRC()
  /// would return. A dirty record (or one that never had a CRC) gets a freshly
  /// computed CRC in the output but keeps its stored CRC and stays dirty.
  /// A length never set is written as the data's byte count.
  std::vector<uint8_t> Bytes() const;

  /// "<TYPE {n} [b0 b1 ...]>", e.g. <gAMA {4} [0 0 177 143]>.
  std::string String() const;

  /// Replaces the type code with a view of `code`, which must be exactly four
  /// bytes, and marks the record dirty. Returns kErrTypeTooLong or
  /// kErrTypeTooShort (leaving the record unchanged) otherwise.
  [[nodiscard]] util::Error SetType(std::span<const uint8_t> code);
  [[nodiscard]] util::Error SetType(std::string_view code);

  /// Replaces the data with a view of `bytes`, stores a fresh big-endian
  /// encoding of its size (modulo 2^32) as the length, and marks the record dirty.
  void SetData(std::span<const uint8_t> bytes);

  /// Stores a fresh CRC over type then data. Leaves the dirty flag alone.
  void RefreshCRC();

  /// Refreshes the CRC first when dirty (and clears dirty); returns the stored
  /// CRC bytes (empty for a clean record that never had one).
  std::span<const uint8_t> CRC();

 private:
  uint32_t dataCount() const;
  uint32_t computeCRC() const;

  std::span<const uint8_t> dataLength_;  // 4 bytes once set; views lengthBuf_ after SetData
  std::span<const uint8_t> data_;
  std::span<const uint8_t> crc_;  // 4 bytes once set; views crcBuf_ after RefreshCRC
  std::span<const uint8_t> typ_;
  bool dirty_ = false;

  // Fresh encodings made by SetData/RefreshCRC. The spans above are re-pointed
  // on copy, so a copied record never views another record's buffers.
  std::array<uint8_t, 4> lengthBuf_{};
  std::array<uint8_t, 4> crcBuf_{};
  bool lengthOwned_ = false;  // True iff dataLength_ views lengthBuf_
  bool crcOwned_ = false;     // True iff crc_ views crcBuf_
};

/// Returns true iff one of the chunks after the 8-byte signature is typed
/// sRGB, gAMA or iCCP (exact case). Walks chunk by chunk, past IEND too, and
/// answers false as soon as a chunk runs past the end of `content`. Neither the
/// signature nor any CRC is checked.
bool PNGExistColorProfile(std::span<const uint8_t> content);

}  // namespace img
