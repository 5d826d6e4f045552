/*
 * Tests whether an account other than root or the service's own could tamper with what a path
 * leads to, judging by owners, mode bits and links. CheckFoldersDownTo resolves the path by hand
 * from / with a queue of names still to visit, and passes each folder to folderProblem before
 * looking below it. That relies on OpenToOtherAccounts, which consults the account databases
 * through IsOwnPrivateGroup only when group write decides the matter. CheckOwnRegularFile works on
 * a file already open.
 */
#include "app/util/trusted_path.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "app/util/private_dir.h"

namespace util {
namespace {

// The components of `path`, "." and empty ones left out.
void pushComponents(std::string_view path, std::deque<std::string>* out, bool front) {
  // Collected first so that inserting at the front keeps their order: "a/b" put before a queued
  // "c" gives a, b, c.
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // Without the npos case, slash + 1 would wrap to 0 and the loop would never end.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  if (front) {
    out->insert(out->begin(), parts.begin(), parts.end());
  } else {
    out->insert(out->end(), parts.begin(), parts.end());
  }
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.rfind('/');
  // "/a/b" gives "/a"; "/a" and "/" both give "/", so ".." at the root stays there.
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

std::string childOf(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The problem with folder `dir` of status `st`, or "".
std::string folderProblem(const std::string& dir, const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return fmt::format("folder {} {} (uid {}; the service runs as uid {})", dir, kErrFolderOwner, st.st_uid, self);
  }
  if (OpenToOtherAccounts(st.st_mode, st.st_gid)) {
    // The mask drops the file type bits: 040775 is shown as 0775.
    return fmt::format("folder {} {} (mode {:04o})", dir, kErrCacheDirShared, st.st_mode & 07777);
  }
  return "";
}

}  // namespace

bool IsOwnPrivateGroup(gid_t gid) {
  if (gid != ::getegid()) return false;
  passwd pw{};
  passwd* pwFound = nullptr;
  std::vector<char> pwBuf(16 * 1024);
  // A missing entry is reported as success with a null result, so both are tested. Any failure
  // answers false, which makes group write count as open.
  if (::getpwuid_r(::geteuid(), &pw, pwBuf.data(), pwBuf.size(), &pwFound) != 0 || pwFound == nullptr) return false;
  group gr{};
  group* grFound = nullptr;
  std::vector<char> grBuf(64 * 1024);
  if (::getgrgid_r(gid, &gr, grBuf.data(), grBuf.size(), &grFound) != 0 || grFound == nullptr) return false;
  if (std::strcmp(gr.gr_name, pw.pw_name) != 0) return false;
  for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, pw.pw_name) != 0) return false;
  }
  return true;
}

bool OpenToOtherAccounts(mode_t mode, gid_t gid) {
  const bool othersWrite = (mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && !IsOwnPrivateGroup(gid));
  // The sticky bit lets only an entry's owner, the folder's owner or root rename or remove it, so
  // 01777 passes where 0777 does not.
  return othersWrite && (mode & S_ISVTX) == 0;
}

Error CheckOwnRegularFile(int fd, const std::string& path) {
  struct stat st {};
  // Asks the descriptor, not the path, so the answer is about the opened file even if the name has
  // since moved.
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("open {}: not a regular file", path));
  if (st.st_uid != ::geteuid()) {
    return Error(fmt::format("open {}: owned by uid {}, not by the service's uid {}", path, st.st_uid, ::geteuid()));
  }
  if (st.st_nlink != 1) {
    return Error(fmt::format("open {}: has {} links, not one (remove the other names, or the file)", path,
                             st.st_nlink));
  }
  return {};
}

Error CheckFoldersDownTo(const std::string& path, bool itself, std::string_view what) {
  auto fail = [&](const std::string& problem) { return Error(fmt::format("{} {}: {}", what, path, problem)); };
  std::deque<std::string> todo;
  if (path.empty() || path.front() != '/') {
    std::vector<char> cwd(PATH_MAX + 1);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return SysError("getcwd for", path, errno);
    // The working directory goes in first: /srv with "a/b" queues srv, a, b.
    pushComponents(cwd.data(), &todo, false);
  }
  pushComponents(path, &todo, false);
  // The folder reached so far, links resolved; checked when entered.
  std::string at = "/";
  struct stat st {};
  if (::stat("/", &st) != 0) return SysError("stat", "/", errno);
  if (!todo.empty() || itself) {
    if (std::string p = folderProblem(at, st); !p.empty()) return fail(p);
  }
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    if (name == "..") {  // the parent of a folder checked was checked before it
      // `at` contains no links, so cutting off its last name gives the real parent, even after a
      // link was followed.
      at = parentOf(at);
      continue;
    }
    const std::string next = childOf(at, name);
    // lstat shows the link itself; stat would follow it and leave the folders on its way
    // unchecked.
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};  // made later, by the service, in folders checked
      return SysError("stat", next, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // The folder holding the link was checked; its target is walked too.
      if (++links > 40) return SysError("stat", path, ELOOP);
      std::vector<char> target(PATH_MAX + 1);
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n < 0) return SysError("readlink", next, errno);
      const std::string_view t(target.data(), static_cast<size_t>(n));
      // A relative target goes on from `at`, the folder holding the link.
      if (!t.empty() && t.front() == '/') at.assign(1, '/');  // (not = "/": GCC 12 warns wrongly)
      // The target goes ahead of the names left: for /a/l/c with l leading to ../b, the queue
      // becomes .., b, c and the walk ends at /b/c.
      pushComponents(t, &todo, true);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return {};  // no folder there: whoever uses the path says so
    // An empty queue means this is the path's last folder, which is checked only on request.
    if (!todo.empty() || itself) {
      if (std::string p = folderProblem(next, st); !p.empty()) return fail(p);
    }
    at = next;
  }
  return {};
}

}  // namespace util
