#include "app/util/img/thumbnail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "app/util/img/jpeg_decode.h"
#include "app/util/img/png_decode.h"
#include "app/util/img/png_encode.h"
#include "app/util/img/resample.h"
#include "app/util/processors.h"

namespace img {
namespace {

constexpr unsigned char kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool fitThumbnail(uint32_t w, uint32_t h, uint32_t* outW, uint32_t* outH) {
  return FitInBox(w, h, kThumbnailBox, outW, outH);
}

// The decoders read through the FILE's buffer in small pieces; a large buffer
// turns the tens of thousands of reads a big PNG took into a few hundred.
constexpr size_t kReadBuffer = size_t{256} << 10;

util::Error decodeThumbnail(const std::string& path, Image* out) {
  std::unique_ptr<char[]> buffer(new char[kReadBuffer]);  // outlives the FILE below
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "rb"));
  if (!f) return util::SysError("open", path, errno);
  std::setvbuf(f.get(), buffer.get(), _IOFBF, kReadBuffer);

  unsigned char head[8];
  const size_t n = std::fread(head, 1, sizeof head, f.get());
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return util::SysError("seek", path, errno);
  if (n == sizeof head && std::memcmp(head, kPNGSignature, sizeof head) == 0) {
    return DecodePNG(f.get(), fitThumbnail, out);
  }
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) return DecodeJPEG(f.get(), fitThumbnail, out);
  return util::Error(kErrUnknownFormat);
}

}  // namespace

BuildPool& ThumbnailBuilds() {
  // Never destroyed: requests may still be running when the process exits.
  static BuildPool* pool = new BuildPool(util::Processors());
  return *pool;
}

util::Error MakeThumbnail(const std::string& path, Image* out) {
  util::Error err;
  ThumbnailBuilds().Run([&] { err = decodeThumbnail(path, out); });
  return err;
}

util::Error MakeThumbnailPNG(const std::string& path, std::vector<uint8_t>* png) {
  util::Error err;
  std::vector<uint8_t> bytes;
  // Encoding on the same thread as the build: the caller's thread never
  // allocates the big buffers, and no decoded thumbnail waits in memory for a
  // turn to be encoded.
  ThumbnailBuilds().Run([&] {
    Image thumb;
    err = decodeThumbnail(path, &thumb);
    if (!err) err = PNGImageToBytes(thumb, &bytes);
  });
  if (!err) *png = std::move(bytes);
  return err;
}

}  // namespace img
