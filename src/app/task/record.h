// The record kept beside each backup: where the file at the image's path
// stands, so that a restart never mistakes a compressed file for an original
// and an interrupted compression or restore can be finished.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/task/settings.h"
#include "app/util/error.h"
#include "app/util/file_attrs.h"

namespace task {

enum class RecordState {
  kCompressing,  // the backup is whole; the tools may have changed the file since
  kCompressed,   // the file is the compressed one the service left (size, hash)
  kRestoring,    // the original is being written back over the file
  kRestored,     // the original is back at the path
  kKept,         // (a kept edit's record) a file a restore would have overwritten, kept beside the backup
  kChanged,      // the file was changed while it was compressed: left as it was, the result dropped, and
                 // the backup (of the version before) kept as a generation
};

struct BackupRecord {
  RecordState state = RecordState::kCompressing;
  int64_t size = 0;            // the original's size (what the backup holds)
  // The SHA-256 (lower-case hex) of the original as the backup holds it,
  // from Begin on: a backup that no longer matches it is never put back.
  // "" in records of older versions, whose backups are checked by size only.
  std::string originalSha256;
  int64_t mtimeNs = 0;         // the original's modification time
  unsigned mode = 0;           // the original's permission bits
  // kCompressed: the size and SHA-256 (lower-case hex) of the file left at
  // the path. kCompressing, once the tools are done and before anything
  // touches the image's folder: those of the result about to be put there
  // ("" before), so that a crash at any point tells it from the original.
  int64_t compressedSize = 0;
  std::string sha256;
  // The original's group and extended attributes, put back by a restore
  // (gid -1 and none in records of older versions).
  util::FileAttrs attrs;
  // The temporary name, in the image's folder, under which the result is
  // put there (a name of the service's own, never made from the image's).
  // Set from the start of a compression on: its presence says the tools ran
  // on a private copy, so the file at the path was never theirs to change.
  std::string putBackName;
  // The image file's path, where the backup's name does not spell it (a
  // digest name) and in kept edits' records; "" when not recorded. Stored as
  // URL-safe Base64, since a path may hold a newline.
  std::string path;
  // kCompressed (kept through later states): the inode and modification
  // time of the output as the put-back left it, so that a listing can tell
  // whether the file at the path is still that output without hashing it;
  // 0 and 0 in records of older versions (outputIno 0: not recorded).
  uint64_t outputIno = 0;
  int64_t outputMtimeNs = 0;
  // When the output was recorded in place (ns since the epoch, wall clock);
  // 0 in records of older versions.
  int64_t compressedAtNs = 0;
  // The settings the compression ran with, from Begin on: those that made
  // the output. Written only when they differ from the defaults, which a
  // record without them (and every record of an older version) reads as.
  Settings settings;
};

/// The record's file for a backup file. A backup's name (Base64 or a digest
/// name) never holds a dot, so the suffix cannot collide with another backup.
std::string RecordPathOf(const std::string& backupPath);

/// Replaces the record durably (temporary file, flush, rename): a crash
/// leaves the old record or the new one, never a torn one.
[[nodiscard]] util::Error WriteRecord(const std::string& recordPath, const BackupRecord& record);

enum class RecordRead { kMissing, kInvalid, kOk };
/// Reads a record. kInvalid when it exists but cannot be read or parsed.
RecordRead ReadRecord(const std::string& recordPath, BackupRecord* out);

/// The record as text, and back. Parse is strict: every field its state
/// needs, nothing unknown, nothing twice.
std::string FormatRecord(const BackupRecord& record);
bool ParseRecord(const std::string& text, BackupRecord* out);

/// SHA-256 of `text`, lower-case hex.
std::string Sha256Hex(std::string_view text);

/// SHA-256 of a file's content, lower-case hex. Never follows a link.
[[nodiscard]] util::Error Sha256File(const std::string& path, std::string* hex);

}  // namespace task
