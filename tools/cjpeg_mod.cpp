// cjpeg-mod: re-encodes a JPEG file and writes the new JPEG to standard output.
//
//   cjpeg-mod [-optimize] [-quality Q] [-sample HxV[,HxV...]] [-quant-table N] FILE
//
// The image is decoded and encoded again, row by row, with the chosen base
// quantisation table scaled to quality Q (0: the JPEG standard's Annex K
// tables; 3: N. Robidoux's table, for luma and chroma alike), the given
// sampling factors (components not listed get 1x1) and, with -optimize,
// Huffman tables optimised for the image. Grey stays grey; CMYK and YCCK come
// out as CMYK; everything else as YCbCr. The ICC profile (APP2) and Exif
// (APP1) markers are copied, so colours and orientation survive.
//
// The whole output is built in memory first: on any error the message goes to
// standard error, the exit status is 1 and nothing reaches standard output.
// Damaged input (anything the decoder warns about) counts as an error, so
// that a damaged image is never baked into a "compressed" one.

#include <errno.h>
#include <setjmp.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "app/util/file.h"

namespace {

constexpr char kUsage[] =
    "usage: cjpeg-mod [-optimize] [-quality Q] [-sample HxV[,HxV...]] [-quant-table N] FILE\n";

// N. Robidoux's table (published for ImageMagick), natural order; used for
// luma and chroma alike.
constexpr unsigned int kRobidouxTable[DCTSIZE2] = {
    16, 16, 16,  18,  25,  37,  56,  85,   //
    16, 17, 20,  27,  34,  40,  53,  75,   //
    16, 20, 24,  31,  43,  62,  91,  135,  //
    18, 27, 31,  40,  53,  74,  106, 156,  //
    25, 34, 43,  53,  69,  94,  131, 189,  //
    37, 40, 62,  74,  94,  124, 169, 238,  //
    56, 53, 91,  106, 131, 169, 226, 311,  //
    85, 75, 135, 156, 189, 238, 311, 418,
};

struct Options {
  bool optimize = false;
  int quality = 75;
  int quantTable = 0;
  std::vector<std::pair<int, int>> sampling;  // per component, in order
  std::string file;
};

[[noreturn]] void die(const std::string& message) {
  std::string line = "cjpeg-mod: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
}

bool parseInt(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// "HxV[,HxV...]" with factors 1..4.
bool parseSampling(const std::string& text, std::vector<std::pair<int, int>>* out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t x = item.find_first_of("xX");
    int h, v;
    if (x == std::string::npos || !parseInt(item.substr(0, x).c_str(), 1, 4, &h) ||
        !parseInt(item.substr(x + 1).c_str(), 1, 4, &v))
      return false;
    out->emplace_back(h, v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !out->empty() && out->size() <= MAX_COMPONENTS;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* flag) -> const char* {
    if (i + 1 >= argc) die(std::string(flag) + " needs a value\n" + kUsage);
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-optimize") {
      o.optimize = true;
    } else if (a == "-quality") {
      const char* v = value("-quality");
      if (!parseInt(v, 0, 100, &o.quality)) die(std::string("bad -quality ") + v + " (want 0..100)");
    } else if (a == "-quant-table") {
      const char* v = value("-quant-table");
      if (!parseInt(v, 0, 8, &o.quantTable) || (o.quantTable != 0 && o.quantTable != 3))
        die(std::string("bad -quant-table ") + v + " (0: Annex K, 3: Robidoux)");
    } else if (a == "-sample") {
      const char* v = value("-sample");
      o.sampling.clear();
      if (!parseSampling(v, &o.sampling)) die(std::string("bad -sample ") + v + " (want HxV[,HxV...], 1..4)");
    } else if (a.size() > 1 && a[0] == '-') {
      die("unknown option " + a + "\n" + kUsage);
    } else if (o.file.empty() && i == argc - 1) {
      o.file = a;
    } else {
      die(std::string("one input file, last\n") + kUsage);
    }
  }
  if (o.file.empty()) die(std::string("no input file\n") + kUsage);
  return o;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> data;
  int err = 0;
  if (util::ReadFile(path, &data, &err)) die(path + ": " + std::strerror(err));
  return data;
}

// One error manager for both the decoder and the encoder: errors jump back to
// transcode(); warnings are counted and the last one kept.
struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void onError(j_common_ptr cinfo) {
  auto* m = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, m->message);
  longjmp(m->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* m = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, m->message);
  cinfo->err->num_warnings++;
}

bool isKeptMarker(const jpeg_saved_marker_ptr m) {
  static constexpr char kExif[] = "Exif\0";  // "Exif" and two NULs
  static constexpr char kIcc[] = "ICC_PROFILE";
  if (m->marker == JPEG_APP0 + 1) return m->data_length >= 6 && std::memcmp(m->data, kExif, 6) == 0;
  if (m->marker == JPEG_APP0 + 2) return m->data_length >= 12 && std::memcmp(m->data, kIcc, 12) == 0;
  return false;
}

void setQuantTables(jpeg_compress_struct* c, const Options& o) {
  // Values are capped at 255 so that the output stays baseline JPEG, which
  // every decoder reads.
  if (o.quantTable == 0) {
    jpeg_set_quality(c, o.quality, TRUE);
    return;
  }
  int scale = jpeg_quality_scaling(o.quality);
  jpeg_add_quant_table(c, 0, kRobidouxTable, scale, TRUE);
  jpeg_add_quant_table(c, 1, kRobidouxTable, scale, TRUE);
}

// Returns the new JPEG file, or dies with the decoder's or encoder's message.
std::vector<uint8_t> transcode(const Options& o, const std::vector<uint8_t>& input) {
  jpeg_decompress_struct d{};
  jpeg_compress_struct c{};
  ErrorManager err;
  unsigned char* outBuf = nullptr;
  unsigned long outSize = 0;
  d.err = c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  err.pub.emit_message = onMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    jpeg_destroy_decompress(&d);
    std::free(outBuf);
    die(o.file + ": " + err.message);
  }
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_mem_src(&d, input.data(), static_cast<unsigned long>(input.size()));
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);

  switch (d.jpeg_color_space) {
    case JCS_GRAYSCALE:
      d.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      d.out_color_space = JCS_CMYK;
      break;
    default:
      if (d.num_components != 3) {
        std::snprintf(err.message, sizeof err.message, "unsupported colour space (%d components)",
                      d.num_components);
        longjmp(err.jump, 1);
      }
      d.out_color_space = JCS_RGB;
  }
  jpeg_start_decompress(&d);

  jpeg_mem_dest(&c, &outBuf, &outSize);
  c.image_width = d.output_width;
  c.image_height = d.output_height;
  c.input_components = d.output_components;
  c.in_color_space = d.out_color_space;
  jpeg_set_defaults(&c);
  if (c.in_color_space == JCS_CMYK) {
    jpeg_set_colorspace(&c, JCS_CMYK);
    // Adobe's marker says the CMYK values are inverted; copy the input's word on it.
    c.write_Adobe_marker = d.saw_Adobe_marker;
  }
  if (d.saw_JFIF_marker) {
    c.density_unit = d.density_unit;
    c.X_density = d.X_density;
    c.Y_density = d.Y_density;
  }
  setQuantTables(&c, o);
  for (int i = 0; i < c.num_components; ++i) {
    bool given = i < static_cast<int>(o.sampling.size());
    c.comp_info[i].h_samp_factor = given ? o.sampling[i].first : 1;
    c.comp_info[i].v_samp_factor = given ? o.sampling[i].second : 1;
  }
  c.optimize_coding = o.optimize ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next) {
    if (isKeptMarker(m)) jpeg_write_marker(&c, m->marker, m->data, m->data_length);
  }

  JSAMPARRAY row = (*d.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d), JPOOL_IMAGE,
                                          d.output_width * d.output_components, 1);
  while (d.output_scanline < d.output_height) {
    jpeg_read_scanlines(&d, row, 1);
    jpeg_write_scanlines(&c, row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_finish_compress(&c);
  if (err.pub.num_warnings > 0) longjmp(err.jump, 1);  // err.message holds the last warning

  std::vector<uint8_t> out(outBuf, outBuf + outSize);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  std::free(outBuf);
  return out;
}

void writeAll(const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("standard output: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  std::vector<uint8_t> input = readFile(o.file);
  writeAll(transcode(o, input));
  return 0;
}
