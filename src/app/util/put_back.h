// Putting a compressed result in place of the user's file, only if the file
// at its name is still the one that was backed up. The result reaches the
// folder under a short temporary name of the service's own, then takes the
// file's name in one exchange, so that a save made meanwhile (by an editor,
// a sync client, another account sharing the folder) is never overwritten.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/util/error.h"
#include "app/util/file_attrs.h"

namespace util {

/// What to put where. The descriptors stay the caller's.
struct PutBackRequest {
  int dirFd = -1;        // the image's folder, opened O_DIRECTORY|O_NOFOLLOW at the checks
  std::string dirPath;   // its path, for messages
  std::string name;      // the image's name in it
  int heldFd = -1;       // the file that was backed up, opened at the checks
  struct stat backed {}; // its status then
  std::string source;    // the result to put in place (a file of the service's)
  std::string tempName;  // the temporary name in the folder: short, starting with a dot
  unsigned mode = 0;     // the permission bits the result gets
  FileAttrs attrs;       // the group and extended attributes it gets
  int64_t mtimeNs = -1;  // when >= 0, the modification time it gets (ns since the epoch)
};

enum class PutBackOutcome {
  kPlaced,     // the result is at the name; the backed-up file is gone from the folder
  kChanged,    // the file at the name is not the backed-up one: it was left as it is
  kNameTaken,  // something lies at the temporary name already: nothing was touched
  kUntouched,  // failed before the name was touched (*err says why)
  kUnsettled,  // failed after the exchange and could not swap back: the result
               // may lie at the name and the file found there at the temporary name
};

/// Writes `source` to `tempName` in the folder (openat O_CREAT|O_EXCL|
/// O_NOFOLLOW, then the group, the attributes, the mode, fsync), checks that
/// the held file has not changed since `backed`, and exchanges the two names
/// (renameat2 RENAME_EXCHANGE). What comes out must be the backed-up file
/// (same device, inode, size, modification time and mode, one link; the
/// status change time is checked before the exchange, through the held
/// descriptor, since the exchange itself may set it); else the names are
/// swapped back and the result dropped. Where the file system refuses the
/// exchange (EINVAL, ENOSYS, ENOTTY, EOPNOTSUPP), the name is checked with
/// fstatat(AT_SYMLINK_NOFOLLOW) and the result renamed over it: a save in the
/// moment between the two is then replaced. Finally the folder is flushed.
/// Lines of what could not be set back go to *warnings; *err gets the cause
/// of kUntouched and kUnsettled. The temporary name is gone afterwards
/// except after kUnsettled.
PutBackOutcome PutInPlaceIfUnchanged(const PutBackRequest& request, std::vector<std::string>* warnings, Error* err);

/// Replaces renameat2(dirFd, a, dirFd, b, RENAME_EXCHANGE) (tests only),
/// so that a file system that refuses the exchange can be had anywhere:
/// returns 0 or -1 with errno set. nullptr restores it.
using ExchangeFunc = int (*)(int dirFd, const char* a, const char* b);
void SetExchangeForTesting(ExchangeFunc exchange);
/// Called (tests only) once the result is complete under its temporary
/// name, just before the file is checked and the names exchanged. nullptr
/// removes it.
using BeforeExchangeHook = void (*)();
void SetBeforeExchangeForTesting(BeforeExchangeHook hook);

}  // namespace util
