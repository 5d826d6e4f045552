#include "app/task/originals.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "app/task/backup_store.h"
#include "app/task/image_model.h"
#include "app/task/log.h"
#include "app/util/file.h"
#include "app/util/path.h"

namespace task {
namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t numberOf(std::string_view digits) {
  int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// The names in the backup folder, sorted into each slot's: its record, and
// its generations and kept edits by number.
struct SlotNames {
  bool hasRecord = false;
  std::map<int64_t, std::string> generations, edits;
};

std::map<std::string, SlotNames> slotNames(const std::string& dir) {
  std::map<std::string, SlotNames> slots;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return slots;
  constexpr std::string_view kRec = ".rec", kEdit = "edit-";
  while (const struct dirent* de = ::readdir(d)) {
    const std::string_view name(de->d_name);
    // A slot's name never holds a dot; temporary files start with one.
    const size_t dot = name.find('.');
    if (dot == 0) continue;
    if (dot == std::string_view::npos) continue;  // a backup: its record says whether it is a slot
    const std::string stem(name.substr(0, dot));
    const std::string_view rest = name.substr(dot + 1);
    if (rest == kRec.substr(1)) {
      slots[stem].hasRecord = true;
    } else if (allDigits(rest)) {
      slots[stem].generations.emplace(numberOf(rest), std::string(name));
    } else if (rest.starts_with(kEdit) && allDigits(rest.substr(kEdit.size()))) {
      slots[stem].edits.emplace(numberOf(rest.substr(kEdit.size())), std::string(name));
    }
  }
  ::closedir(d);
  return slots;
}

std::vector<KeptFile> keptFiles(const std::string& dir, const std::map<int64_t, std::string>& names) {
  std::vector<KeptFile> out;
  for (const auto& [n, name] : names) {
    const std::string file = util::JoinPath({dir, name});
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    KeptFile k{name, st.st_size, util::MtimeNs(st)};
    BackupRecord record;
    if (ReadRecord(RecordPathOf(file), &record) == RecordRead::kOk) k.mtimeNs = record.mtimeNs;
    out.push_back(std::move(k));
  }
  return out;
}

// Whether the file at the path is still the recorded output, by its status.
bool outputAtPath(const std::string& path, const BackupRecord& record) {
  struct stat st {};
  if (record.sha256.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != record.compressedSize) {
    return false;
  }
  if (record.outputIno == 0) return true;  // a record of an older version: its size is all it tells
  return static_cast<uint64_t>(st.st_ino) == record.outputIno && util::MtimeNs(st) == record.outputMtimeNs;
}

}  // namespace

bool UnderFolder(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::vector<KeptOriginal> KeptOriginals(const std::string& cacheDir) {
  const std::string dir = BackupDir(cacheDir);
  // Every slot with a record, by the file its path names: one file may be
  // claimed by more than one slot (a compressed file moved over another
  // compressed file, in a store where the one replaced could not give the
  // path up), and only one of them is the file's.
  struct Claim {
    KeptOriginal kept;
    bool listed = false;   // its original is not back at the path
    int64_t recordNs = 0;  // when its record was last written
  };
  std::map<std::string, std::vector<Claim>> byFile;
  std::unordered_map<std::string, std::string> folderKeys;  // FileKey's folder part, asked once per folder
  auto keyOf = [&](const std::string& path) {
    const std::string folder = util::DirName(path);
    auto [it, fresh] = folderKeys.try_emplace(folder);
    if (fresh) {
      struct stat st {};
      it->second = ::stat(folder.c_str(), &st) == 0 ? FileKeyIn(st, "") : std::string();
    }
    return it->second.empty() ? FileKey(path) : it->second + util::BaseName(path);
  };
  for (const auto& [stem, names] : slotNames(dir)) {
    if (!names.hasRecord) continue;
    const std::string backupFile = util::JoinPath({dir, stem});
    const std::string recordPath = RecordPathOf(backupFile);
    BackupRecord record;
    struct stat rst {};
    // The record on disk first, for its identity; one held in memory then
    // says where the slot stands.
    if (ReadRecord(recordPath, &record) != RecordRead::kOk || ::stat(recordPath.c_str(), &rst) != 0) continue;
    Claim c;
    KeptOriginal& k = c.kept;
    // Where the record says its file lies (a moved file's record follows
    // it), else what the slot's name spells.
    k.path = SlotPathOf(stem, record);
    if (k.path.empty()) continue;
    k.stem = stem;
    Backup slot(cacheDir, k.path, k.path, stem);
    if (BackupRecord held; slot.HeldRecord(&held)) record = held;
    c.listed = true;
    switch (record.state) {
      case RecordState::kCompressed: break;
      case RecordState::kRestoring: k.pending = true; break;
      // A compression under way has the original at its path still; only
      // one whose recovery failed (its slot pinned) has it in the backup.
      case RecordState::kCompressing:
        if (!slot.Pinned()) c.listed = false;
        k.pending = c.listed;
        break;
      default: c.listed = false;  // the original is back, or the file was left as the user changed it
    }
    if (c.listed) {
      k.atPath = outputAtPath(k.path, record);
      k.compressedAtNs = record.compressedAtNs != 0 ? record.compressedAtNs : util::MtimeNs(rst);
    }
    c.recordNs = util::MtimeNs(rst);
    k.generations = keptFiles(dir, names.generations);
    k.edits = keptFiles(dir, names.edits);
    k.record = std::move(record);
    byFile[keyOf(k.path)].push_back(std::move(c));
  }
  std::vector<KeptOriginal> out;
  for (auto& [key, claims] : byFile) {
    // The file's slot: the one whose output lies there, else the one whose
    // record was written last (a move there, a restore, a compression). It
    // is listed when its original is not back; the others' originals are
    // listed under it as older originals of the path, which no restore puts
    // there on its own.
    Claim* mine = nullptr;
    for (Claim& c : claims) {
      if (mine == nullptr || std::pair(c.kept.atPath, c.recordNs) > std::pair(mine->kept.atPath, mine->recordNs)) {
        mine = &c;
      }
    }
    if (mine == nullptr || !mine->listed) continue;
    KeptOriginal k = std::move(mine->kept);
    for (Claim& c : claims) {
      if (&c == mine) continue;
      if (c.listed) {
        struct stat st {};
        const std::string file = util::JoinPath({dir, c.kept.stem});
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          k.generations.push_back({c.kept.stem, st.st_size, c.kept.record.mtimeNs});
        }
      }
      for (KeptFile& f : c.kept.generations) k.generations.push_back(std::move(f));
      for (KeptFile& f : c.kept.edits) k.edits.push_back(std::move(f));
    }
    out.push_back(std::move(k));
  }
  std::sort(out.begin(), out.end(), [](const KeptOriginal& a, const KeptOriginal& b) { return a.path < b.path; });
  return out;
}

util::Error RestoreKeptOriginal(const std::string& cacheDir, const KeptOriginal& kept, bool* restored) {
  *restored = false;
  FileLock fileLock(FileKey(kept.path));
  Backup slot(cacheDir, kept.path, kept.path, kept.stem);
  // Read again under the lock: the listing took none.
  BackupRecord record;
  const Backup::Found found = slot.Look(&record);
  if (found == Backup::Found::kNone) return util::Error(kErrNoBackup);
  if (slot.ForAnotherFile(record)) {
    // An include met the compressed file elsewhere since the listing, and
    // the slot went with it: its original belongs there now, and whatever
    // lies at the listed path is another file, never written over.
    return util::Error(std::string(kErrMovedAway) + SlotPathOf(kept.stem, record));
  }
  switch (record.state) {
    case RecordState::kCompressing:
      // Settled by what lies at the path; a result found in place is then
      // put back like any other.
      if (util::Error err = slot.Recover(&record)) return err;
      if (record.state == RecordState::kChanged) return util::Error(kErrLeftChanged);
      if (record.state != RecordState::kCompressed) {
        *restored = record.state == RecordState::kRestored;
        return util::Error::Ok();
      }
      break;
    case RecordState::kRestoring:  // asked for: an edit found there is kept, and the original put back
    case RecordState::kCompressed: break;
    default: return util::Error::Ok();  // back already, or left as the user changed it
  }
  if (util::Error err = slot.Restore(&record)) return err;
  *restored = true;
  return util::Error::Ok();
}

}  // namespace task
