#include "app/util/img/location.h"

// The library's 0.27 interface hands images out in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <zlib.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "app/util/file.h"

namespace img {
namespace {

// The XMP toolkit is process-wide and not thread-safe on its own: it is set
// up once, with a lock for the jobs that run at once.
std::mutex xmpMu;
void lockXmp(void*, bool lock) {
  if (lock) {
    xmpMu.lock();
  } else {
    xmpMu.unlock();
  }
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize(lockXmp, nullptr);
    // The library's own warnings would go to standard error, which the
    // service keeps for its fatal reports; its errors arrive as exceptions.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

bool isGpsExif(const Exiv2::Exifdatum& d) {
  // The directory's tags, and the IFD0 tag that points at it.
  return d.groupName() == "GPSInfo" || d.key() == "Exif.Image.GPSTag";
}

bool isGpsXmp(const Exiv2::Xmpdatum& d) {
  constexpr std::string_view kPrefix = "Xmp.exif.GPS";
  return std::string_view(d.key()).substr(0, kPrefix.size()) == kPrefix;
}

template <typename Data, typename Pred>
size_t eraseIf(Data& data, Pred pred) {
  size_t erased = 0;
  for (auto it = data.begin(); it != data.end();) {
    if (pred(*it)) {
      it = data.erase(it);
      ++erased;
    } else {
      ++it;
    }
  }
  return erased;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void appendChunk(std::string* out, std::string_view type, std::string_view data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  out->append(len, 4);
  out->append(type);
  out->append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const char c[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                     static_cast<char>(crc)};
  out->append(c, 4);
}

// A PNG's metadata is edited chunk by chunk: the library's own PNG writer
// would move an eXIf chunk into a legacy text chunk that browsers ignore
// (losing the orientation they honour), so only the TIFF block and the XMP
// packet go through it, and every other chunk stays byte for byte.
util::Error lookPng(const std::string& path, const std::vector<uint8_t>& content, bool write, bool* found) {
  std::string out(reinterpret_cast<const char*>(content.data()), 8);
  size_t pos = 8;
  while (pos + 12 <= content.size()) {
    const uint32_t len = be32(&content[pos]);
    if (len > content.size() - pos - 12) return util::Error("metadata of " + path + ": a chunk runs past the end");
    const std::string type(reinterpret_cast<const char*>(&content[pos + 4]), 4);
    const uint8_t* data = &content[pos + 8];
    std::string body(reinterpret_cast<const char*>(data), len);
    const std::string keyword = body.substr(0, body.find('\0'));
    if (type == "eXIf") {
      Exiv2::ExifData exif;
      const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(exif, data, len);
      if (eraseIf(exif, isGpsExif) > 0) {
        *found = true;
        std::vector<Exiv2::byte> buf(data, data + len);
        Exiv2::Blob blob;
        if (Exiv2::ExifParser::encode(blob, buf.data(), static_cast<uint32_t>(buf.size()), order, exif) ==
            Exiv2::wmIntrusive) {
          body.assign(blob.begin(), blob.end());
        } else {
          body.assign(buf.begin(), buf.end());
        }
      }
    } else if (type == "iTXt" && keyword == "XML:com.adobe.xmp") {
      // keyword NUL, compression flag, method, language NUL, translated keyword NUL, text
      const size_t flagAt = keyword.size() + 1;
      const size_t lang = flagAt + 2 <= body.size() ? body.find('\0', flagAt + 2) : std::string::npos;
      const size_t trans = lang == std::string::npos ? lang : body.find('\0', lang + 1);
      if (trans == std::string::npos) return util::Error("metadata of " + path + ": a damaged XMP chunk");
      if (body[flagAt] != 0) {
        // Whether it holds a location cannot be told without inflating it.
        return util::Error("metadata of " + path + ": a compressed XMP chunk, whose location cannot be removed");
      }
      Exiv2::XmpData xmp;
      if (Exiv2::XmpParser::decode(xmp, body.substr(trans + 1)) != 0) {
        return util::Error("metadata of " + path + ": an XMP packet that cannot be read");
      }
      if (eraseIf(xmp, isGpsXmp) > 0) {
        *found = true;
        std::string packet;
        if (Exiv2::XmpParser::encode(packet, xmp) != 0) {
          return util::Error("metadata of " + path + ": the XMP packet cannot be written again");
        }
        body = body.substr(0, trans + 1) + packet;
      }
    } else if ((type == "tEXt" || type == "zTXt" || type == "iTXt") && keyword.rfind("Raw profile type ", 0) == 0) {
      // Older programs' EXIF and XMP in text chunks, which may hold a
      // location too: refused rather than left in place.
      return util::Error("metadata of " + path + ": metadata in a \"" + keyword +
                         "\" chunk, whose location cannot be removed");
    }
    appendChunk(&out, type, body);
    pos += 12 + len;
  }
  if (!write || !*found) return {};
  return util::WriteFileDurably(path, out, util::kPrivateFileMode);
}

util::Error look(const std::string& path, bool write, bool* found) {
  initOnce();
  *found = false;
  try {
    std::vector<uint8_t> content;
    if (util::Error err = util::ReadFile(path, &content)) return err;
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (content.size() >= 8 && std::memcmp(content.data(), kPng, 8) == 0) {
      return lookPng(path, content, write, found);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto image = Exiv2::ImageFactory::open(path);
#pragma GCC diagnostic pop
    if (image.get() == nullptr) return util::Error("metadata of " + path + ": not an image the library reads");
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    Exiv2::XmpData xmp = image->xmpData();
    const size_t gone = eraseIf(exif, isGpsExif) + eraseIf(xmp, isGpsXmp);
    *found = gone > 0;
    if (!write || gone == 0) return {};
    image->setExifData(exif);
    image->setXmpData(xmp);
    image->writeMetadata();
    return {};
  } catch (const std::exception& e) {
    return util::Error("metadata of " + path + ": " + e.what());
  }
}

}  // namespace

util::Error StripLocation(const std::string& path, bool* removed) {
  bool found = false;
  util::Error err = look(path, true, &found);
  if (removed != nullptr) *removed = found && !err;
  return err;
}

util::Error HasLocation(const std::string& path, bool* has) { return look(path, false, has); }

}  // namespace img
