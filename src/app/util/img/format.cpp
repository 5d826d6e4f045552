#include "app/util/img/format.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/util/error.h"
#include "app/util/img/log.h"

namespace img {

namespace {

struct Signature {
  const char* name;
  std::span<const uint8_t> bytes;
};

constexpr uint8_t kPNG[] = {0x89, 0x50, 0x4E, 0x47};
constexpr uint8_t kJPG[] = {0xFF, 0xD8};
constexpr uint8_t kGIF[] = {'G', 'I', 'F', '8'};
constexpr uint8_t kBMP[] = {'B', 'M'};

// Tested in this order; the first match wins.
constexpr Signature kSignatures[] = {
    {kFormatPNG, kPNG},
    {kFormatJPG, kJPG},
    {kFormatGIF, kGIF},
    {kFormatBMP, kBMP},
};

constexpr size_t kHeadSize = 4;

}  // namespace

std::string DetectBytesFormat(std::span<const uint8_t> head) {
  if (head.size() < kHeadSize) return "";
  for (const auto& sig : kSignatures) {
    if (std::equal(sig.bytes.begin(), sig.bytes.end(), head.begin())) return sig.name;
  }
  return "";
}

std::string DetectFileFormat(const std::string& path) {
  // Never waits for a writer (a FIFO) and never reads through a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log.Error("!!!DetectFormat {}", util::SysError("open", path, errno));
    return "";
  }
  uint8_t head[kHeadSize];
  size_t got = 0;
  while (got < kHeadSize) {
    const ssize_t n = ::pread(fd, head + got, kHeadSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: too few bytes either way
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return DetectBytesFormat(std::span<const uint8_t>(head, got));
}

}  // namespace img
