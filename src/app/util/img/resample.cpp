/*
 * Scales images with a separable cubic filter, taking source rows in order and writing target rows
 * as soon as their input is there. RowResampler turns each source row into floats, filters it
 * horizontally into a ring of recent rows, then sums ring rows vertically and rounds the result
 * into the output image. Rows must be added from top to bottom, and Finish() may be called only
 * after the last one. RowPipeline moves that work to a second thread, swapping two buffers with
 * its caller under one mutex. Resample drives the whole process for an image already in memory.
 */
#include "app/util/img/resample.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

namespace img {

// Shrinks the size to fit a square box, keeping the proportions apart from rounding down. When the
// size already fits, it returns false and leaves the outputs unwritten.
bool FitInBox(uint32_t w, uint32_t h, uint32_t box, uint32_t* outW, uint32_t* outH) {
  if (w <= box && h <= box) return false;
  // 64-bit products: h × box overflows 32 bits for tall images.
  uint64_t W = w, H = h;
  if (w > box) {
    // The floor of 1 keeps very flat images from vanishing: 5000 × 2 in a box of 100 gives 2 * 100
    // / 5000 = 0, raised to 1.
    H = std::max<uint64_t>(uint64_t{h} * box / w, 1);
    W = box;
  }
  // Fitting the width may not be enough. For 1000 × 3000 in a box of 500, the first step gives 500
  // × 1500 and this one gives 166 × 500.
  if (H > box) {
    W = std::max<uint64_t>(W * box / H, 1);
    H = box;
  }
  *outW = static_cast<uint32_t>(W);
  *outH = static_cast<uint32_t>(H);
  return true;
}

// Premultiplied kinds come out straight at the same depth, because writeRow divides the alpha back
// out. Indexed, CMYK and alpha-only images reach the default and become 16-bit.
PixelKind ResampledKind(PixelKind kind) {
  switch (kind) {
    case PixelKind::kRGBA8:
    case PixelKind::kNRGBA8: return PixelKind::kNRGBA8;
    case PixelKind::kRGBA16:
    case PixelKind::kNRGBA16: return PixelKind::kNRGBA16;
    case PixelKind::kGray8: return PixelKind::kGray8;
    case PixelKind::kGray16: return PixelKind::kGray16;
    case PixelKind::kYCbCr: return PixelKind::kYCbCr;
    default: return PixelKind::kNRGBA16;
  }
}

namespace {

// Rows handled per step: bounds the window of horizontally filtered rows kept
// between steps and gives each thread enough work to be worth starting.
constexpr uint32_t kChunkRows = 64;

// Mitchell–Netravali cubic with B = C = 1/3; zero from |x| = 2 on.
double mitchell(double x) {
  x = std::fabs(x);
  // The two pieces meet at |x| = 1, where both give 1/18, so the weights do not jump there.
  // Between 1 and 2 the curve dips below zero, which is why filtered values can leave the sample
  // range.
  if (x < 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
  if (x < 2) return (-7.0 / 3 * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
  return 0;
}

// The filter taps of one axis: target i reads source samples
// [start[i], start[i] + count[i]) with weights[offset[i] ...], which sum to 1.
struct Taps {
  std::vector<uint32_t> start, count, offset;
  std::vector<float> weights;
  uint32_t maxCount = 0;

  uint32_t end(uint32_t i) const { return start[i] + count[i]; }
};

// Computes the window and weights for each target position along one axis. As i grows, neither the
// start nor the end of a window moves back; addChunk relies on this when it drops old rows and
// stops at the first incomplete window.
Taps makeTaps(uint32_t src, uint32_t dst) {
  Taps t;
  const double s = double(src) / dst;
  const double fs = std::max(s, 1.0);  // widen only when shrinking
  const double support = 2 * fs;
  std::vector<double> acc;
  for (uint32_t i = 0; i < dst; ++i) {
    // Maps the centre of target i to source coordinates. For 8 samples to 4, s = 2 and target 0 is
    // centred at 0.5; with support 4, j runs from -3 to 4. Clamping then leaves samples 0 to 4,
    // with the weights of -3 to -1 added to sample 0.
    const double c = (i + 0.5) * s - 0.5;
    const int64_t lo = static_cast<int64_t>(std::ceil(c - support));
    const int64_t hi = static_cast<int64_t>(std::floor(c + support));
    const int64_t last = int64_t{src} - 1;
    // Samples beyond an edge repeat the edge sample, so their weights land on it.
    const int64_t first = std::clamp<int64_t>(lo, 0, last);
    const int64_t final = std::clamp<int64_t>(hi, 0, last);
    acc.assign(static_cast<size_t>(final - first + 1), 0.0);
    double sum = 0;
    for (int64_t j = lo; j <= hi; ++j) {
      // Dividing the distance by fs stretches the curve when shrinking, so all source samples
      // under a target pixel contribute instead of being skipped.
      const double k = mitchell((j - c) / fs);
      acc[static_cast<size_t>(std::clamp<int64_t>(j, 0, last) - first)] += k;
      sum += k;
    }
    if (sum == 0) {  // cannot happen with this filter, but never divide by it
      acc.assign(acc.size(), 0.0);
      acc[static_cast<size_t>(std::clamp<int64_t>(std::llround(c), first, final) - first)] = 1;
      sum = 1;
    }
    t.start.push_back(static_cast<uint32_t>(first));
    t.count.push_back(static_cast<uint32_t>(acc.size()));
    t.offset.push_back(static_cast<uint32_t>(t.weights.size()));
    // The raw weights add up to roughly fs, about 2 when halving. Dividing by their sum keeps flat
    // areas at their original level, at the edges too.
    for (double a : acc) t.weights.push_back(static_cast<float>(a / sum));
    t.maxCount = std::max(t.maxCount, static_cast<uint32_t>(acc.size()));
  }
  return t;
}

bool isGray(RowFormat f) { return f == RowFormat::kGray8 || f == RowFormat::kGray16; }
// CMYK counts as three-channel because toFloat folds the black channel into the other three.
bool isThree(RowFormat f) { return f == RowFormat::kThree8 || f == RowFormat::kThree16 || f == RowFormat::kCMYK8; }

// Four floats filtered as one: three-channel pixels are padded to four so
// every colour kind runs through the same vector code.
typedef float V4 __attribute__((vector_size(16)));

// Going through memcpy avoids any need for p to be 16-byte aligned, which a vector of floats does
// not promise.
inline V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

bool is16(RowFormat f) {
  return f == RowFormat::kGray16 || f == RowFormat::kThree16 || f == RowFormat::kRGBA16 ||
         f == RowFormat::kNRGBA16 || f == RowFormat::kNRGBA16Host;
}

// Meant for target kinds: kRGBA16 would answer false here, but ResampledKind never returns it.
bool is16(PixelKind k) { return k == PixelKind::kGray16 || k == PixelKind::kNRGBA16; }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void filterGray(const float* in, float* out, const Taps& t, uint32_t dstW) {
  for (uint32_t x = 0; x < dstW; ++x) {
    const float* w = &t.weights[t.offset[x]];
    // makeTaps clipped the windows to the source row, so p[0] to p[n - 1] need no bounds check.
    const float* p = in + t.start[x];
    float acc = 0;
    for (uint32_t k = 0, n = t.count[x]; k < n; ++k) acc += w[k] * p[k];
    out[x] = acc;
  }
}

void filterColour(const float* in, float* out, const Taps& t, uint32_t dstW) {
  for (uint32_t x = 0; x < dstW; ++x) {
    const float* w = &t.weights[t.offset[x]];
    const float* p = in + size_t{t.start[x]} * 4;
    V4 acc = {0, 0, 0, 0};
    // One weight applies to all four floats, so alpha is filtered exactly like the premultiplied
    // colours and stays in step with them.
    for (uint32_t k = 0, n = t.count[x]; k < n; ++k, p += 4) acc += w[k] * load4(p);
    store4(out + size_t{x} * 4, acc);
  }
}

}  // namespace

// The state between two calls of AddRows. Source rows below `added` have been filtered
// horizontally, target rows below `nextOut` are finished, and the ring still holds what the window
// of `nextOut` needs from the rows already added.
struct RowResampler::Impl {
  uint32_t srcW, srcH, dstW, dstH;
  RowFormat format;
  PixelKind outKind;
  uint32_t channels;               // floats per pixel: 1 for grey, else 4
  bool opaque;                     // three-channel source: the fourth float is unused
  float scale;                    // source sample → output sample range (1, 257 or 1/257)
  float outMax;                   // 255 or 65535
  std::vector<float> palette;     // kIndex8: 256 premultiplied entries, already scaled
  Taps h, v;
  uint32_t ringRows;              // horizontally filtered rows kept, ≥ one window + one chunk
  std::vector<float> ring;        // row y lives in slot y % ringRows, dstW × channels floats
  std::vector<float> src;         // one source row as floats, srcW × channels
  std::vector<float> acc;         // one target row being summed, dstW × channels
  uint32_t added = 0;             // source rows taken so far
  uint32_t nextOut = 0;           // first target row not yet written
  Image out;

  void toFloat(const uint8_t* in, float* f) const;
  void writeRow(uint32_t y, const float* acc);
  void addChunk(const uint8_t* rows, size_t stride, uint32_t n);
};

RowResampler::RowResampler(uint32_t srcW, uint32_t srcH, RowFormat format, uint32_t dstW, uint32_t dstH,
                           PixelKind outKind, std::vector<std::array<uint8_t, 4>> palette)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.srcW = srcW;
  m.srcH = srcH;
  m.dstW = dstW;
  m.dstH = dstH;
  m.format = format;
  m.outKind = outKind;
  m.channels = isGray(format) ? 1 : 4;
  m.opaque = isThree(format);
  m.outMax = is16(outKind) ? 65535.f : 255.f;
  const bool in16 = is16(format);
  // Since 255 × 257 = 65535, full 8-bit intensity maps exactly onto full 16-bit intensity and
  // back. Scaling on input means later steps work only in the target's range.
  m.scale = in16 == is16(outKind) ? 1.f : (in16 ? 1.f / 257 : 257.f);
  if (format == RowFormat::kIndex8) {
    m.palette.assign(256 * 4, 0.f);
    for (size_t i = 0; i < 256; ++i) {
      // The table is filled to 256 entries so that toFloat can look up any byte without a check;
      // indexes beyond the given palette become opaque black.
      std::array<uint8_t, 4> e = i < palette.size() ? palette[i] : std::array<uint8_t, 4>{0, 0, 0, 255};
      const float a = e[3];
      // Colours are premultiplied before filtering. With scale 257, a sample of 200 at alpha 128
      // becomes 200 * 128 / 255 * 257, about 25801, next to an alpha of 32896.
      for (int c = 0; c < 3; ++c) m.palette[i * 4 + c] = e[c] * a / 255 * m.scale;
      m.palette[i * 4 + 3] = a * m.scale;
    }
  }
  m.h = makeTaps(srcW, dstW);
  m.v = makeTaps(srcH, dstH);
  // Up to kChunkRows new rows are stored before any target row is written, so the ring needs that
  // much room beyond the longest window. Shrinking 1000 rows to 250 gives windows of 16 and a ring
  // of 80 rows.
  m.ringRows = std::min(srcH, m.v.maxCount + kChunkRows);
  m.ring.resize(size_t{m.ringRows} * dstW * m.channels);
  m.src.resize(size_t{srcW} * m.channels);
  m.acc.resize(size_t{dstW} * m.channels);

  m.out.width = dstW;
  m.out.height = dstH;
  m.out.kind = outKind;
  const size_t pixels = size_t{dstW} * dstH;
  if (outKind == PixelKind::kYCbCr) {
    // Chroma arrives already spread to one sample per pixel and is filtered like luma, so all
    // three target planes have the same size.
    m.out.subsample = Subsample::k444;
    m.out.pix.resize(pixels);
    m.out.cb.resize(pixels);
    m.out.cr.resize(pixels);
  } else {
    m.out.pix.resize(pixels * BytesPerPixel(outKind));
  }
}

RowResampler::~RowResampler() = default;

uint32_t RowResampler::RowsAdded() const { return impl_->added; }

// Brings the source formats to a common form in the target's range: one float per pixel for grey,
// otherwise four, with colour premultiplied where there is alpha. The filters therefore need to
// know only the channel count.
void RowResampler::Impl::toFloat(const uint8_t* in, float* f) const {
  const float s = scale;
  switch (format) {
    case RowFormat::kGray8:
      for (uint32_t x = 0; x < srcW; ++x) f[x] = in[x] * s;
      break;
    case RowFormat::kGray16:
      for (uint32_t x = 0; x < srcW; ++x) f[x] = be16(in + 2 * x) * s;
      break;
    case RowFormat::kThree8:
      for (uint32_t x = 0; x < srcW; ++x, in += 3, f += 4) {
        f[0] = in[0] * s;
        f[1] = in[1] * s;
        f[2] = in[2] * s;
        f[3] = 0;
      }
      break;
    case RowFormat::kThree16:
      for (uint32_t x = 0; x < srcW; ++x, in += 6, f += 4) {
        f[0] = be16(in) * s;
        f[1] = be16(in + 2) * s;
        f[2] = be16(in + 4) * s;
        f[3] = 0;
      }
      break;
    case RowFormat::kRGBA8:
      for (uint32_t x = 0; x < 4 * srcW; ++x) f[x] = in[x] * s;
      break;
    case RowFormat::kNRGBA8:
      // Filter premultiplied values, so fully transparent pixels lend no colour.
      for (uint32_t x = 0; x < srcW; ++x, in += 4, f += 4) {
        // Folds the scale and the alpha fraction into one factor. With s = 1, a sample of 200 at
        // alpha 51 becomes 200 * 0.2 = 40.
        const float a = in[3] * (s / 255);
        f[0] = in[0] * a;
        f[1] = in[1] * a;
        f[2] = in[2] * a;
        f[3] = in[3] * s;
      }
      break;
    case RowFormat::kRGBA16:
      for (uint32_t x = 0; x < 4 * srcW; ++x) f[x] = be16(in + 2 * x) * s;
      break;
    case RowFormat::kNRGBA16:
    case RowFormat::kNRGBA16Host: {
      // One loop per byte order, so the sample reads inline.
      auto premultiply = [&](auto get) {
        for (uint32_t x = 0; x < srcW; ++x, in += 8, f += 4) {
          const float alpha = get(in + 6);
          const float a = alpha * (s / 65535);
          f[0] = get(in) * a;
          f[1] = get(in + 2) * a;
          f[2] = get(in + 4) * a;
          f[3] = alpha * s;
        }
      };
      if (format == RowFormat::kNRGBA16) {
        premultiply([](const uint8_t* p) { return be16(p); });
      } else {
        premultiply([](const uint8_t* p) { return host16(p); });
      }
      break;
    }
    case RowFormat::kCMYK8:
      for (uint32_t x = 0; x < srcW; ++x, in += 4, f += 4) {
        // Black dims all three colours alike: cyan 55 with black 155 gives a red of (255 - 55) *
        // (255 - 155) / 255, about 78.4 before scaling.
        const float white = (255 - in[3]) * (s / 255);
        f[0] = (255 - in[0]) * white;
        f[1] = (255 - in[1]) * white;
        f[2] = (255 - in[2]) * white;
        f[3] = 0;
      }
      break;
    case RowFormat::kIndex8:
      for (uint32_t x = 0; x < srcW; ++x, f += 4) std::memcpy(f, &palette[size_t{in[x]} * 4], 4 * sizeof(float));
      break;
  }
}

namespace {

inline uint32_t quantize(float v, float max) {
  // The filter's negative weights can push sums below 0 or above max near sharp edges. Clamping
  // has to come before the conversion, since turning a negative float into an unsigned integer is
  // undefined; adding 0.5 then rounds to nearest.
  v = std::clamp(v, 0.f, max);
  return static_cast<uint32_t>(v + 0.5f);
}

}  // namespace

// Rounds one finished row of floats into the output planes. Wide samples are stored big-endian,
// whatever the byte order of the source.
void RowResampler::Impl::writeRow(uint32_t y, const float* acc) {
  const size_t W = dstW;
  switch (outKind) {
    case PixelKind::kGray8: {
      uint8_t* p = &out.pix[y * W];
      for (size_t x = 0; x < W; ++x) p[x] = static_cast<uint8_t>(quantize(acc[x], 255));
      break;
    }
    case PixelKind::kGray16: {
      uint8_t* p = &out.pix[y * W * 2];
      for (size_t x = 0; x < W; ++x) putBE16(p + 2 * x, static_cast<uint16_t>(quantize(acc[x], 65535)));
      break;
    }
    case PixelKind::kYCbCr: {
      uint8_t *py = &out.pix[y * W], *pb = &out.cb[y * W], *pr = &out.cr[y * W];
      for (size_t x = 0; x < W; ++x) {
        py[x] = static_cast<uint8_t>(quantize(acc[4 * x], 255));
        pb[x] = static_cast<uint8_t>(quantize(acc[4 * x + 1], 255));
        pr[x] = static_cast<uint8_t>(quantize(acc[4 * x + 2], 255));
      }
      break;
    }
    default: {  // straight RGBA, 8 or 16 bits
      const bool wide = outKind == PixelKind::kNRGBA16;
      const size_t bpp = wide ? 8 : 4;
      uint8_t* p = &out.pix[y * W * bpp];
      for (size_t x = 0; x < W; ++x, p += bpp) {
        uint32_t rgba[4];
        if (opaque) {
          for (int c = 0; c < 3; ++c) rgba[c] = quantize(acc[4 * x + c], outMax);
          // Three-channel sources leave the fourth float at 0, so alpha must be set to full here
          // rather than read from the sum.
          rgba[3] = static_cast<uint32_t>(outMax);
        } else {
          // Alpha can overshoot too, and is capped before it serves as the divisor; otherwise
          // colours would come out too dark beside a full alpha.
          const float a = std::min(acc[4 * x + 3], outMax);
          rgba[3] = quantize(a, outMax);
          // This also catches negative and tiny alphas, so the division below sees at least 0.5.
          if (rgba[3] == 0) {
            rgba[0] = rgba[1] = rgba[2] = 0;
          } else {
            // Undoes the premultiplication: a summed colour of 40 at alpha 51 in 8 bits gives k =
            // 5 and a straight value of 200.
            const float k = outMax / a;
            for (int c = 0; c < 3; ++c) rgba[c] = quantize(acc[4 * x + c] * k, outMax);
          }
        }
        if (wide) {
          for (int c = 0; c < 4; ++c) putBE16(p + 2 * c, static_cast<uint16_t>(rgba[c]));
        } else {
          for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(rgba[c]);
        }
      }
      break;
    }
  }
}

// Filters n source rows into the ring, then writes the target rows they complete. n must not
// exceed kChunkRows, or rows still needed could be overwritten.
void RowResampler::Impl::addChunk(const uint8_t* rows, size_t stride, uint32_t n) {
  const size_t rowFloats = size_t{dstW} * channels;
  for (uint32_t r = 0; r < n; ++r) {
    toFloat(rows + r * stride, src.data());
    // `added` is not advanced until the loop is done, so added + r is the row's number in the
    // source. In a ring of 80, row 80 replaces row 0.
    float* dst = &ring[((added + r) % ringRows) * rowFloats];
    if (channels == 1) {
      filterGray(src.data(), dst, h, dstW);
    } else {
      filterColour(src.data(), dst, h, dstW);
    }
  }
  added += n;

  // Every target row whose window is now complete can be written.
  for (; nextOut < dstH && v.end(nextOut) <= added; ++nextOut) {
    // Several target rows may become ready in one call, as when enlarging, or none at all when the
    // windows are long.
    const uint32_t y = nextOut;
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* w = &v.weights[v.offset[y]];
    for (uint32_t k = 0; k < v.count[y]; ++k) {
      const float* row = &ring[((v.start[y] + k) % ringRows) * rowFloats];
      const float wk = w[k];
      size_t i = 0;
      // Rows of four-float pixels are consumed entirely here. The scalar loop below serves grey
      // rows whose width is not a multiple of four: 10 floats take two vector steps and two single
      // ones.
      for (; i + 4 <= rowFloats; i += 4) store4(&acc[i], load4(&acc[i]) + wk * load4(row + i));
      for (; i < rowFloats; ++i) acc[i] += wk * row[i];
    }
    writeRow(y, acc.data());
  }
}

// Takes the next n rows, stride bytes apart, and splits them into chunks the ring has room for.
// The rows are converted before the call returns, so the caller may then reuse their memory.
void RowResampler::AddRows(const uint8_t* rows, size_t stride, uint32_t n) {
  assert(impl_->added + n <= impl_->srcH);
  for (uint32_t done = 0; done < n;) {
    const uint32_t m = std::min(kChunkRows, n - done);
    impl_->addChunk(rows + done * stride, stride, m);
    done += m;
  }
}

// Moves the image out instead of copying it, so it can be taken only once.
Image RowResampler::Finish() {
  assert(impl_->added == impl_->srcH && impl_->nextOut == impl_->dstH);
  return std::move(impl_->out);
}

RowPipeline::RowPipeline(RowResampler* resampler, size_t stride, uint32_t batchRows)
    : resampler_(resampler), stride_(stride) {
  bufs_[0].reset(new uint8_t[stride * batchRows]);
  bufs_[1].reset(new uint8_t[stride * batchRows]);
  // Started last, so the worker finds both buffers in place.
  worker_ = std::thread([this] { work(); });
}

RowPipeline::~RowPipeline() {
  {
    util::MutexLock lock(&mu_);
    while (batch_ != nullptr) changed_.Wait();
    // Set only once the pending batch is done, because the worker may still be reading a buffer
    // that is about to be freed. An error nobody collected is dropped here rather than thrown from
    // a destructor.
    ending_ = true;
    changed_.SignalAll();
  }
  // Joined outside the lock: the worker needs mu_ to wake up and see ending_.
  worker_.join();
}

void RowPipeline::work() {
  for (;;) {
    const uint8_t* rows = nullptr;
    uint32_t n = 0;
    {
      util::MutexLock lock(&mu_);
      while (batch_ == nullptr && !ending_) changed_.Wait();
      // Waking without a batch means the pipeline is ending; a batch, if present, is processed
      // first.
      if (batch_ == nullptr) return;
      rows = batch_;
      n = batchRows_;
    }
    // The caller fills the other buffer meanwhile.
    std::exception_ptr error;
    try {
      resampler_->AddRows(rows, stride_, n);
    } catch (...) {
      error = std::current_exception();
    }
    util::MutexLock lock(&mu_);
    // Only the first uncollected error is kept. It crosses to the caller's thread through
    // waitLocked, since an exception leaving the thread function would end the program.
    if (error && !error_) error_ = error;
    // Clearing batch_ marks the buffer as free, so it must come after AddRows has finished
    // reading. It happens after a failure too, or waiting callers would hang.
    batch_ = nullptr;
    changed_.SignalAll();
  }
}

// The caller must hold mu_. Taking the error out as it is rethrown means it is reported once.
void RowPipeline::waitLocked() {
  while (batch_ != nullptr) changed_.Wait();
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

// Hands the current buffer, holding n rows, to the worker. If an earlier batch failed, the error
// surfaces here, before anything is queued or the buffers are swapped.
void RowPipeline::Submit(uint32_t n) {
  util::MutexLock lock(&mu_);
  waitLocked();  // the other buffer is free again once its batch is done
  batch_ = bufs_[cur_].get();
  batchRows_ = n;
  changed_.SignalAll();
  cur_ ^= 1;
}

// Needed after the last Submit and before the resampler's Finish(), since that batch may still be
// running and its error would otherwise go unseen.
void RowPipeline::Wait() {
  util::MutexLock lock(&mu_);
  waitLocked();
}

Image Resample(const Image& src, uint32_t dstW, uint32_t dstH) {
  const uint32_t w = src.width, h = src.height;
  const PixelKind outKind = ResampledKind(src.kind);
  RowFormat format = RowFormat::kNRGBA8;
  switch (src.kind) {
    case PixelKind::kIndexed: format = RowFormat::kIndex8; break;
    case PixelKind::kGray8: format = RowFormat::kGray8; break;
    case PixelKind::kGray16: format = RowFormat::kGray16; break;
    case PixelKind::kRGBA8: format = RowFormat::kRGBA8; break;
    case PixelKind::kNRGBA8: format = RowFormat::kNRGBA8; break;
    case PixelKind::kRGBA16: format = RowFormat::kRGBA16; break;
    case PixelKind::kNRGBA16: format = RowFormat::kNRGBA16; break;
    case PixelKind::kYCbCr: format = RowFormat::kThree8; break;
    case PixelKind::kCMYK: format = RowFormat::kCMYK8; break;
    case PixelKind::kAlpha8: format = RowFormat::kNRGBA8; break;
  }
  RowResampler r(w, h, format, dstW, dstH, outKind, src.palette);
  // These kinds keep whole pixels side by side in pix, so their rows can be fed in without a copy.
  if (src.kind != PixelKind::kYCbCr && src.kind != PixelKind::kAlpha8) {
    const size_t stride = size_t{w} * BytesPerPixel(src.kind);
    r.AddRows(src.pix.data(), stride, h);
    return r.Finish();
  }
  // Planar and alpha-only images go through an interleaved copy, a chunk at a time.
  const uint32_t xShift = src.ChromaWidth() == w ? 0 : (src.ChromaWidth() == (w + 1) / 2 ? 1 : 2);
  const uint32_t yShift = src.ChromaHeight() == h ? 0 : 1;
  const uint32_t cw = src.ChromaWidth();
  const size_t stride = size_t{w} * (src.kind == PixelKind::kYCbCr ? 3 : 4);
  std::vector<uint8_t> buf(stride * kChunkRows);
  for (uint32_t y0 = 0; y0 < h; y0 += kChunkRows) {
    const uint32_t n = std::min(kChunkRows, h - y0);
    for (uint32_t y = y0; y < y0 + n; ++y) {
      uint8_t* p = &buf[(y - y0) * stride];
      for (uint32_t x = 0; x < w; ++x) {
        const size_t i = size_t{y} * w + x;
        if (src.kind == PixelKind::kYCbCr) {
          // Each chroma sample is repeated over the pixels it covers. With both shifts at 1, pixel
          // (5, 3) reads chroma column 2 of row 1.
          const size_t ci = size_t{y >> yShift} * cw + (x >> xShift);
          p[3 * x] = src.pix[i];
          p[3 * x + 1] = src.cb[ci];
          p[3 * x + 2] = src.cr[ci];
        } else {
          // An alpha-only image is treated as white with varying coverage.
          p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = 255;
          p[4 * x + 3] = src.pix[i];
        }
      }
    }
    r.AddRows(buf.data(), stride, n);
  }
  return r.Finish();
}

}  // namespace img
