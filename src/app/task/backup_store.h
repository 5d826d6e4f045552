// The backup store: where the original of each compressed file is kept, byte
// for byte, until it is put back. One file's slot (`Backup`) holds, under
// CACHEDIR/backup:
//
//   <name>          the backup: the original as it was before the tools ran
//   <name>.rec      its record (record.h): where the file at the path stands
//   <name>.N        generations: older backups of other content, never replaced
//   <name>.edit-N   kept edits: what the user made of the compressed file, kept
//                   when a restore put the original back over it
//   (each generation and kept edit has a record beside it as well)
//
// <name> is CacheName of the file's identity. Thumbnails are named the same
// way under CACHEDIR/thumbnail.
//
// The record's states and what moves a slot between them (every record is
// replaced durably; none is ever deleted). The tools run on a private copy
// (CACHEDIR/jobs, work_copy.h): the file at the path is never theirs, and
// only the put-back of a result that is smaller writes there.
//
//   state        | event                           | next        | the file at the path
//   -------------+---------------------------------+-------------+-----------------------------------
//   (none)       | Begin: backup written, hashed   | compressing | the original, untouched; the record
//                |                                 |             | holds its size and SHA-256 from here
//   restored,    | Begin                           | compressing | as above
//   changed      |                                 |             |
//   compressing  | Ready: the result hashed        | compressing | as above; the record now also
//                |                                 |             | holds the result's size, SHA-256
//   compressing  | Abandon (a failure, not smaller)| restored    | the original, never touched
//   compressing  | the put-back finds the file     | changed     | the user's new version, left as
//                | changed (Changed)               |             | it is; backup kept as a generation
//   compressing  | the result put in place: Finish | compressed  | the result (size, SHA-256)
//   compressed   | Restore                         | restoring   | an edit found there is kept first
//   restoring    | the original is back            | restored    | the original
//   restoring    | the copy back fails             | compressed  | the result, as it was
//   compressed,  | the backup is missing, or its   | compressed  | the result, kept; the original is
//   restoring    | size or SHA-256 is not the      |             | unavailable (ERROR naming the
//                | record's: nothing is put back   |             | backup)
//   compressing  | Recover (at start-up, include,  | compressed  | the result found there: recorded,
//                | compress or restore)            |             | as the put-back had completed
//                |                                 | restored    | the original found there: left
//                |                                 | changed     | anything else: left as it is, the
//                |                                 |             | backup kept as a generation
//   restoring    | Recover (as above)              | restored    | the result, a torn copy back or
//                |                                 |             | nothing found there: the original
//                |                                 |             | put back; the original: left
//                |                                 | changed     | anything else: left as it is, the
//                |                                 |             | backup kept as a generation
//   (either)     | Recover fails                   | (the same)  | the slot is pinned
//   (any)        | a record write after the file   | (on disk:   | the record is tried again, then
//                | changed fails (Finish, restored)| the one     | held in memory with the slot
//                |                                 | before)     | pinned, and written by the next
//                |                                 |             | call on the slot; a restart tells
//                |                                 |             | from the hashes what is there
//
// A record of an older version that says compressing without a put-back
// name was written while tools ran on the file itself, which holds their
// output then, which no hash names: Recover keeps what it finds there as a
// kept edit (unless it is the original) and puts the original back. Such a
// record has no SHA-256 of the original either: its backup is checked by
// size alone.
//
// While a record says compressing or restoring, the file at the path is not
// an original: nothing backs it up, no generation is made, and it is never
// handed out as "the original". Begin refuses such a slot (and a pinned one)
// until the original is back. Only an explicit Restore keeps a file it
// cannot identify as <name>.edit-N and puts the original back over it;
// every recovery leaves such a file where it is.
//
// Every call that reads or rewrites a slot or the file at its path is made
// under that file's FileLock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "app/task/record.h"
#include "app/util/error.h"

namespace task {

// Errors of the store.
inline constexpr std::string_view kErrNoBackup = "no backup";
// Followed by the backup's path.
inline constexpr std::string_view kErrBackupPinned = "backup holds an original that was never restored: ";
inline constexpr std::string_view kErrRecoveryPending = "the original is not back at the path yet: ";
// Followed by why: the backup is missing, or is not what its record says.
inline constexpr std::string_view kErrOriginalUnavailable = "the original cannot be put back: ";

/// True iff `err` says the backup cannot be put back (kErrOriginalUnavailable).
bool IsOriginalUnavailable(const util::Error& err);

/// The longest file name a file system takes.
inline constexpr size_t kMaxFileName = 255;
/// Room kept after a cache name for the names made from it: ".rec",
/// ".N.rec" and ".edit-N.rec".
inline constexpr size_t kCacheNameRoom = 16;
/// Starts a digest name. Never part of URL-safe Base64, so a digest name
/// never equals the Base64 name of another identity.
inline constexpr char kDigestMarker = '~';

/// The cache file name of a file's identity: its URL-safe, padded Base64 text
/// when that plus kCacheNameRoom fits kMaxFileName, else kDigestMarker
/// followed by the hex SHA-256 of the identity (the record then holds the
/// path, which the name no longer spells).
std::string CacheName(const std::string& identity);
/// The identity a Base64 cache name spells; false for a digest name or
/// anything else.
bool IdentityOfCacheName(const std::string& name, std::string* identity);

/// A file's key: the device and inode of its folder plus its name. The same
/// however the path is spelled, through a bind mount, a link to a folder or
/// a second mount of the file system, and kept when the service replaces the
/// file (the folder stays). A folder that cannot be queried gives a key of
/// the cleaned path, which names it at least as well as the path does.
std::string FileKey(const std::string& path);
/// The key of the file `name` in the folder whose status is `folder`.
std::string FileKeyIn(const struct stat& folder, std::string_view name);

/// Holds the lock of one file (by key, FileKey) for the scope. Files, not
/// TaskImage objects, are what must not be worked on twice at once: an image
/// removed while its compression runs and its path included again gives a
/// second object for the same file. Innermost: taken under a TaskImage lock
/// or under none. Two at once (recognising a moved or copied output) only
/// through FileLockPair, which takes them in key order.
class FileLock {
 public:
  explicit FileLock(std::string key);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  const std::string key_;
};

/// The locks of two files, taken in key order so that two holders of pairs
/// never wait for each other; one lock when both keys are the same.
class FileLockPair {
 public:
  FileLockPair(const std::string& a, const std::string& b);
  ~FileLockPair();
  FileLockPair(const FileLockPair&) = delete;
  FileLockPair& operator=(const FileLockPair&) = delete;

 private:
  std::string first_, second_;  // second_ "" when both are one
};

/// One file's slot in the store. Cheap to make; holds only names.
class Backup {
 public:
  /// `path` is the image file as the image spells it; `identity` is its
  /// canonical path. The slot's cache name is `stem`, or CacheName(identity)
  /// when "" (a file moved keeps the slot it had: record.h's path field then
  /// holds where it lies now, as it does for digest names).
  Backup(const std::string& cacheDir, std::string identity, std::string path, std::string stem = "");

  const std::string& File() const { return file_; }  // the backup file
  const std::string& Path() const { return path_; }  // the image file
  const std::string& Stem() const { return stem_; }  // the slot's cache name

  enum class Found {
    kNone,        // no readable record: the file at the path is an original
    kUnfinished,  // the record says compressing or restoring
    kOutput,      // the file at the path is, byte for byte, the compressed file the service left
                  // (whatever became of its backup: CheckBackup tells)
    kOther,       // a record, but the file at the path is not what it describes: an original
  };
  /// What the slot says of the file at the path. Hashes only when the sizes
  /// match, so most files cost two status queries. A record held in memory
  /// (one that could not be written) is written first, and counts meanwhile.
  Found Look(BackupRecord* record) const;

  /// Ok iff the backup is there and is what `record` says: its size, and
  /// with `hash` its SHA-256 (when the record has one). Else an error
  /// starting with kErrOriginalUnavailable that names the backup.
  [[nodiscard]] util::Error CheckBackup(const BackupRecord& record, bool hash) const;

  /// Settles a compression or restore that never finished (`record` says
  /// compressing or restoring) by what lies at the path (see the table
  /// above): writes only over the service's own output (and, after a
  /// restore, a torn copy back or nothing), never over a file it cannot
  /// identify. On failure an ERROR line names the path, the backup and the
  /// cause; a slot whose record is still unfinished is pinned, so every later
  /// attempt tries again. A backup found missing or damaged gives an error
  /// starting with kErrOriginalUnavailable, the record then saying
  /// compressed where the path holds the output.
  [[nodiscard]] util::Error Recover(BackupRecord* record);

  /// Copies the original, the open file `fd` whose status is `original`,
  /// durably to the backup file, keeping an earlier backup of other content
  /// as a generation, and records the compression as begun, with the file's
  /// mode, group and extended attributes and a fresh put-back name. Refuses
  /// a pinned slot and one whose record says compressing or restoring.
  /// The new record keeps record->settings, the settings the tools run with.
  [[nodiscard]] util::Error Begin(const struct stat& original, int fd, BackupRecord* record);
  /// Records the result, of `size` bytes and SHA-256 `sha256`, before it is
  /// put in place (the state stays compressing).
  [[nodiscard]] util::Error Ready(BackupRecord* record, int64_t size, std::string sha256);
  /// Records another put-back name (the one recorded was taken).
  [[nodiscard]] util::Error NewPutBackName(BackupRecord* record);
  /// Records a compression given up before anything touched the path: the
  /// original is there as it was.
  [[nodiscard]] util::Error Abandon(BackupRecord* record);
  /// Records that the file changed while it was compressed (it is left as
  /// it is), keeps the backup as a generation and says so in a WARNING.
  [[nodiscard]] util::Error Changed(BackupRecord* record);
  /// Records the compression finished: the file at the path, of `size` bytes
  /// and SHA-256 `sha256`, is the compressed one. *record says so even when
  /// the write fails (the error is returned): the record is then held in
  /// memory, the slot pinned, until a later call writes it.
  [[nodiscard]] util::Error Finish(BackupRecord* record, int64_t size, std::string sha256);
  /// Puts the original back over the compressed file (`record` says
  /// compressed, or restoring). A file at the path that is neither the one
  /// the service left nor the original (the user edited it since) is first
  /// kept as <name>.edit-N, with a WARNING naming both paths. A backup that
  /// is missing or not what the record says is never put back (an ERROR, and
  /// an error starting with kErrOriginalUnavailable).
  [[nodiscard]] util::Error Restore(BackupRecord* record);

  /// Records that the output `record` (this slot's, compressed) now lies at
  /// this Backup's path: a moved file keeps its slot, and the record's path
  /// says where it went.
  [[nodiscard]] util::Error MovedHere(BackupRecord* record);
  /// Makes this slot a copy of `from`'s, whose record `fromRecord` says
  /// compressed: the file at this path is another copy of that output, and
  /// gets a backup (checked against the record's SHA-256) and a record of its
  /// own, so that each copy is put back on its own. An earlier backup here of
  /// other content is kept as a generation. Refuses a pinned slot, one
  /// whose record says compressing or restoring, and one whose record is
  /// ForAnotherFile (the file this slot was named after went elsewhere with it).
  [[nodiscard]] util::Error CopyOf(const Backup& from, const BackupRecord& fromRecord, BackupRecord* record);

  /// Gives up this slot's claim on its path, where the path now holds
  /// another slot's output (`by`: that output was moved over the file this
  /// slot compressed, which the user discarded so): a record saying
  /// compressed, of an output other than `sha256` (the file there now), says
  /// changed, and the backup is kept as a generation. Its original stays in
  /// the store, listed with the path's older originals, and nothing puts it
  /// back at the path on its own; one slot is the path's. Any other record,
  /// and a slot that is not this path's (ForAnotherFile), is left alone.
  [[nodiscard]] util::Error GiveUpPath(const std::string& by, const std::string& sha256);

  /// True iff `record` (this slot's) says the slot now belongs to a file
  /// elsewhere: the compressed file was moved, and its slot went with it.
  bool ForAnotherFile(const BackupRecord& record) const;

  bool Pinned() const;
  /// True iff a record this run could not write is held for the slot.
  bool HoldsRecord() const;
  /// The record held for the slot (see HoldsRecord) into *record; false
  /// when none is held.
  bool HeldRecord(BackupRecord* record) const;

  /// Replaces the copy that puts an original back (tests only), so a failing
  /// put-back can be produced on demand. nullptr restores it.
  using CopyFunc = std::function<util::Error(const std::string& src, const std::string& dst)>;
  static void SetPutBackForTesting(CopyFunc copy);

 private:
  // The copy back, recorded as restoring, then restored; refused when the
  // backup is not what the record says (checked already when `checked`).
  // `crashPoint` (tests) fires once the record says restoring.
  // With `expected`, the file at the path must still be that one when the
  // original takes its name (ReplaceFileDurably).
  util::Error putBack(BackupRecord* record, const char* crashPoint, bool checked = false,
                      const struct stat* expected = nullptr);
  util::Error keepEdit(const struct stat& edited);
  // Recover for a record whose tools ran on a private copy: looks at what
  // lies at the path (and under the put-back name) and settles the record.
  util::Error settle(BackupRecord* record);
  // Recover for a restoring record, or a compressing one of an older version.
  util::Error resume(BackupRecord* record);
  // Records a file at the path that is not the service's to write over.
  // `during` says it changed during a compression (else: met by a recovery).
  util::Error markChanged(BackupRecord* record, bool during = true);
  // Where the file at the path is the recorded output, records the slot
  // compressed again (a put-back that never reached the path).
  void backToCompressed(BackupRecord* record);
  // True iff the file at the path, status `st`, is the recorded output.
  bool pathIsOutput(const struct stat& st, const BackupRecord& record) const;
  // Writes a record that follows a change of the file at the path: tried
  // again on failure, then held in memory with the slot pinned.
  util::Error writeAfterChange(const BackupRecord& record);
  // Writes a record held in memory; true (and *held) iff one is still held.
  bool retryHeld(BackupRecord* held) const;

  std::string dir_;       // CACHEDIR/backup
  std::string identity_;
  std::string path_;
  std::string stem_;      // CacheName(identity_), or the cache name of a moved file's slot
  std::string file_;      // dir_/stem_
};

/// The path a slot's record says its file lies at: the record's path field,
/// else the path its Base64 cache name `stem` spells; "" when neither.
std::string SlotPathOf(const std::string& stem, const BackupRecord& record);

/// The index of the service's outputs by content: the size and SHA-256 of
/// what every compressed record says lies at its path, and the slot (cache
/// name) of each. Built from the records once per cache directory, by
/// RecoverInterrupted (which reads them all anyway) or else on the first
/// use, and told of every output recorded since. An entry only says where to
/// look: callers read the slot's record (under its file's lock) before they
/// trust it.
/// True iff some recorded output has `size` bytes. Cheap; waits for the build.
bool OutputIndexHasSize(const std::string& cacheDir, int64_t size);
/// The cache names of the slots whose recorded output has `size` bytes and
/// SHA-256 `sha256`. Waits for the build.
std::vector<std::string> OutputSlots(const std::string& cacheDir, int64_t size, const std::string& sha256);

/// The folder of the backups under `cacheDir`.
std::string BackupDir(const std::string& cacheDir);
/// The folder of the thumbnails under `cacheDir`.
std::string ThumbnailDir(const std::string& cacheDir);

/// Finishes, before the service serves, every compression or restore that
/// a previous run left half done with its backup under `cacheDir`, by putting
/// each original back from its backup. One WARNING per file put back, one
/// ERROR per file that cannot be yet; silent when there is nothing to do.
/// Builds the output index of `cacheDir` from the same reading of the
/// records (read on a few threads).
void RecoverInterrupted(const std::string& cacheDir);

/// The names of the records in the backup directory under `cacheDir` (empty
/// when it cannot be listed); cheaper than a lookup per file when including
/// many files.
std::unordered_set<std::string> RecordNames(const std::string& cacheDir);

/// True iff the backup folder under `cacheDir` holds a record of a file that
/// exists on this machine (looks at most `limit` records).
bool HoldsRecordsOfExistingFiles(const std::string& cacheDir, size_t limit = 10000);

}  // namespace task
