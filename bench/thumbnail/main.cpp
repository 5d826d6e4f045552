// Thumbnail benchmark program.
//
//   bench_thumbnail gen DIR          writes the benchmark inputs into DIR
//   bench_thumbnail run OUTDIR FILE...
//                                    makes each file's thumbnail and PNG bytes,
//                                    writes them to OUTDIR, prints per-file times
//
// bench/thumbnail/run times whole processes of this program against the other
// tools; the in-process figures printed here are for a closer look.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

#include "../jpeg_writer.h"
#include "app/util/img/png_encode.h"
#include "app/util/img/thumbnail.h"

namespace {

// A photograph stand-in: smooth waves with fine noise, so the entropy coders
// have about as much to do as with a real picture.
struct Scene {
  // The seed is fixed, so each new Scene replays the same noise and the generated pixels repeat
  // from run to run. It must not be zero, because xorshift maps zero to zero for good.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t noise() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state);
  }
  // The waves and the noise keep v between 128 - 55 - 40 - 8 = 25 and 128 + 55 + 40 + 8 = 231, so
  // the clamp only guards later changes to the amplitudes. Each call advances the noise, so the
  // result depends on the order of calls as well as on x, y and c.
  uint8_t sample(uint32_t x, uint32_t y, int c) {
    const double v = 128 + 55 * std::sin(x / (180.0 + 40 * c) + c) + 40 * std::cos(y / 150.0 + x / 700.0 - c) +
                     static_cast<int>(noise() % 17) - 8;
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
};

void writeJPEG(const std::string& path, uint32_t w, uint32_t h, bool progressive) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  {
    // The inner scope destroys the compressor before the file is closed, since libjpeg writes
    // through `f` until Finish() has flushed the last data.
    bench::JPEGWriter jpeg(f, w, h, progressive);
    // A fresh Scene per file gives the baseline and the progressive JPEG of equal size identical
    // pixels, so only the coding differs.
    Scene scene;
    // One row is reused for the whole picture: 18 000 bytes at 6000 pixels wide, instead of 72 MB.
    std::vector<uint8_t> row(size_t{w} * 3);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) row[3 * x + k] = scene.sample(x, y, k);
      jpeg.WriteRow(row.data());
    }
    jpeg.Finish();
  }
  std::fclose(f);
}

enum class PNGKind { kRGB, kRGBA, kRGB16, kIndexed };

// Fills the whole picture in memory first and encodes it in one call, so the buffer layout has to
// match the header exactly.
void writePNG(const std::string& path, uint32_t w, uint32_t h, PNGKind kind) {
  const bool indexed = kind == PNGKind::kIndexed;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(ctx, f);
  // kRGB and kRGB16 share the truecolour type; only the bit depth below tells them apart.
  const uint8_t colorType = indexed                    ? SPNG_COLOR_TYPE_INDEXED
                            : kind == PNGKind::kRGBA ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA
                                                     : SPNG_COLOR_TYPE_TRUECOLOR;
  const uint8_t depth = kind == PNGKind::kRGB16 ? 16 : 8;
  spng_ihdr ihdr{w, h, depth, colorType, 0, 0, 0};
  spng_set_ihdr(ctx, &ihdr);
  if (indexed) {
    spng_plte plte{};
    // A full palette makes every byte that sample() can return a valid index. Blue wraps modulo
    // 256: entry 37 gets 259 - 256 = 3.
    plte.n_entries = 256;
    for (uint32_t i = 0; i < 256; ++i)
      plte.entries[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7), 0};
    spng_set_plte(ctx, &plte);
  }
  Scene scene;
  const uint32_t ch = indexed ? 1 : kind == PNGKind::kRGBA ? 4 : 3;
  const uint32_t bytes = depth / 8;
  std::vector<uint8_t> pix(size_t{w} * h * ch * bytes);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t k = 0; k < ch; ++k) {
        // Byte offset of channel k. In a 16-bit RGB picture, pixel x = 1, y = 0, k = 2 starts at
        // (1 * 3 + 2) * 2 = 10.
        uint8_t* p = &pix[((size_t{y} * w + x) * ch + k) * bytes];
        // Only kRGBA has a fourth channel. Its alpha is 255 up to a distance of 0.1875 from the
        // centre, in fractions of width and height, and falls to 0 at 0.5.
        if (k == 3) {
          // Alpha: a soft vignette, opaque in the middle.
          const double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
          *p = static_cast<uint8_t>(255 * std::clamp(1.6 - 3.2 * std::sqrt(dx * dx + dy * dy), 0.0, 1.0));
        } else if (bytes == 2) {
          // 16 bits of a smooth field plus low-order noise; host order, as the encoder takes it.
          const uint16_t v = static_cast<uint16_t>(scene.sample(x, y, static_cast<int>(k)) * 256u + scene.noise() % 256);
          std::memcpy(p, &v, 2);
        } else {
          *p = scene.sample(x, y, static_cast<int>(k));
        }
      }
  // SPNG_FMT_PNG says that the pixels are already in the header's own format, and the finalize
  // flag ends the file with its closing chunk.
  if (int rc = spng_encode_image(ctx, pix.data(), pix.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    std::fprintf(stderr, "png: %s\n", spng_strerror(rc));
    std::exit(1);
  }
  spng_ctx_free(ctx);
  std::fclose(f);
}

// Without a slash, npos + 1 wraps to 0 and the whole string is returned.
std::string baseName(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "gen" && argc == 3) {
    const std::string dir = argv[2];
    writeJPEG(dir + "/jpeg24.jpg", 6000, 4000, false);
    writeJPEG(dir + "/jpeg24p.jpg", 6000, 4000, true);
    writePNG(dir + "/rgb12.png", 4000, 3000, PNGKind::kRGB);
    writePNG(dir + "/rgba12.png", 4000, 3000, PNGKind::kRGBA);
    writePNG(dir + "/rgb16_12.png", 4000, 3000, PNGKind::kRGB16);
    writePNG(dir + "/indexed12.png", 4000, 3000, PNGKind::kIndexed);
    return 0;
  }
  if (cmd == "run" && argc >= 4) {
    const std::string outDir = argv[2];
    double total = 0, encoding = 0;
    for (int i = 3; i < argc; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      img::Image thumb;
      std::vector<uint8_t> png;
      if (auto err = img::MakeThumbnail(argv[i], &thumb)) {
        std::fprintf(stderr, "%s: %s\n", argv[i], err.Message().c_str());
        return 1;
      }
      // Everything from here to the end of the pass, the file write included, counts towards
      // `encoding`.
      const auto t1 = std::chrono::steady_clock::now();
      if (auto err = img::PNGImageToBytes(thumb, &png)) {
        std::fprintf(stderr, "%s: %s\n", argv[i], err.Message().c_str());
        return 1;
      }
      // The stream is a temporary, so the file is flushed and closed before the clock is read
      // below.
      std::ofstream(outDir + "/" + baseName(argv[i]) + ".png", std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      total += ms;
      encoding += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
      std::printf("%s %ux%u %.1f ms\n", argv[i], thumb.width, thumb.height, ms);
    }
    // Linux reports ru_maxrss in KiB, hence the division by 1024. It is the peak of the whole
    // process over all files, not a figure per image.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const int n = argc - 3;
    std::printf("in-process: %.1f ms per image (MakeThumbnail %.1f, PNGImageToBytes %.1f), peak RSS %.1f MB\n",
                total / n, (total - encoding) / n, encoding / n, ru.ru_maxrss / 1024.0);
    return 0;
  }
  std::fprintf(stderr, "usage: %s gen DIR | run OUTDIR FILE...\n", argv[0]);
  return 2;
}
