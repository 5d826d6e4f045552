// The record kept beside each backup: where the file at the image's path
// stands, so that a restart never mistakes a compressed file for an original
// and an interrupted compression or restore can be finished.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/util/error.h"

namespace task {

enum class RecordState {
  kCompressing,  // the backup is whole; the tools may have changed the file since
  kCompressed,   // the file is the compressed one the service left (size, hash)
  kRestoring,    // the original is being written back over the file
  kRestored,     // the original is back at the path
  kKept,         // (a kept edit's record) a file a restore would have overwritten, kept beside the backup
};

struct BackupRecord {
  RecordState state = RecordState::kCompressing;
  int64_t size = 0;            // the original's size (what the backup holds)
  int64_t mtimeNs = 0;         // the original's modification time
  unsigned mode = 0;           // the original's permission bits
  int64_t compressedSize = 0;  // kCompressed: the size of the file left at the path
  std::string sha256;          // kCompressed: its SHA-256, lower-case hex
  // The image file's path, where the backup's name does not spell it (a
  // digest name) and in kept edits' records; "" when not recorded. Stored as
  // URL-safe Base64, since a path may hold a newline.
  std::string path;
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
