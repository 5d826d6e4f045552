/*
 * Edits and serialises PNG chunk records through spans, and walks a whole PNG in memory in search
 * of colour-space chunks. SetType and SetData only swap a view and raise the dirty flag; the
 * checksum is worked out later, when CRC() stores it or Bytes() writes it out. Both reach
 * computeCRC, as does IsValid, so all three agree on which bytes are covered. The walk builds a
 * short-lived record over each chunk just to read its type name.
 */
#include "app/util/img/png_meta.h"

#include <algorithm>

#include <fmt/format.h>
#include <zlib.h>

#include "app/util/file.h"
#include "app/util/strings.h"

namespace img {

namespace {

// Widening each byte before the shift keeps p[0] << 24 out of an int's sign bit. The span must
// hold at least four bytes, which callers establish first.
uint32_t loadBE32(std::span<const uint8_t> p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void storeBE32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- PNGChunk ----

PNGChunk& PNGChunk::operator=(const PNGChunk& other) {
  if (this == &other) return *this;
  dataLength_ = other.dataLength_;
  data_ = other.data_;
  crc_ = other.crc_;
  typ_ = other.typ_;
  dirty_ = other.dirty_;
  lengthBuf_ = other.lengthBuf_;
  crcBuf_ = other.crcBuf_;
  lengthOwned_ = other.lengthOwned_;
  crcOwned_ = other.crcOwned_;
  // Until here the copied spans still point into the other record's buffers, so this has to follow
  // the copying of the buffers and flags.
  if (lengthOwned_) dataLength_ = lengthBuf_;
  if (crcOwned_) crc_ = crcBuf_;
  return *this;
}

uint32_t PNGChunk::dataCount() const {
  // A stored length wins over the real size of the data, even when the two disagree.
  return dataLength_.size() == 4 ? loadBE32(dataLength_) : static_cast<uint32_t>(data_.size());
}

uint32_t PNGChunk::computeCRC() const {
  // zlib's crc32 takes uInt lengths; feed large data in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, typ_.data(), static_cast<uInt>(typ_.size()));
  for (std::span<const uint8_t> rest = data_; !rest.empty();) {
    const size_t take = std::min<size_t>(rest.size(), 1u << 30);
    crc = crc32(crc, rest.data(), static_cast<uInt>(take));
    rest = rest.subspan(take);
  }
  return static_cast<uint32_t>(crc);
}

bool PNGChunk::IsValid() const { return crc_.size() == 4 && computeCRC() == loadBE32(crc_); }

std::vector<uint8_t> PNGChunk::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(12 + data_.size());
  uint8_t word[4];
  if (dataLength_.size() == 4) {
    out.insert(out.end(), dataLength_.begin(), dataLength_.end());
  } else {
    storeBE32(static_cast<uint32_t>(data_.size()), word);
    out.insert(out.end(), word, word + 4);
  }
  out.insert(out.end(), typ_.begin(), typ_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  // A clean record writes its stored CRC even if it is wrong, so an unedited chunk comes out byte
  // for byte as it was read.
  if (!dirty_ && crc_.size() == 4) {
    out.insert(out.end(), crc_.begin(), crc_.end());
  } else {
    storeBE32(computeCRC(), word);
    out.insert(out.end(), word, word + 4);
  }
  return out;
}

std::string PNGChunk::String() const {
  return fmt::format("<{} {{{}}} {}>", TypeName(), dataCount(), util::BytesToString(data_));
}

util::Error PNGChunk::SetType(std::span<const uint8_t> code) {
  if (code.size() > 4) return util::Error(kErrTypeTooLong);
  if (code.size() < 4) return util::Error(kErrTypeTooShort);
  typ_ = code;
  dirty_ = true;
  return util::Error();
}

util::Error PNGChunk::SetType(std::string_view code) {
  return SetType(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
}

void PNGChunk::SetData(std::span<const uint8_t> bytes) {
  data_ = bytes;
  storeBE32(static_cast<uint32_t>(bytes.size()), lengthBuf_.data());
  dataLength_ = lengthBuf_;
  lengthOwned_ = true;
  dirty_ = true;
}

void PNGChunk::RefreshCRC() {
  storeBE32(computeCRC(), crcBuf_.data());
  crc_ = crcBuf_;
  crcOwned_ = true;
}

std::span<const uint8_t> PNGChunk::CRC() {
  if (dirty_) {
    // RefreshCRC does not touch the flag, so it is cleared here. The returned span may then view
    // crcBuf_, and lasts no longer than this record.
    RefreshCRC();
    dirty_ = false;
  }
  return crc_;
}

bool PNGExistColorProfile(std::span<const uint8_t> content) {
  static const std::vector<std::string> kProfileChunks = {"sRGB", "gAMA", "iCCP"};
  // 64-bit positions: a declared length near 2^32 must not wrap around.
  uint64_t pos = 8;
  const uint64_t size = content.size();
  // An empty chunk takes 12 bytes. Testing pos first keeps size - pos from wrapping when the
  // content is shorter than the signature.
  while (pos <= size && size - pos >= 12) {
    const uint64_t length = loadBE32(content.subspan(pos, 4));
    // With 33 bytes and a 13-byte IHDR at 8, 25 bytes remain and 13 + 12 just fits; pos becomes 33
    // and the loop ends.
    if (length + 12 > size - pos) return false;
    const PNGChunk chunk(content.subspan(pos, 4), content.subspan(pos + 4, 4), content.subspan(pos + 8, length),
                         content.subspan(pos + 8 + length, 4));
    pos += length + 12;
    if (util::StringInSlice(chunk.TypeName(), kProfileChunks)) return true;
  }
  return false;
}

}  // namespace img
