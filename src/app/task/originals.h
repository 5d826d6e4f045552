// The originals the backup store keeps whose files are not back at their
// paths, read from the store itself: a restart forgets the registered
// images, but not what the store holds, so these can always be listed and
// put back without including anything first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/record.h"
#include "app/util/error.h"

namespace task {

/// A file kept beside a slot's backup: an older backup (a generation) or a
/// kept edit.
struct KeptFile {
  std::string name;     // its name in the backup folder
  int64_t size = 0;     // its size now
  int64_t mtimeNs = 0;  // the modification time the file had when kept (its record's; else the copy's own)
};

/// One slot whose original is not at its path: its record says compressed,
/// or an interrupted compression or restore could not put the original back
/// yet (`pending`).
struct KeptOriginal {
  std::string path;      // the image file: the record's path, else what the slot's name spells
  std::string stem;      // the slot's cache name: a moved file keeps the slot it had
  BackupRecord record;   // as it stands (a record held in memory counts)
  bool pending = false;
  // Whether the file at the path is still the output the service left, by
  // its status against the record: size, inode and modification time where
  // the put-back recorded them, else size alone. Never hashed.
  bool atPath = false;
  // When the output was recorded in place: the record's time, else the
  // time the record was last written; 0 when neither is known.
  int64_t compressedAtNs = 0;
  std::vector<KeptFile> generations, edits;  // each in the order of their numbers
};

/// Every such slot under `cacheDir`, in ascending path order, one per file.
/// Where several slots claim one file (a compressed file moved over
/// another), the file's is the one whose output lies there, else the one
/// whose record was written last: listed when its original is not back, with
/// the others' backups, generations and kept edits under it as its
/// generations and edits, which are never put back on their own. Reads the backup folder once and each slot's
/// records, and asks the status of each path and folder; takes no file
/// lock, so a slot may change under the listing (a restore put it back
/// meanwhile) and be listed as it stood just before.
std::vector<KeptOriginal> KeptOriginals(const std::string& cacheDir);

/// True iff `path` is `folder` or lies under it, by whole path components
/// (/a/b is under /a, /ab is not). Both are clean absolute paths.
bool UnderFolder(std::string_view path, std::string_view folder);

/// An interrupted compression's file was neither its output nor its
/// original: left as it is, the original kept as a generation.
inline constexpr std::string_view kErrLeftChanged =
    "the file at the path is neither the compressed file nor the original: it is left as it is, and the original "
    "is kept as an older backup";

/// Another slot's original was put back at this file by the same request:
/// only one of a file's slots is ever put back there (KeptOriginals lists
/// one per file).
inline constexpr std::string_view kErrKeptAnotherSlot =
    "another original kept for this file was put back at it already";

/// Puts back the original of the slot `stem` whose file is `path`,
/// with the same safety as an image's restore: a file the user made of the
/// output is kept as an edit first, a missing file is simply restored, a
/// backup that is not what its record says is refused (an error starting
/// with kErrOriginalUnavailable), and an interrupted compression is settled
/// by what lies at the path. A slot whose record no longer says `path` (an
/// include met its file moved since the listing) is left alone, with
/// kErrMovedAway and where it is now. *restored says whether this call put the
/// original back (false, with no error, when it was back already). Takes the
/// file's lock; call it under the lock of an image of this file or under no
/// task lock.
[[nodiscard]] util::Error RestoreKeptOriginal(const std::string& cacheDir, const KeptOriginal& slot, bool* restored);

}  // namespace task
