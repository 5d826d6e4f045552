/*
 * Turns a BackupRecord into lines of text and back, and computes SHA-256 digests in the hex form
 * the record holds. The text is a fixed first line, one "key value" line per field and a closing
 * "end". WriteRecord formats a record and replaces its file; ReadRecord reads a bounded amount and
 * leaves the judging to ParseRecord. Since the parser refuses keys it does not know, a new field
 * has to go into FormatRecord and ParseRecord together.
 */
#include "app/task/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "app/util/base64.h"
#include "app/util/file.h"
#include "app/util/path.h"

namespace task {
namespace {

constexpr char kMagic[] = "compress-server backup record 1";
// A path of PATH_MAX bytes and kMaxXAttrBytes of attributes fit, in Base64.
constexpr size_t kMaxRecord = 256 * 1024;

const char* stateName(RecordState s) {
  switch (s) {
    case RecordState::kCompressing: return "compressing";
    case RecordState::kCompressed: return "compressed";
    case RecordState::kRestoring: return "restoring";
    case RecordState::kRestored: return "restored";
    case RecordState::kKept: return "kept";
    case RecordState::kChanged: return "changed";
  }
  return "";
}

// Compares against stateName, so both directions share one spelling. A new state must join this
// list too, or records that hold it no longer parse.
bool parseState(const std::string& text, RecordState* out) {
  for (RecordState s : {RecordState::kCompressing, RecordState::kCompressed, RecordState::kRestoring,
                        RecordState::kRestored, RecordState::kKept, RecordState::kChanged}) {
    if (text == stateName(s)) {
      *out = s;
      return true;
    }
  }
  return false;
}

// Succeeds only when the whole text is one number: for "12x" the conversion stops at the x and the
// call fails, though *out already holds 12. A leading minus is accepted, so callers check the
// range themselves.
bool parseInt(const std::string& text, int base, int64_t* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out, base);
  return ec == std::errc() && p == end;
}

// Upper-case digits are refused: hexOf writes lower case only, so equal digests are equal strings.
bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// High half of each byte first: 0xAF becomes "af".
std::string hexOf(const unsigned char* md, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kDigits[md[i] >> 4]);
    hex.push_back(kDigits[md[i] & 15]);
  }
  return hex;
}

}  // namespace

std::string Sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
}

std::string RecordPathOf(const std::string& backupPath) { return backupPath + ".rec"; }

// Optional fields are left out while they hold their defaults, and the parser leaves those same
// defaults where a line is absent.
std::string FormatRecord(const BackupRecord& r) {
  std::string s = std::string(kMagic) + "\n";
  s += "state " + std::string(stateName(r.state)) + "\n";
  s += "size " + std::to_string(r.size) + "\n";
  s += "mtime_ns " + std::to_string(r.mtimeNs) + "\n";
  char mode[16];
  // Octal, as the parser reads it back in base 8 (0644 is written as "644"). The mask drops file
  // type bits, which would exceed the 07777 the parser allows.
  std::snprintf(mode, sizeof mode, "%o", r.mode & 07777);
  s += "mode " + std::string(mode) + "\n";
  if (!r.originalSha256.empty()) s += "original_sha256 " + r.originalSha256 + "\n";
  // The two lines go out as a pair, because the parser refuses one without the other.
  if (r.state == RecordState::kCompressed || !r.sha256.empty()) {
    s += "compressed_size " + std::to_string(r.compressedSize) + "\n";
    s += "compressed_sha256 " + r.sha256 + "\n";
  }
  if (!r.path.empty()) s += "path " + util::Base64URLEncode(r.path) + "\n";
  if (r.attrs.gid >= 0) s += "group " + std::to_string(r.attrs.gid) + "\n";
  if (!r.attrs.xattrs.empty()) {
    // name:value,name:value, each in Base64 (whose alphabet has neither
    // separator): names and values are any bytes.
    std::string list;
    for (const util::XAttr& x : r.attrs.xattrs) {
      if (!list.empty()) list += ',';
      list += util::Base64URLEncode(x.name) + ":" + util::Base64URLEncode(x.value);
    }
    s += "xattrs " + list + "\n";
  }
  if (!r.putBackName.empty()) s += "put_back_name " + r.putBackName + "\n";
  // The inode decides for both lines: a modification time without one is not written.
  if (r.outputIno != 0) {
    s += "output_ino " + std::to_string(r.outputIno) + "\n";
    s += "output_mtime_ns " + std::to_string(r.outputMtimeNs) + "\n";
  }
  if (r.compressedAtNs != 0) s += "compressed_at_ns " + std::to_string(r.compressedAtNs) + "\n";
  if (!r.settings.IsDefault()) s += "settings " + FormatSettingsLine(r.settings) + "\n";
  s += "end\n";  // a record cut short anywhere lacks this line
  return s;
}

// Works in two passes: the lines are first collected by key, then each known field is taken out
// and checked. *out is assigned only after everything has passed, so refused text leaves the
// caller's record as it was.
bool ParseRecord(const std::string& text, BackupRecord* out) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  bool first = true, ended = false;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;  // every line ends in a newline
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (ended) return false;  // nothing after "end"
    if (first) {
      if (line != kMagic) return false;
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      continue;
    }
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) return false;
    // The split is at the first space, so a value may itself contain spaces. emplace fails on a
    // key already present, which refuses a repeated field.
    if (!fields.emplace(line.substr(0, sp), line.substr(sp + 1)).second) return false;
  }
  if (!ended) return false;

  BackupRecord r;
  int64_t mode = 0;
  // Removes the field it hands out, so whatever is still in the map at the end is unknown.
  auto take = [&](const char* key, std::string* v) {
    auto it = fields.find(key);
    if (it == fields.end()) return false;
    *v = it->second;
    fields.erase(it);
    return true;
  };
  std::string state, size, mtime, modeText;
  if (!take("state", &state) || !parseState(state, &r.state)) return false;
  if (!take("size", &size) || !parseInt(size, 10, &r.size) || r.size < 0) return false;
  if (!take("mtime_ns", &mtime) || !parseInt(mtime, 10, &r.mtimeNs)) return false;
  if (!take("mode", &modeText) || !parseInt(modeText, 8, &mode) || mode < 0 || mode > 07777) return false;
  r.mode = static_cast<unsigned>(mode);
  // Required of a compressed record; a compressing one has them once its
  // result is known (both or neither).
  {
    std::string csize;
    const bool hasSize = take("compressed_size", &csize), hasHash = take("compressed_sha256", &r.sha256);
    if (hasSize != hasHash || (!hasSize && r.state == RecordState::kCompressed)) return false;
    if (hasSize && (!parseInt(csize, 10, &r.compressedSize) || r.compressedSize < 0 || !isHex64(r.sha256))) {
      return false;
    }
  }
  // Optional: records of older versions have none of these.
  if (take("original_sha256", &r.originalSha256) && !isHex64(r.originalSha256)) return false;
  if (std::string gid; take("group", &gid)) {
    // The upper limit leaves out 0xFFFFFFFF, which as a gid_t is -1 and tells chown to leave the
    // group alone.
    if (!parseInt(gid, 10, &r.attrs.gid) || r.attrs.gid < 0 || r.attrs.gid > 0xFFFFFFFELL) return false;
  }
  if (std::string list; take("xattrs", &list)) {
    // With "YQ:Yg,Yw:ZA" (11 characters) the items start at 0 and 6, then `at` becomes 12 and the
    // loop ends. The <= lets an empty list or a trailing comma yield one empty item, which has no
    // colon and is refused.
    for (size_t at = 0; at <= list.size();) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      const std::string item = list.substr(at, end - at);
      const size_t colon = item.find(':');
      util::XAttr x;
      if (colon == std::string::npos || !util::Base64URLDecode(item.substr(0, colon), &x.name) || x.name.empty() ||
          x.name.find('\0') != std::string::npos || !util::Base64URLDecode(item.substr(colon + 1), &x.value)) {
        return false;
      }
      r.attrs.xattrs.push_back(std::move(x));
      at = end + 1;
    }
  }
  // The NUL in the set of refused characters needs the explicit length 2; a plain literal would
  // end before it.
  if (take("put_back_name", &r.putBackName)) {
    // One name in the image's folder, of the service's own making.
    if (r.putBackName.size() < 2 || r.putBackName.size() > 64 || r.putBackName[0] != '.' ||
        r.putBackName == ".." || r.putBackName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
      return false;
    }
  }
  // Optional: records written before paths were kept have none.
  if (std::string path; take("path", &path)) {
    // A NUL is refused because system calls would see the path end there.
    if (!util::Base64URLDecode(path, &r.path) || r.path.empty() || r.path[0] != '/' ||
        r.path.find('\0') != std::string::npos) {
      return false;
    }
  }
  // Optional: what the put-back left at the path (both or neither), and
  // when; records of older versions have none.
  {
    std::string ino, mtime;
    const bool hasIno = take("output_ino", &ino), hasMtime = take("output_mtime_ns", &mtime);
    if (hasIno != hasMtime) return false;
    if (hasIno) {
      // An inode number takes all 64 bits on some file systems.
      const char* end = ino.data() + ino.size();
      // Converted straight into the unsigned field: parseInt yields a signed number and would fail
      // above 2^63 - 1.
      auto [p, ec] = std::from_chars(ino.data(), end, r.outputIno);
      if (ino.empty() || ec != std::errc() || p != end || r.outputIno == 0) return false;
      if (!parseInt(mtime, 10, &r.outputMtimeNs)) return false;
    }
  }
  // Zero is refused as well, since it means "not recorded" and is never written.
  if (std::string at; take("compressed_at_ns", &at) && (!parseInt(at, 10, &r.compressedAtNs) || r.compressedAtNs <= 0)) {
    return false;
  }
  if (std::string line; take("settings", &line) && !ParseSettingsLine(line, &r.settings)) return false;
  if (!fields.empty()) return false;
  *out = std::move(r);
  return true;
}

util::Error WriteRecord(const std::string& recordPath, const BackupRecord& record) {
  // A short temporary name: the record's own name may be near the limit.
  return util::WriteFileDurably(recordPath, FormatRecord(record), util::kPrivateFileMode,
                                util::TempNameIn(util::DirName(recordPath)));
}

RecordRead ReadRecord(const std::string& recordPath, BackupRecord* out) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps the open from hanging on a
  // FIFO.
  util::UniqueFd fd(::open(recordPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Only ENOENT counts as missing. Any other failure, such as a denied permission, is kInvalid, so
  // a record that exists is not taken for none.
  if (!fd.Valid()) return errno == ENOENT ? RecordRead::kMissing : RecordRead::kInvalid;
  std::string text;
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
    // Checked after every chunk, so an oversized file costs at most the limit plus one 64 KiB
    // buffer of memory.
    if (text.size() > kMaxRecord) {
      ok = false;
      break;
    }
  }
  fd.Reset();
  if (!ok || !ParseRecord(text, out)) return RecordRead::kInvalid;
  return RecordRead::kOk;
}

// Hashes in 64 KiB chunks, so the file's size does not matter to memory. *hex is set only on
// success.
util::Error Sha256File(const std::string& path, std::string* hex) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return util::SysError("open", path, errno);
  // The deleter frees the context on each early return below.
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return util::Error("sha256: cannot initialise");
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::SysError("read", path, errno);
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  fd.Reset();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return util::Error("sha256: cannot finish");
  *hex = hexOf(md, len);
  return util::Error();
}

}  // namespace task
