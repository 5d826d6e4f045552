// Writes the end-to-end benchmark's corpus: photograph-like PNG and JPEG
// files, the same bytes on every run (fixed seeds, no clock, no randomness
// from outside).
//
//   e2e_corpus DIR [--small]
//
// Default: 60 images, about 110 MB; --small: 12 images of 0.3 to 2 MP, for a
// run of a couple of minutes. Prints one line per file: name, pixels, bytes.
//
// The content is what the tools meet in photographs rather than flat colour:
// smooth gradients and waves, sensor-like noise, and shapes with sharp edges.
// The mix covers every chain the service chooses between: JPEG baseline and
// progressive, with an EXIF block and an ICC profile; PNG without colour
// chunks, with sRGB + gAMA, with an iCCP profile, RGBA, and indexed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <spng.h>

#include "jpeg_writer.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_corpus: %s\n", what.c_str());
  std::exit(1);
}

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  double unit() { return next() / 2097152.0 / 1024.0; }  // [0, 1)
};

struct Shape {
  bool disc;
  double x0, y0, x1, y1;  // box, or centre and radius in x0, y0, x1
  int dr, dg, db;
};

// An RGB picture of w × h built from `seed`.
std::vector<uint8_t> scene(uint32_t w, uint32_t h, uint64_t seed) {
  Rng rng(seed);
  const double fx = 2 + 6 * rng.unit(), fy = 2 + 6 * rng.unit();
  const double phase[3] = {6 * rng.unit(), 6 * rng.unit(), 6 * rng.unit()};
  const double base[3] = {60 + 120 * rng.unit(), 60 + 120 * rng.unit(), 60 + 120 * rng.unit()};
  // Separable waves: one table per axis and channel keeps the cost per pixel low.
  std::vector<double> colWave(size_t{w} * 3), rowWave(size_t{h} * 3);
  for (uint32_t x = 0; x < w; ++x)
    for (int c = 0; c < 3; ++c)
      colWave[x * 3 + c] = 45 * std::sin(fx * 3.14159 * x / w + phase[c]) + 25.0 * x / w;
  for (uint32_t y = 0; y < h; ++y)
    for (int c = 0; c < 3; ++c)
      rowWave[y * 3 + c] = 35 * std::cos(fy * 3.14159 * y / h - phase[c]) - 20.0 * y / h;
  std::vector<Shape> shapes(8);
  for (auto& s : shapes) {
    s.disc = rng.next() % 2 == 0;
    s.x0 = rng.unit() * w;
    s.y0 = rng.unit() * h;
    s.x1 = s.disc ? (0.03 + 0.12 * rng.unit()) * std::min(w, h) : s.x0 + (0.05 + 0.3 * rng.unit()) * w;
    s.y1 = s.y0 + (0.05 + 0.3 * rng.unit()) * h;
    s.dr = static_cast<int>(rng.next() % 121) - 60;
    s.dg = static_cast<int>(rng.next() % 121) - 60;
    s.db = static_cast<int>(rng.next() % 121) - 60;
  }
  std::vector<uint8_t> pix(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = pix.data() + size_t{y} * w * 3;
    for (uint32_t x = 0; x < w; ++x) {
      int d[3] = {0, 0, 0};
      for (const auto& s : shapes) {
        const double dx = x - s.x0, dy = y - s.y0;
        const bool in = s.disc ? dx * dx + dy * dy < s.x1 * s.x1 : x >= s.x0 && x < s.x1 && y >= s.y0 && y < s.y1;
        if (in) d[0] += s.dr, d[1] += s.dg, d[2] += s.db;
      }
      const int noise = static_cast<int>(rng.next() % 13) - 6;  // shared by the channels, like luma noise
      for (int c = 0; c < 3; ++c) {
        const double v = base[c] + colWave[x * 3 + c] + rowWave[y * 3 + c] + d[c] + noise +
                         static_cast<int>(rng.next() % 5) - 2;
        row[x * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return pix;
}

// A small but well-formed RGB display profile (ICC v2: header, description,
// white point, primaries and gamma-2.2 curves), so that readers that look
// inside the profile find what they expect.
std::vector<uint8_t> iccProfile() {
  std::vector<uint8_t> p(128, 0);
  auto be32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
  };
  auto tag = [](const char* sig) { return uint32_t(sig[0]) << 24 | uint32_t(sig[1]) << 16 | uint32_t(sig[2]) << 8 | sig[3]; };
  auto s15 = [](double v) { return static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 65536))); };
  struct Tag {
    const char* sig;
    std::vector<uint8_t> data;
  };
  auto xyz = [&](double X, double Y, double Z) {
    std::vector<uint8_t> d(20, 0);
    be32(d, 0, tag("XYZ "));
    be32(d, 8, s15(X));
    be32(d, 12, s15(Y));
    be32(d, 16, s15(Z));
    return d;
  };
  std::vector<uint8_t> curve(14, 0);
  be32(curve, 0, tag("curv"));
  be32(curve, 8, 1);
  curve[12] = 2, curve[13] = 0x33;  // gamma 2.2 as u8Fixed8
  const std::string name = "bench RGB";
  std::vector<uint8_t> desc(12 + name.size() + 1 + 12 + 67, 0);
  be32(desc, 0, tag("desc"));
  be32(desc, 8, static_cast<uint32_t>(name.size() + 1));
  std::memcpy(desc.data() + 12, name.data(), name.size());
  std::vector<uint8_t> text(8 + 9, 0);
  be32(text, 0, tag("text"));
  std::memcpy(text.data() + 8, "No rights", 9);
  const std::vector<Tag> tags = {{"desc", desc},
                                 {"cprt", text},
                                 {"wtpt", xyz(0.9642, 1.0, 0.8249)},
                                 {"rXYZ", xyz(0.4361, 0.2225, 0.0139)},
                                 {"gXYZ", xyz(0.3851, 0.7169, 0.0971)},
                                 {"bXYZ", xyz(0.1431, 0.0606, 0.7141)},
                                 {"rTRC", curve},
                                 {"gTRC", curve},
                                 {"bTRC", curve}};
  std::vector<uint8_t> table(4 + 12 * tags.size(), 0);
  be32(table, 0, static_cast<uint32_t>(tags.size()));
  std::vector<uint8_t> body;
  size_t offset = 128 + table.size();
  for (size_t i = 0; i < tags.size(); ++i) {
    be32(table, 4 + 12 * i, tag(tags[i].sig));
    be32(table, 8 + 12 * i, static_cast<uint32_t>(offset + body.size()));
    be32(table, 12 + 12 * i, static_cast<uint32_t>(tags[i].data.size()));
    body.insert(body.end(), tags[i].data.begin(), tags[i].data.end());
    while (body.size() % 4) body.push_back(0);
  }
  p.insert(p.end(), table.begin(), table.end());
  p.insert(p.end(), body.begin(), body.end());
  be32(p, 0, static_cast<uint32_t>(p.size()));
  be32(p, 8, 0x02100000);  // version 2.1
  be32(p, 12, tag("mntr"));
  be32(p, 16, tag("RGB "));
  be32(p, 20, tag("XYZ "));
  be32(p, 36, tag("acsp"));
  be32(p, 68, s15(0.9642));
  be32(p, 72, s15(1.0));
  be32(p, 76, s15(0.8249));
  return p;
}

// A minimal EXIF block: a little-endian TIFF header with one IFD holding the
// orientation (1) and the camera maker.
std::vector<uint8_t> exifBlock() {
  static const uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                  2, 0,                                                 // two entries
                                  0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0,             // Orientation = 1
                                  0x0f, 0x01, 2, 0, 6, 0, 0, 0, 38, 0, 0, 0,            // Make, 6 bytes at 38
                                  0, 0, 0, 0,                                           // no next IFD
                                  'B', 'e', 'n', 'c', 'h', 0};
  return {std::begin(kExif), std::end(kExif)};
}

void writeJPEG(const std::string& path, uint32_t w, uint32_t h, uint64_t seed, bool progressive) {
  const std::vector<uint8_t> pix = scene(w, h, seed);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path);
  {
    bench::JPEGWriter jpeg(f, w, h, progressive);
    const std::vector<uint8_t> exif = exifBlock();
    jpeg_write_marker(jpeg.Get(), JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    const std::vector<uint8_t> icc = iccProfile();
    jpeg_write_icc_profile(jpeg.Get(), icc.data(), static_cast<unsigned>(icc.size()));
    for (uint32_t y = 0; y < h; ++y) jpeg.WriteRow(pix.data() + size_t{y} * w * 3);
    jpeg.Finish();
  }
  if (std::fclose(f) != 0) die("cannot write " + path);
}

enum class PNGKind { kPlain, kSRGB, kICC, kRGBA, kIndexed };

void check(int rc, const std::string& path) {
  if (rc != 0) die(path + ": " + spng_strerror(rc));
}

void writePNG(const std::string& path, uint32_t w, uint32_t h, uint64_t seed, PNGKind kind) {
  std::vector<uint8_t> rgb = scene(w, h, seed);
  std::vector<uint8_t> rows;
  uint8_t colorType = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_plte plte{};
  switch (kind) {
    case PNGKind::kRGBA: {
      // Alpha: a soft vignette with one hard-edged hole, as in a cut-out.
      colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
      rows.resize(size_t{w} * h * 4);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const size_t i = size_t{y} * w + x;
          const double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
          double a = 255 * std::clamp(1.6 - 3.2 * std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
          if (x > w * 0.7 && x < w * 0.8 && y > h * 0.2 && y < h * 0.4) a = 0;
          std::memcpy(&rows[i * 4], &rgb[i * 3], 3);
          rows[i * 4 + 3] = static_cast<uint8_t>(a);
        }
      break;
    }
    case PNGKind::kIndexed: {
      // A 6×7×6 colour cube, as a GIF-era conversion would leave it.
      colorType = SPNG_COLOR_TYPE_INDEXED;
      plte.n_entries = 252;
      for (uint32_t i = 0; i < 252; ++i)
        plte.entries[i] = {static_cast<uint8_t>(i / 42 * 51), static_cast<uint8_t>(i / 6 % 7 * 42),
                           static_cast<uint8_t>(i % 6 * 51), 0xff};
      rows.resize(size_t{w} * h);
      for (size_t i = 0; i < rows.size(); ++i) {
        const int r = (rgb[i * 3] + 25) / 51, g = (rgb[i * 3 + 1] + 21) / 42, b = (rgb[i * 3 + 2] + 25) / 51;
        rows[i] = static_cast<uint8_t>(r * 42 + std::min(g, 6) * 6 + b);
      }
      break;
    }
    default:
      rows = std::move(rgb);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot write " + path);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(ctx, f);
  spng_ihdr ihdr{w, h, 8, colorType, 0, 0, 0};
  check(spng_set_ihdr(ctx, &ihdr), path);
  if (kind == PNGKind::kIndexed) check(spng_set_plte(ctx, &plte), path);
  if (kind == PNGKind::kSRGB) {
    check(spng_set_srgb(ctx, 0), path);
    check(spng_set_gama(ctx, 0.45455), path);
  }
  std::vector<uint8_t> icc = iccProfile();
  if (kind == PNGKind::kICC) {
    spng_iccp iccp{};
    std::strcpy(iccp.profile_name, "bench RGB");
    iccp.profile_len = icc.size();
    iccp.profile = reinterpret_cast<char*>(icc.data());
    check(spng_set_iccp(ctx, &iccp), path);
  }
  check(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), path);
  spng_ctx_free(ctx);
  if (std::fclose(f) != 0) die("cannot write " + path);
}

struct Item {
  double megapixels;
  bool png;
  int variant;  // JPEG: 0 baseline, 1 progressive; PNG: a PNGKind
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--small") != 0)) {
    std::fprintf(stderr, "usage: %s DIR [--small]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool small = argc == 3;
  std::vector<Item> items;
  if (small) {
    const double mp[] = {0.3, 0.5, 1, 2};
    for (int i = 0; i < 12; ++i) items.push_back({mp[i % 4], i % 2 == 1, i % 2 == 1 ? (i / 2) % 5 : (i / 2) % 2});
  } else {
    // 36 JPEG files from 0.3 to 24 MP and 24 PNG files from 0.3 to 12 MP.
    const double jpegMP[] = {0.3, 0.5, 1, 2, 3, 5, 8, 12, 24};
    const double pngMP[] = {0.3, 0.5, 1, 2, 3, 5, 8, 12};
    for (int i = 0; i < 36; ++i) items.push_back({jpegMP[i % 9], false, i % 2});
    for (int i = 0; i < 24; ++i) items.push_back({pngMP[i % 8], true, i % 5});
  }
  static const char* kPNGNames[] = {"plain", "srgb", "icc", "rgba", "indexed"};
  uint64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    // 3:2 landscape or 2:3 portrait, alternating.
    const double px = it.megapixels * 1e6;
    uint32_t w = static_cast<uint32_t>(std::lround(std::sqrt(px * 1.5))), h = static_cast<uint32_t>(std::lround(px / w));
    if (i % 3 == 2) std::swap(w, h);
    char name[64];
    if (it.png) {
      std::snprintf(name, sizeof name, "img%02zu-%s.png", i, kPNGNames[it.variant]);
      writePNG(dir + "/" + name, w, h, i + 1, static_cast<PNGKind>(it.variant));
    } else {
      std::snprintf(name, sizeof name, "img%02zu-%s.jpg", i, it.variant ? "progressive" : "baseline");
      writeJPEG(dir + "/" + name, w, h, i + 1, it.variant == 1);
    }
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fclose(f);
    total += static_cast<uint64_t>(bytes);
    std::printf("%s %ux%u %ld\n", name, w, h, bytes);
  }
  std::printf("total %zu files %llu bytes\n", items.size(), static_cast<unsigned long long>(total));
  return 0;
}
