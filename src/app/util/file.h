// File utilities shared by the task image, the task manager, the image
// toolkit, the web layer and the project's own tools: the owner of a
// descriptor, whole-file reads and writes, copies (plain, and durable ones
// that a crash cannot tear), a collector of the PNG and JPEG files under a
// list of paths, and a membership test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "app/util/error.h"
#include "app/util/file_attrs.h"

namespace util {

/// Owns one file descriptor and closes it when destroyed. Move-only: a moved-
/// from owner holds nothing, so every descriptor is closed exactly once.
class UniqueFd {
 public:
  /// Holds nothing.
  UniqueFd() = default;
  /// Takes `fd` over; a negative value holds nothing (a failed open can be
  /// passed straight in).
  explicit UniqueFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  /// The descriptor, or -1 when nothing is held; still owned.
  int Get() const { return fd_; }
  /// Returns true iff a descriptor is held.
  bool Valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it; returns it (-1 when none).
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor, if any (errors from closing are of no use
  /// here), and takes `fd` over.
  void Reset(int fd = -1);
  /// Closes the held descriptor now and returns close's result: 0, or -1
  /// with errno set. Returns 0 when nothing is held. Holds nothing after.
  int Close();

 private:
  int fd_ = -1;  // -1 iff nothing is held
};

/// What a status query on an entry itself reports (symbolic links are not followed).
struct FileInfo {
  int64_t size;     // bytes
  uint32_t mode;    // st_mode: file type and permission bits
  int64_t mtimeNs;  // modification time, nanoseconds since the Unix epoch
  bool isDir;
};

/// Permission bits of the service's private files and folders (its cache):
/// backups, records and thumbnails hold copies of the user's photos.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

/// Path (spelled as GrepImages built it) -> that entry's information.
using ImageFileMap = std::unordered_map<std::string, FileInfo>;

/// Copies the bytes of `src` into `dst`. Creates dst's directory, with its
/// missing parents, at 0777 less the umask when it does not exist; creates
/// dst at 0777 less the umask or truncates it (an existing file keeps its
/// mode). Not atomic and cleans nothing up on failure. Errors read
/// "<op> <path>: <reason>"; a missing `src` fails before anything is created.
[[nodiscard]] Error CopyFile(const std::string& src, const std::string& dst);

/// Creates `dir` and every missing parent with mode `mode` less the umask;
/// an existing directory is success. Errors read "mkdir <path>: <reason>".
[[nodiscard]] Error MkdirAll(const std::string& dir, unsigned mode = 0777);

/// A folder or entry a walk could not read or query, and why.
struct SkippedEntry {
  std::string path;
  Error why;
};

/// Collects the files under `paths` whose last path element ends in .png,
/// .jpg or .jpeg (any case), with their lstat information. Links are never
/// followed; a link named x.png is collected itself. A path given directly is
/// kept as spelled; entries found in directories are spelled as the cleaned
/// join of the directory's path and the name. Directories are visited in
/// byte order of their names. A folder that cannot be listed or searched, or
/// an entry that cannot be queried, is left out and added to *skipped (when
/// not null); the walk goes on with the rest. Never fails.
ImageFileMap GrepImages(const std::vector<std::string>& paths, std::vector<SkippedEntry>* skipped = nullptr);

/// Reads the whole file at `path` into *out (following links). Errors read
/// "<op> <path>: <reason>" (open or read); when `errnum` is not null it gets
/// the failed call's errno, for callers that word the error themselves.
[[nodiscard]] Error ReadFile(const std::string& path, std::vector<uint8_t>* out, int* errnum = nullptr);

/// Writes `data` to `path`, created with mode 0666 less the umask or
/// truncated (an existing file keeps its mode). Errors name the failed open,
/// write or close.
[[nodiscard]] Error WriteFile(const std::string& path, const std::vector<uint8_t>& data);

/// Writes `data` to `path` so that a crash leaves either the old file or the
/// whole new one: a new temporary file (mode `mode` less the umask; named
/// `temp`, which must be in path's folder, or else a name made beside
/// `path`), flushed, renamed over `path`, and the directory flushed. A link
/// or file already at `temp` is replaced, never written through.
[[nodiscard]] Error WriteFileDurably(const std::string& path, std::string_view data, unsigned mode = 0666,
                                     const std::string& temp = "");

/// Puts a copy of `src` at `dst` so that a crash leaves either the old `dst`
/// or the whole copy: CopyFile(src, temp) into a new file (a link or file
/// already at `temp` is removed, never written through), the file `temp`
/// flushed and renamed over `dst`, then dst's directory flushed. `temp` must
/// be in that directory. When `crashPoint` is not null, CrashPoint(crashPoint) fires
/// between the flush and the rename. A failure before the rename removes
/// `temp` and leaves `dst` as it was; after it, only the directory's flush
/// can fail, and `dst` is then the copy. The copy gets mode `mode` less the
/// umask.
[[nodiscard]] Error CopyFileDurably(const std::string& src, const std::string& temp, const std::string& dst,
                                    const char* crashPoint = nullptr, unsigned mode = 0777);

/// CopyFileDurably from the open file `in` (named `inName` in errors), read
/// from its start whatever its offset: the bytes of the very file that was
/// opened and checked, whatever lies at its name by now.
[[nodiscard]] Error CopyFdDurably(int in, const std::string& inName, const std::string& temp, const std::string& dst,
                                  const char* crashPoint = nullptr, unsigned mode = 0777);

/// Copies the open file `in` (named `inName` in errors), from its start, to
/// the new file `dst` (mode `mode` less the umask), which must not exist: a
/// link or file there fails the copy. Not flushed.
[[nodiscard]] Error CopyFdToNewFile(int in, const std::string& inName, const std::string& dst, unsigned mode);

/// Copies the open file `in` from its start to the open file `out` (named
/// `inName` and `outName` in errors).
[[nodiscard]] Error CopyFdToFd(int in, const std::string& inName, int out, const std::string& outName);

/// Puts a copy of `src` at `dst` so that a crash leaves either the old `dst`
/// or the whole copy: the bytes go to a new temporary file beside `dst`
/// (never through a symbolic link), which gets permission bits `mode` and,
/// when `mtimeNs` is not null, that modification time, is flushed, and is
/// renamed over `dst` (replacing a link itself, not its target). When no
/// file can be made beside `dst` (a folder we may not write), `dst` is
/// rewritten in place instead, again never through a link.
/// With `mayRewriteInPlace` false, that last resort is refused (its error is
/// returned): a crash in the middle of it would leave a torn file.
/// The temporary file's name is short and of the service's own (TempNameIn),
/// never made from dst's name, so a name near the file system's limit is no
/// obstacle. When `attrs` is not null, the copy gets that group and those
/// extended attributes as ApplyAttrs gives them (what cannot be set back is
/// a line in *warnings). When `expected` is not null, the file at `dst`
/// must still be that one (device, inode, size, modification and status
/// change times) just before the rename, else nothing is replaced and the
/// error is kErrChangedMeanwhile: a save made while the copy was written is
/// never overwritten (one made between that last look and the rename still
/// can be, a matter of microseconds).
[[nodiscard]] Error ReplaceFileDurably(const std::string& src, const std::string& dst, unsigned mode,
                                       const int64_t* mtimeNs, bool mayRewriteInPlace = true,
                                       const FileAttrs* attrs = nullptr, std::vector<std::string>* warnings = nullptr,
                                       const struct stat* expected = nullptr);

/// ReplaceFileDurably found another file at its destination than the one
/// it was told to replace. Followed by the path.
inline constexpr std::string_view kErrChangedMeanwhile = "changed while its replacement was written: ";

/// Sets *same to whether both files can be read and hold the same bytes.
/// Returns the error of the first file that cannot be read.
[[nodiscard]] Error SameContent(const std::string& a, const std::string& b, bool* same);

/// A status's modification time, nanoseconds since the Unix epoch.
int64_t MtimeNs(const struct stat& st);

/// True iff `now` is the file `then` described, unchanged as far as its
/// status tells: same device, inode, size, modification and status change
/// times (a write or a rename onto the name changes one of them).
bool SameFileUnchanged(const struct stat& now, const struct stat& then);

/// A fresh name for a temporary file in `dir`: short (".tmp-<pid>-<n>"),
/// whatever the names beside it, and hidden.
std::string TempNameIn(const std::string& dir);

/// Flushes a file or directory to stable storage.
[[nodiscard]] Error SyncPath(const std::string& path);

/// Returns true iff `list` holds an element equal to `s` (case-sensitive).
bool StringInSlice(std::string_view s, const std::vector<std::string>& list);

}  // namespace util
