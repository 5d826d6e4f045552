// Start-up checks of the paths the service trusts after start-up: whoever can
// change what one of them names (swap a folder, replace a tool, add a link)
// acts with the service's rights, or reads what it writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "app/util/error.h"

namespace util {

/// Returns true iff `gid` is the service's own user-private group: its
/// primary group, named like its account, listing nobody else. Group write
/// there (a umask of 002 on systems that give each user a group) opens
/// nothing to other accounts.
bool IsOwnPrivateGroup(gid_t gid);

/// Returns true iff a folder of mode `mode` and group `gid` lets another
/// account add, rename or remove its entries: writable by others, or by a
/// group other than the service's own private one, and not sticky.
bool OpenToOtherAccounts(mode_t mode, gid_t gid);

/// Checks the file open on `fd`, opened at `path` without following a
/// symbolic link: a regular file with one link (another name for it could be
/// any other account's file, or be read through a folder another account
/// can open), owned by the service's effective uid. Errors read
/// "open <path>: <what>".
[[nodiscard]] Error CheckOwnRegularFile(int fd, const std::string& path);

/// Checks every folder the kernel walks through to reach `path` (relative
/// to the working directory when not absolute), from / down: those holding
/// a symbolic link on the way, then those of its target. Each must be owned
/// by root or the service's effective uid and not open to other accounts
/// (OpenToOtherAccounts). `path` itself is checked too iff `itself`. Stops,
/// without error, where the path does not exist (yet) or names no folder.
/// Errors read "<what> <path>: folder <folder> <problem>", <problem> one of
/// kErrFolderOwner... and kErrCacheDirShared of private_dir.h with details,
/// or name a failed system call.
[[nodiscard]] Error CheckFoldersDownTo(const std::string& path, bool itself, std::string_view what);

}  // namespace util
