/*
 * Builds PNG and JPEG files in memory from a reproducible pixel pattern, and reads such files back
 * into plain data that tests can compare. PNG files are framed here chunk by chunk, with zlib
 * supplying compression and CRCs, while decoding goes through libspng. JPEG files go through
 * libjpeg in both directions. Its fatal errors jump back into the function that made the call,
 * which cleans up and returns a failed result. The pattern carries a seed from one sample to the
 * next, so equal sizes visited in the same order give equal bytes.
 */
#include "testutil/images.h"

#include <setjmp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <spng.h>
#include <zlib.h>

namespace testutil {
namespace {

// Most significant byte first, as PNG and ICC store integers: 132 becomes 00 00 00 84 in hex.
void putBE32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The caller must ensure that four bytes exist from `at`. Going through uint8_t keeps a negative
// char from sign-extending into the higher bytes.
uint32_t getBE32(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) | (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// compressBound gives the worst-case size, so the buffer cannot be too small; compress2 then sets
// `size` to the length used, and the resize drops the rest.
std::string deflate(const std::string& raw) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  out.resize(size);
  return out;
}

// A deterministic pattern: gradients plus a little noise, so quantisers and
// encoders have something realistic to work on.
uint8_t sample(int x, int y, int c, int w, int h, uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  // The low bits of such a generator repeat quickly, so the upper half is used. The remainder 0..8
  // becomes -4..4.
  int noise = static_cast<int>((*seed >> 16) % 9) - 4;
  int v = 0;
  // Each channel gets its own shape. With w = 64, the last column gives 63 * 255 / 63 = 255;
  // max(1, ...) avoids a division by zero when the image is one pixel wide or high.
  switch (c % 4) {
    case 0: v = x * 255 / std::max(1, w - 1); break;
    case 1: v = y * 255 / std::max(1, h - 1); break;
    case 2: v = static_cast<int>(127 + 120 * std::sin((x + y) / 9.0)); break;
    default: v = (x * y) % 256; break;
  }
  // Noise can leave the byte range at the ends of a ramp: 255 + 4 = 259 would wrap to 3 without
  // the clamp.
  return static_cast<uint8_t>(std::clamp(v + noise, 0, 255));
}

// `pub` must stay the first member: libjpeg holds a pointer to it alone, and the handlers cast
// that pointer back to the whole struct.
struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's default handler ends the process, and a replacement must not return. This one saves
// the text, then resumes at the caller's setjmp.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}

// Negative levels are warnings; the rest is trace output and is dropped. Replacing emit_message
// also replaces its counting, so the counter that ReadJpeg checks is raised here. A later warning
// overwrites an earlier text.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  cinfo->err->num_warnings++;
}

}  // namespace

// The length counts the data alone, while the CRC covers type and data. `type` must have four
// characters for the layout to hold.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string out;
  putBE32(&out, static_cast<uint32_t>(data.size()));
  out += type + data;
  std::string body = type + data;
  putBE32(&out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

std::string MakePng(int width, int height, const std::string& beforeIdat, const std::string& afterIdat) {
  std::string ihdr;
  putBE32(&ihdr, width);
  putBE32(&ihdr, height);
  // Bit depth 8 and colour type 2, then compression, filter and interlace methods 0. The explicit
  // length keeps the zero bytes, which would otherwise end the literal.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string raw;
  uint32_t seed = 1;
  for (int y = 0; y < height; ++y) {
    // Each row starts with its filter type; 0 means the samples follow unchanged.
    raw.push_back('\0');
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) raw.push_back(static_cast<char>(sample(x, y, c, width, height, &seed)));
  }
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + beforeIdat + PngChunk("IDAT", deflate(raw)) +
         afterIdat + PngChunk("IEND", "");
}

// Checks neither signature nor CRCs. At a chunk that runs past the end it stops and returns the
// ones before it.
std::vector<std::pair<std::string, std::string>> PngChunks(const std::string& content) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 8;
  while (content.size() >= pos + 12) {
    uint32_t len = getBE32(content, pos);
    // The loop condition keeps this subtraction from wrapping. A chunk takes 12 bytes of framing
    // plus its data, so 5 data bytes need 17.
    if (content.size() - pos - 12 < len) break;
    out.emplace_back(content.substr(pos + 4, 4), content.substr(pos + 8, len));
    pos += 12 + size_t{len};
  }
  return out;
}

std::string IccpData(const std::string& name, const std::string& profile) {
  return name + std::string("\0\0", 2) + deflate(profile);
}

// A 128-byte header and a 4-byte tag count make the 132 stored at offset 0. `put` overwrites in
// place, so `space` needs exactly four characters to fill offsets 16 to 19.
std::string MinimalIccProfile(const std::string& space) {
  std::string p(128, '\0');
  auto put = [&p](size_t at, const std::string& s) { p.replace(at, s.size(), s); };
  std::string size;
  putBE32(&size, 132);
  put(0, size);
  put(4, "test");
  put(8, std::string("\x02\x10\x00\x00", 4));
  put(12, "mntr");
  put(16, space);
  put(20, "XYZ ");
  put(36, "acsp");
  // X, Y and Z in 16.16 fixed point: 63190 / 65536 = 0.9642, 1.0 and 54061 / 65536 = 0.8249.
  std::string d50;  // the connection space's white point
  putBE32(&d50, 63190);
  putBE32(&d50, 65536);
  putBE32(&d50, 54061);
  put(68, d50);
  return p + std::string(4, '\0');  // tag count 0
}

// `rgb` is untouched when the header cannot be read, but may be partly filled when decoding fails
// later.
bool DecodePngRgb(const std::string& content, std::vector<uint8_t>* rgb) {
  spng_ctx* ctx = spng_ctx_new(0);
  size_t size = 0;
  bool ok = spng_set_png_buffer(ctx, content.data(), content.size()) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
  if (ok) {
    rgb->assign(size, 0);
    ok = spng_decode_image(ctx, rgb->data(), size, SPNG_FMT_RGB8, 0) == 0;
  }
  spng_ctx_free(ctx);
  return ok;
}

// Empty buffers also give -1, which avoids 0 / 0. For {10, 20} and {13, 19} the result is (3 + 1)
// / 2 = 2.
double MeanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

// The seed restarts on each call, so a test can recompute exactly what MakeJpeg encoded.
std::vector<uint8_t> JpegSourcePixels(const JpegParams& params) {
  int comps = params.input == JCS_GRAYSCALE ? 1 : params.input == JCS_CMYK ? 4 : 3;
  std::vector<uint8_t> px;
  px.reserve(static_cast<size_t>(params.width) * params.height * comps);
  uint32_t seed = 7;
  for (int y = 0; y < params.height; ++y)
    for (int x = 0; x < params.width; ++x)
      for (int c = 0; c < comps; ++c) px.push_back(sample(x, y, c, params.width, params.height, &seed));
  return px;
}

std::string MakeJpeg(const JpegParams& params) {
  std::vector<uint8_t> px = JpegSourcePixels(params);
  jpeg_compress_struct c{};
  JpegError err{};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  // Must be set before the first libjpeg call that can fail; a fatal error below arrives here and
  // yields an empty string.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(buf);
    return "";
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = params.width;
  c.image_height = params.height;
  c.in_color_space = params.input;
  c.input_components = params.input == JCS_GRAYSCALE ? 1 : params.input == JCS_CMYK ? 4 : 3;
  // Needs in_color_space set beforehand. This call and jpeg_set_colorspace both reset the sampling
  // factors, so the loop that sets them comes after.
  jpeg_set_defaults(&c);
  if (params.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, params.stored);
  jpeg_set_quality(&c, params.quality, TRUE);
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = i == 0 ? params.lumaH : 1;
    c.comp_info[i].v_samp_factor = i == 0 ? params.lumaV : 1;
  }
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  if (!params.exif.empty()) {
    std::string app1 = std::string("Exif\0\0", 6) + params.exif;
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(app1.data()), app1.size());
  }
  if (!params.icc.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(params.icc.data()), params.icc.size());
  const size_t stride = static_cast<size_t>(params.width) * c.input_components;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = px.data() + c.next_scanline * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  // `buf` and `size` are final only after this call. Destroying the compressor does not release
  // `buf`, so it is copied and then freed here.
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

JpegInfo ReadJpeg(const std::string& content) {
  JpegInfo info;
  jpeg_decompress_struct d{};
  JpegError err{};
  JOCTET* icc = nullptr;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    std::free(icc);
    info.ok = false;
    info.error = err.message;
    return info;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  // Must precede jpeg_read_header, which otherwise discards these markers. APP1 carries Exif and
  // APP2 the ICC profile; 0xFFFF keeps them at full length.
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  info.width = static_cast<int>(d.image_width);
  info.height = static_cast<int>(d.image_height);
  info.components = d.num_components;
  info.colorSpace = d.jpeg_color_space;
  info.adobe = d.saw_Adobe_marker;
  for (int i = 0; i < d.num_components; ++i) {
    info.sampling.emplace_back(d.comp_info[i].h_samp_factor, d.comp_info[i].v_samp_factor);
    // An undefined table gives an empty vector, so the indexes still match the components.
    const JQUANT_TBL* q = d.quant_tbl_ptrs[d.comp_info[i].quant_tbl_no];
    info.quantTables.emplace_back(q ? std::vector<uint16_t>(q->quantval, q->quantval + DCTSIZE2)
                                    : std::vector<uint16_t>());
  }
  unsigned int iccLen = 0;
  if (jpeg_read_icc_profile(&d, &icc, &iccLen)) info.icc.assign(reinterpret_cast<char*>(icc), iccLen);
  for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next) {
    // The literal's own terminator is the sixth byte compared. The length test comes first so that
    // memcmp stays inside the marker.
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0", 6) == 0)
      info.exif.assign(reinterpret_cast<char*>(m->data) + 6, m->data_length - 6);
  }
  // libjpeg converts YCCK to CMYK but not to RGB. The choice must be made before
  // jpeg_start_decompress, which computes the output sizes used below.
  if (d.jpeg_color_space == JCS_YCCK) d.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&d);
  info.pixels.resize(static_cast<size_t>(d.output_width) * d.output_height * d.output_components);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = info.pixels.data() + static_cast<size_t>(d.output_scanline) * d.output_width * d.output_components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  // libjpeg merely warns about much damaged data, such as a premature end, and still fills the
  // image, so one warning is enough to clear `ok`.
  info.ok = err.pub.num_warnings == 0;
  if (!info.ok) info.error = err.message;
  jpeg_destroy_decompress(&d);
  std::free(icc);
  return info;
}

}  // namespace testutil
