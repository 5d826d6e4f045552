/*
 * Copies a file's extended attributes out of an open descriptor and later puts them, together with
 * the group, back on another. Reading sizes each buffer by asking the kernel first and retries
 * when the data grew between the two calls. Both directions sort failures in two: those that cost
 * one attribute or the group are appended to the caller's warnings and the work goes on, the
 * others end the call with an error.
 */
#include "app/util/file_attrs.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace util {
namespace {

// Errors meaning "this cannot be set back here", as opposed to a failing disk.
bool cannotBeSetHere(int err) {
  return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS || err == E2BIG ||
         err == ERANGE || err == EINVAL;
}

}  // namespace

// Warnings are appended, never cleared, so one list can serve several files. Only a failed listing
// is an error; *out is then empty.
Error ReadXAttrs(int fd, const std::string& path, std::vector<XAttr>* out, std::vector<std::string>* warnings) {
  out->clear();
  std::string names;
  for (;;) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP || errno == EOPNOTSUPP) return Error();
      return SysError("listxattr", path, errno);
    }
    // Stop here because a zero-sized buffer would turn the second call into another size query.
    if (n == 0) return Error();
    names.resize(static_cast<size_t>(n));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return SysError("listxattr", path, errno);  // ERANGE: the list grew meanwhile
  }
  size_t total = 0;
  // Names are NUL-terminated back to back: in "user.a\0user.b\0" the first ends at 6, the next
  // starts at 7.
  for (size_t at = 0; at < names.size();) {
    const size_t end = names.find('\0', at);
    const std::string name = names.substr(at, (end == std::string::npos ? names.size() : end) - at);
    at = end == std::string::npos ? names.size() : end + 1;
    if (name.empty()) continue;
    std::string value;
    ssize_t n = 0;
    for (;;) {
      n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<size_t>(n));
      n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (n >= 0 || errno != ERANGE) break;
    }
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      warnings->push_back(fmt::format("attribute {} of {} not kept: {}", name, path, std::strerror(errno)));
      continue;
    }
    // The value may have shrunk since its size was asked.
    value.resize(static_cast<size_t>(n));
    // A skipped attribute adds nothing to total, so a smaller one after it can still fit: at
    // 60000, one of 6000 is left out and a following one of 5000 is kept.
    if (total + name.size() + value.size() > kMaxXAttrBytes) {
      warnings->push_back(fmt::format("attribute {} of {} not kept: the file's attributes exceed {} bytes", name,
                                      path, kMaxXAttrBytes));
      continue;
    }
    total += name.size() + value.size();
    out->push_back(XAttr{name, std::move(value)});
  }
  return Error();
}

Error ApplyAttrs(int fd, const std::string& path, const FileAttrs& attrs, std::vector<std::string>* warnings) {
  if (attrs.gid >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
    // An equal group skips fchown, and with it the loss of set-id bits. The uid of -1 leaves the
    // owner alone.
    if (st.st_gid != static_cast<gid_t>(attrs.gid) &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(attrs.gid)) != 0) {
      if (errno != EPERM && errno != EINVAL) return SysError("chown", path, errno);
      warnings->push_back(fmt::format("group {} of {} not set back: {}", attrs.gid, path, std::strerror(errno)));
    }
  }
  for (const XAttr& x : attrs.xattrs) {
    if (::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) == 0) continue;
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    // A label is the system's to give, not ours to copy; the rest as above.
    if (!cannotBeSetHere(err) && x.name.rfind("security.", 0) != 0) return SysError("setxattr", path, err);
    warnings->push_back(fmt::format("attribute {} of {} not set back: {}", x.name, path, std::strerror(err)));
  }
  return Error();
}

}  // namespace util
