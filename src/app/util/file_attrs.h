// What a file carries besides its bytes, mode and times that the service
// keeps across a compression and a restore: its group and its extended
// attributes (where ACLs, labels and the user's own tags live).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "app/util/error.h"

namespace util {

/// One extended attribute: its full name ("user.note",
/// "system.posix_acl_access", ...) and its value, bytes as they are.
struct XAttr {
  std::string name;
  std::string value;
  bool operator==(const XAttr&) const = default;
};

/// The group and the extended attributes of a file.
struct FileAttrs {
  /// The file's group; -1 when not known (records of older versions).
  int64_t gid = -1;
  std::vector<XAttr> xattrs;
  bool operator==(const FileAttrs&) const = default;
};

/// The most bytes of attribute names and values kept for one file: a record
/// holds them, and a record is read whole.
inline constexpr size_t kMaxXAttrBytes = 64 * 1024;

/// Reads the extended attributes of the open file `fd` (named `path` in
/// errors), in the order the file system lists them. A file system without
/// them gives none. Attributes past kMaxXAttrBytes in all are left out, each
/// with a line in *warnings.
[[nodiscard]] Error ReadXAttrs(int fd, const std::string& path, std::vector<XAttr>* out,
                               std::vector<std::string>* warnings);

/// Gives the open file `fd` (named `path` in messages) the group and the
/// extended attributes of `attrs`. What the service may not or cannot set
/// back (a group it is not a member of, an attribute the file system does not
/// take, a security.* label, one its account may not write) is a line in
/// *warnings, not an error; any other failure is the error. The group is
/// changed first (fchown drops set-id bits), so callers set the mode after.
[[nodiscard]] Error ApplyAttrs(int fd, const std::string& path, const FileAttrs& attrs,
                               std::vector<std::string>* warnings);

}  // namespace util
