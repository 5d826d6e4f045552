#include "app/util/img/jpeg_decode.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/util/img/resample.h"

namespace img {
namespace {

// Scanlines read between hand-overs to the resampler.
constexpr uint32_t kBatchRows = 32;

// Thrown by the error manager out of libjpeg and caught in DecodeJPEG, so the
// library never calls exit() and no partial image is returned.
struct JpegFailure {
  std::string message;
};

[[noreturn]] void failWithMessage(j_common_ptr cinfo) {
  char buf[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, buf);
  throw JpegFailure{buf};
}

// libjpeg only warns about data that ends early or is corrupt, and then fills
// the rest of the image with grey; those warnings are failures here. Benign
// warnings (extra bytes between markers, unknown JFIF revisions) are ignored.
void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace output
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      failWithMessage(cinfo);
    default:
      break;
  }
}

// Reads the file through a 64 KiB buffer. libjpeg-turbo decodes Huffman data
// on its fast path only while a few kilobytes stay buffered ahead of it, so
// with jpeg_stdio_src's 4 KiB buffer most of a baseline file went through the
// slow path.
class FileSource : jpeg_source_mgr {
 public:
  static constexpr size_t kBufferBytes = size_t{64} << 10;

  FileSource(j_decompress_ptr cinfo, std::FILE* f) : jpeg_source_mgr{}, file_(f) {
    init_source = [](j_decompress_ptr) {};
    fill_input_buffer = fill;
    skip_input_data = skip;
    resync_to_restart = jpeg_resync_to_restart;
    term_source = [](j_decompress_ptr) {};
    next_input_byte = nullptr;
    bytes_in_buffer = 0;
    cinfo->src = this;
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

 private:
  static FileSource& of(j_decompress_ptr cinfo) { return *static_cast<FileSource*>(cinfo->src); }

  // As jpeg_stdio_src does: at the end of the file, a warning and a fake EOI
  // marker, so a cut file ends its image (and onMessage makes that a failure).
  static boolean fill(j_decompress_ptr cinfo) {
    FileSource& s = of(cinfo);
    size_t n = std::fread(s.buffer_.get(), 1, kBufferBytes, s.file_);
    if (n == 0) {
      if (s.startOfFile_) ERREXIT(cinfo, JERR_INPUT_EMPTY);
      WARNMS(cinfo, JWRN_JPEG_EOF);
      s.buffer_[0] = 0xFF;
      s.buffer_[1] = JPEG_EOI;
      n = 2;
    }
    s.next_input_byte = s.buffer_.get();
    s.bytes_in_buffer = n;
    s.startOfFile_ = false;
    return TRUE;
  }

  static void skip(j_decompress_ptr cinfo, long count) {
    FileSource& s = of(cinfo);
    while (count > 0) {
      if (static_cast<size_t>(count) <= s.bytes_in_buffer) {
        s.next_input_byte += count;
        s.bytes_in_buffer -= static_cast<size_t>(count);
        return;
      }
      count -= static_cast<long>(s.bytes_in_buffer);
      fill(cinfo);
    }
  }

  std::FILE* file_;
  std::unique_ptr<JOCTET[]> buffer_{new JOCTET[kBufferBytes]};
  bool startOfFile_ = true;
};

// The whole-image coefficient buffers of multi-scan (progressive) files, in
// place of the library's own. A 24-megapixel file needs about 72 MB of them,
// which libjpeg takes from malloc and then clears row by row: the clearing
// and the page faults of fresh memory took about half of such a decode.
// Here each buffer is a fresh anonymous mapping, which the kernel hands out
// already zeroed, asked for in huge pages where the system allows it (a few
// hundred faults instead of tens of thousands). The buffers are unmapped
// with the decompressor, never kept between images.
class CoefficientStore {
 public:
  /// Takes over the block-array methods of `mem`; the sample arrays stay the
  /// library's. REQUIRES: this object outlives every use of `mem` by libjpeg.
  void Install(j_common_ptr cinfo) {
    cinfo->client_data = this;
    jpeg_memory_mgr* mem = cinfo->mem;
    libraryRealize_ = mem->realize_virt_arrays;
    mem->request_virt_barray = request;
    mem->realize_virt_arrays = realize;
    mem->access_virt_barray = access;
  }

  ~CoefficientStore() {
    for (const auto& a : arrays_) {
      if (a->mapping != nullptr) munmap(a->mapping, a->mappingBytes);
    }
  }

 private:
  struct Array {
    JDIMENSION blocksPerRow = 0, rows = 0;
    std::vector<JBLOCKROW> rowPointers;  // filled by realize
    void* mapping = nullptr;
    size_t mappingBytes = 0;
  };

  static CoefficientStore& of(j_common_ptr cinfo) { return *static_cast<CoefficientStore*>(cinfo->client_data); }

  static jvirt_barray_ptr request(j_common_ptr cinfo, int poolId, boolean /*preZero: mappings are zeroed*/,
                                  JDIMENSION blocksPerRow, JDIMENSION rows, JDIMENSION /*maxAccess*/) {
    if (poolId != JPOOL_IMAGE) ERREXIT1(cinfo, JERR_BAD_POOL_ID, poolId);
    auto a = std::make_unique<Array>();
    a->blocksPerRow = blocksPerRow;
    a->rows = rows;
    auto& arrays = of(cinfo).arrays_;
    arrays.push_back(std::move(a));
    return reinterpret_cast<jvirt_barray_ptr>(arrays.back().get());
  }

  static void realize(j_common_ptr cinfo) {
    CoefficientStore& store = of(cinfo);
    store.libraryRealize_(cinfo);  // the library's sample arrays, if any
    constexpr size_t kHugePage = size_t{2} << 20;
    for (const auto& a : store.arrays_) {
      if (a->mapping != nullptr) continue;
      const size_t rowBytes = size_t{a->blocksPerRow} * sizeof(JBLOCK);
      const size_t bytes = rowBytes * a->rows;
      if (bytes == 0) continue;
      // Room to start on a huge-page boundary, which transparent huge pages need.
      const size_t mapped = bytes + kHugePage;
      void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
      a->mapping = m;
      a->mappingBytes = mapped;
      const uintptr_t at = (reinterpret_cast<uintptr_t>(m) + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
      auto* base = reinterpret_cast<uint8_t*>(at);
#ifdef MADV_HUGEPAGE
      // Advice only; over whole huge pages, but never past this mapping's end.
      const size_t mappedAfterBase = static_cast<size_t>(static_cast<uint8_t*>(m) + mapped - base);
      madvise(base, std::min((bytes + kHugePage - 1) & ~(kHugePage - 1), mappedAfterBase), MADV_HUGEPAGE);
#endif
      a->rowPointers.resize(a->rows);
      for (JDIMENSION r = 0; r < a->rows; ++r) a->rowPointers[r] = reinterpret_cast<JBLOCKROW>(base + r * rowBytes);
    }
  }

  static JBLOCKARRAY access(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION startRow, JDIMENSION numRows,
                            boolean /*writable*/) {
    Array* a = reinterpret_cast<Array*>(ptr);
    if (a->rowPointers.empty() || startRow > a->rows || numRows > a->rows - startRow) {
      ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    }
    return a->rowPointers.data() + startRow;
  }

  void (*libraryRealize_)(j_common_ptr) = nullptr;
  std::vector<std::unique_ptr<Array>> arrays_;
};

// Owns the decompressor so every way out, thrown or returned, frees it.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  CoefficientStore coefficients;  // unmapped after the destructor body has destroyed cinfo

  Decompressor() {
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = failWithMessage;
    err.emit_message = onMessage;
    jpeg_create_decompress(&cinfo);
    coefficients.Install(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
};

// Maps the sampling factors of a three-component file onto a Subsample, or
// returns nothing for layouts the Image cannot hold (then chroma is upsampled).
std::optional<Subsample> subsampleOf(const jpeg_decompress_struct& c) {
  const jpeg_component_info* k = c.comp_info;
  if (k[0].h_samp_factor != c.max_h_samp_factor || k[0].v_samp_factor != c.max_v_samp_factor) return {};
  if (k[1].h_samp_factor != k[2].h_samp_factor || k[1].v_samp_factor != k[2].v_samp_factor) return {};
  if (c.max_h_samp_factor % k[1].h_samp_factor || c.max_v_samp_factor % k[1].v_samp_factor) return {};
  const int hr = c.max_h_samp_factor / k[1].h_samp_factor, vr = c.max_v_samp_factor / k[1].v_samp_factor;
  if (hr == 1 && vr == 1) return Subsample::k444;
  if (hr == 2 && vr == 1) return Subsample::k422;
  if (hr == 2 && vr == 2) return Subsample::k420;
  if (hr == 1 && vr == 2) return Subsample::k440;
  if (hr == 4 && vr == 1) return Subsample::k411;
  if (hr == 4 && vr == 2) return Subsample::k410;
  return {};
}

// Reads the Y, Cb and Cr planes at their coded resolutions, as stored.
void readRawPlanes(jpeg_decompress_struct& c, Image* img) {
  c.raw_data_out = TRUE;
  jpeg_start_decompress(&c);
  std::vector<uint8_t>* planes[3] = {&img->pix, &img->cb, &img->cr};
  std::vector<std::vector<uint8_t>> bufs(3);
  std::vector<std::vector<JSAMPROW>> rows(3);
  JSAMPARRAY arrays[3];
  for (int i = 0; i < 3; ++i) {
    const jpeg_component_info& k = c.comp_info[i];
    const size_t padded = size_t{k.width_in_blocks} * DCTSIZE;
    const int n = k.v_samp_factor * DCTSIZE;
    planes[i]->assign(size_t{k.downsampled_width} * k.downsampled_height, 0);
    bufs[i].resize(padded * n);
    for (int r = 0; r < n; ++r) rows[i].push_back(&bufs[i][r * padded]);
    arrays[i] = rows[i].data();
  }
  const JDIMENSION perCall = c.max_v_samp_factor * DCTSIZE;
  for (JDIMENSION imcu = 0; c.output_scanline < c.output_height; ++imcu) {
    if (jpeg_read_raw_data(&c, arrays, perCall) == 0) throw JpegFailure{"Premature end of JPEG file"};
    for (int i = 0; i < 3; ++i) {
      const jpeg_component_info& k = c.comp_info[i];
      const JDIMENSION n = k.v_samp_factor * DCTSIZE, first = imcu * n;
      for (JDIMENSION r = 0; r < n && first + r < k.downsampled_height; ++r) {
        std::memcpy(&(*planes[i])[(first + r) * size_t{k.downsampled_width}], rows[i][r], k.downsampled_width);
      }
    }
  }
}

// Reads every scanline into `pix` (width × components bytes per row).
void readScanlines(jpeg_decompress_struct& c, std::vector<uint8_t>* pix) {
  const size_t stride = size_t{c.output_width} * c.output_components;
  pix->resize(stride * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &(*pix)[c.output_scanline * stride];
    if (jpeg_read_scanlines(&c, &row, 1) != 1) throw JpegFailure{"Premature end of JPEG file"};
  }
}

void invert(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(255 - p[i]);
}

// Decodes the whole image at full size, in the kind it decodes to.
Image decodeWhole(jpeg_decompress_struct& c, PixelKind kind) {
  Image img;
  img.width = c.image_width;
  img.height = c.image_height;
  img.kind = kind;
  if (kind == PixelKind::kYCbCr) {
    if (auto sub = subsampleOf(c)) {
      img.subsample = *sub;
      readRawPlanes(c, &img);
    } else {
      // A sampling layout the Image cannot describe: let libjpeg upsample.
      std::vector<uint8_t> yuv;
      jpeg_start_decompress(&c);
      readScanlines(c, &yuv);
      const size_t n = size_t{img.width} * img.height;
      img.subsample = Subsample::k444;
      img.pix.resize(n);
      img.cb.resize(n);
      img.cr.resize(n);
      for (size_t i = 0; i < n; ++i) {
        img.pix[i] = yuv[3 * i];
        img.cb[i] = yuv[3 * i + 1];
        img.cr[i] = yuv[3 * i + 2];
      }
    }
  } else {
    jpeg_start_decompress(&c);
    readScanlines(c, &img.pix);
    if (kind == PixelKind::kCMYK && c.saw_Adobe_marker) invert(img.pix.data(), img.pix.size());
  }
  jpeg_finish_decompress(&c);
  return img;
}

// Decodes at the smallest DCT scale that keeps twice the target size and
// resamples the scanlines as they arrive.
Image decodeShrunk(jpeg_decompress_struct& c, PixelKind kind, uint32_t dstW, uint32_t dstH) {
  for (unsigned num = 1; num <= 8; ++num) {
    c.scale_num = num;
    c.scale_denom = 8;
    jpeg_calc_output_dimensions(&c);
    if (num == 8 || (c.output_width >= 2 * uint64_t{dstW} && c.output_height >= 2 * uint64_t{dstH})) break;
  }
  RowFormat format = RowFormat::kThree8;
  if (kind == PixelKind::kGray8) format = RowFormat::kGray8;
  if (kind == PixelKind::kCMYK) format = RowFormat::kCMYK8;
  jpeg_start_decompress(&c);
  RowResampler resampler(c.output_width, c.output_height, format, dstW, dstH, ResampledKind(kind));
  const size_t stride = size_t{c.output_width} * c.output_components;
  RowPipeline pipe(&resampler, stride, kBatchRows);
  std::vector<JSAMPROW> rows(kBatchRows);
  while (c.output_scanline < c.output_height) {
    uint32_t n = 0;
    const uint32_t want = std::min<uint32_t>(kBatchRows, c.output_height - c.output_scanline);
    for (uint32_t r = 0; r < want; ++r) rows[r] = pipe.Row(r);
    while (n < want) {
      const JDIMENSION got = jpeg_read_scanlines(&c, &rows[n], want - n);
      if (got == 0) throw JpegFailure{"Premature end of JPEG file"};
      n += got;
    }
    if (kind == PixelKind::kCMYK && c.saw_Adobe_marker) invert(pipe.Row(0), stride * n);
    pipe.Submit(n);
  }
  pipe.Wait();
  jpeg_finish_decompress(&c);
  return resampler.Finish();
}

}  // namespace

util::Error DecodeJPEG(std::FILE* f, const TargetSize& target, Image* out) {
  try {
    Decompressor d;
    jpeg_decompress_struct& c = d.cinfo;
    FileSource source(&c, f);
    jpeg_read_header(&c, TRUE);
    if (auto err = CheckPixelCap("jpeg", c.image_width, c.image_height)) return err;

    PixelKind kind;
    switch (c.jpeg_color_space) {
      case JCS_GRAYSCALE:
        kind = PixelKind::kGray8;
        c.out_color_space = JCS_GRAYSCALE;
        break;
      case JCS_YCbCr:
        kind = PixelKind::kYCbCr;
        c.out_color_space = JCS_YCbCr;
        break;
      case JCS_RGB:
        kind = PixelKind::kRGBA8;
        c.out_color_space = JCS_EXT_RGBA;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        kind = PixelKind::kCMYK;
        c.out_color_space = JCS_CMYK;
        break;
      default:
        return util::Error(fmt::format("jpeg: unsupported colour space with {} components", c.num_components));
    }
    uint32_t dstW = c.image_width, dstH = c.image_height;
    if (target && target(c.image_width, c.image_height, &dstW, &dstH)) {
      // RGB files resample from three opaque channels; the alpha comes back at the end.
      if (kind == PixelKind::kRGBA8) c.out_color_space = JCS_RGB;
      *out = decodeShrunk(c, kind, dstW, dstH);
    } else {
      *out = decodeWhole(c, kind);
    }
    return util::Error();
  } catch (const JpegFailure& e) {
    return util::Error("jpeg: " + e.message);
  }
}

}  // namespace img
