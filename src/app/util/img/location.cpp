#include "app/util/img/location.h"

// The library's 0.27 interface hands images out in std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <mutex>
#include <string_view>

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

util::Error look(const std::string& path, bool write, bool* found) {
  initOnce();
  *found = false;
  try {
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
