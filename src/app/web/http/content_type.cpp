/*
 * Finds a media type in two independent ways. TypeByExtension looks only at the path and searches
 * a table. DetectContentType looks only at the bytes and tries markup, then signatures, then a
 * scan for control bytes, and the first match decides. Both return views of string literals, so a
 * result stays valid for the whole run.
 */
#include "app/web/http/content_type.h"

#include <array>

#include "app/web/http/headers.h"

namespace http {
namespace {

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<Extension, 17> kExtensions{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// Exact byte signatures at the start of the data.
struct Signature {
  std::string_view prefix;
  std::string_view type;
};

// The array size must equal the number of rows: a row short would leave an entry with an empty
// prefix, which matches any data. Prefixes holding a zero byte need an explicit length, because a
// view made from a plain literal ends at the first zero.
constexpr std::array<Signature, 16> kSignatures{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
}};

// Markup openings, matched without regard to case after leading white space
// and followed by a blank or '>'.
constexpr std::array<std::string_view, 17> kHtmlTags{
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--"};

bool isWhite(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as are all bytes from
// 0x80 up, so UTF-8 text does not count as binary.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view TypeByExtension(std::string_view path) {
  // The directories are cut off first, so the dot in "a.b/file" is not taken for the start of an
  // extension.
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  for (const Extension& e : kExtensions) {
    if (EqualFold(e.ext, ext)) return e.type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // Only the markup tests skip leading white space; signatures are compared with `data` and must
  // start at its first byte.
  std::string_view text = data;
  while (!text.empty() && isWhite(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (std::string_view tag : kHtmlTags) {
    // The text must be longer than the tag because the byte after it is read: "<b>" matches "<B",
    // but "<base>" does not, since an "a" follows.
    if (text.size() > tag.size() && EqualFold(text.substr(0, tag.size()), tag) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.size() >= 5 && text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  for (const Signature& s : kSignatures) {
    // substr stops at the end of the data, so data shorter than a prefix just compares unequal.
    if (data.substr(0, s.prefix.size()) == s.prefix) return s.type;
  }
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // Empty data has no byte to reject and ends up as plain text.
  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
