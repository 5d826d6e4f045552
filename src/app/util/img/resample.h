// Shrinking images to fit a box: the size arithmetic and a separable
// Mitchell–Netravali resampler that takes its source rows as they are decoded,
// so a large image never has to sit whole in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "app/util/img/image.h"
#include "app/util/mutex.h"

namespace img {

/// Works out the size an image of `w` × `h` pixels takes in a box of
/// `box` × `box`. Returns false iff the image already fits (nothing to do);
/// otherwise stores the target size, each side at least 1, in *outW, *outH.
/// The height is worked out first and the width from the truncated height, so
/// 400 × 401 becomes 399 × 400 while 401 × 400 becomes 400 × 399.
bool FitInBox(uint32_t w, uint32_t h, uint32_t box, uint32_t* outW, uint32_t* outH);

/// The pixel kind a resampled image of decoded kind `kind` gets: premultiplied
/// kinds become straight, YCbCr keeps YCbCr (chroma at full resolution), grey
/// stays grey, and indexed and CMYK become 16-bit straight RGBA.
PixelKind ResampledKind(PixelKind kind);

/// How source rows handed to a RowResampler are laid out.
enum class RowFormat {
  kGray8,            // 1 byte per pixel
  kGray16,           // 2 bytes per pixel, big-endian
  kThree8,           // 3 bytes per pixel, opaque: R,G,B or Y,Cb,Cr
  kThree16,          // 6 bytes per pixel, big-endian, opaque: R,G,B
  kRGBA8,            // 4 bytes per pixel, premultiplied alpha
  kNRGBA8,           // 4 bytes per pixel, straight alpha
  kRGBA16,           // 8 bytes per pixel, big-endian, premultiplied alpha
  kNRGBA16,          // 8 bytes per pixel, big-endian, straight alpha
  kNRGBA16Host,      // 8 bytes per pixel, host-endian, straight alpha
  kCMYK8,            // 4 bytes per pixel, 255 = full ink
  kIndex8,           // 1 byte per pixel: index into the palette given at construction
};

/// Resamples a stream of source rows to dstW × dstH with the Mitchell–Netravali
/// filter (B = C = 1/3, radius 2, widened by the scale when shrinking), one
/// pass per axis, with edge pixels repeated beyond the borders. Target pixel i
/// is centred on source coordinate (i + 0.5) × s − 0.5, s = source ÷ target.
///
/// Only about one filter window of rows is kept between calls, so memory is
/// bounded by the target size, not the source size.
class RowResampler {
 public:
  /// REQUIRES: all sizes ≥ 1; `outKind` is one of kGray8, kGray16, kNRGBA8,
  /// kNRGBA16, kYCbCr and matches the channels of `format` (1 for grey, 3 for
  /// kThree8, kThree16 and kCMYK8, 4 otherwise, except that three channels may also go
  /// to straight RGBA with opaque alpha). kIndex8 needs `palette` (straight
  /// RGBA entries); indexes beyond its end read as opaque black.
  RowResampler(uint32_t srcW, uint32_t srcH, RowFormat format, uint32_t dstW, uint32_t dstH, PixelKind outKind,
               std::vector<std::array<uint8_t, 4>> palette = {});
  ~RowResampler();
  RowResampler(const RowResampler&) = delete;
  RowResampler& operator=(const RowResampler&) = delete;

  /// Takes the next `n` source rows, `stride` bytes apart, starting at `rows`.
  /// REQUIRES: no more than srcH rows in all.
  void AddRows(const uint8_t* rows, size_t stride, uint32_t n);

  /// Number of source rows taken so far.
  uint32_t RowsAdded() const;

  /// Returns the resampled image. REQUIRES: all srcH rows have been added.
  Image Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Double-buffered hand-over of decoded rows to a RowResampler: while the
/// resampler works on one batch on the pipeline's worker thread, the caller
/// decodes the next batch into the other buffer, so decoding and resampling
/// overlap. One worker thread per pipeline, started with it and ended with it:
/// a thumbnail takes at most two processors however many rows it has.
class RowPipeline {
 public:
  /// REQUIRES: *resampler outlives this object.
  RowPipeline(RowResampler* resampler, size_t stride, uint32_t batchRows);
  /// Waits for the batch in flight, if any, and ends the worker.
  ~RowPipeline();
  RowPipeline(const RowPipeline&) = delete;
  RowPipeline& operator=(const RowPipeline&) = delete;

  /// Row `i` (< batchRows) of the batch being filled; `stride` bytes long.
  uint8_t* Row(uint32_t i) { return bufs_[cur_].get() + size_t{i} * stride_; }
  /// Hands over the first `n` rows of the batch being filled. Rethrows what
  /// the resampler threw on an earlier batch.
  void Submit(uint32_t n);
  /// Returns once every submitted row has been taken by the resampler;
  /// rethrows what the resampler threw.
  void Wait();

 private:
  void work();
  void waitLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  RowResampler* const resampler_;
  const size_t stride_;
  std::unique_ptr<uint8_t[]> bufs_[2];  // uninitialised: the caller fills what it hands over
  int cur_ = 0;  // the buffer being filled; the other may be in flight

  util::Mutex mu_;
  util::CondVar changed_{&mu_};  // a batch was handed over or finished, or the pipeline is ending
  const uint8_t* batch_ GUARDED_BY(mu_) = nullptr;  // the batch in flight, if any
  uint32_t batchRows_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;
  std::exception_ptr error_ GUARDED_BY(mu_);
  std::thread worker_;  // last: started once everything above exists
};

/// Resamples a whole decoded image to dstW × dstH; the result has the kind
/// ResampledKind(src.kind). REQUIRES: src has pixels; dstW, dstH ≥ 1.
Image Resample(const Image& src, uint32_t dstW, uint32_t dstH);

}  // namespace img
