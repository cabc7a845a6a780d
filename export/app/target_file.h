// The export's target file on disk: the file a chosen name stands for,
// whether the running user may replace it, and the new file built beside it
// under a temporary name until it takes the target's place.
#pragma once

#include <string>

namespace exportapp {

// The file path names: symbolic links followed to the file the last of them
// names (which need not exist yet); path itself when it is no link.
std::string FollowLinks(const std::string& path);
// Whether path is a symbolic link itself (what FollowLinks answers for links
// that end in a loop or pass the system's limit of links in a path).
bool IsLink(const std::string& path);

// Whether the existing file at path may not be replaced by the running
// user: it carries the read-only attribute (no write permission for anyone,
// which holds for an administrator too), or the user (by the effective user
// and groups) has no write access to it.  False when there is no such file.
bool MayNotReplace(const std::string& path);

// The new target, built beside the target as ".<name>.<GUID>.tmp" (where
// that would pass the longest name the folder takes: ".", as much of the
// name as fits, "~", 16 hex digits of a hash of the whole name, then
// ".<GUID>.tmp") and held locked while this object lives, so that a later export can tell the
// temporary file of a running export from one an ended export (killed, or
// the machine gone down) left behind.  Unless Replace succeeds the temporary
// file is removed again.
class TTargetBuild {
 public:
  TTargetBuild() = default;
  ~TTargetBuild();
  TTargetBuild(const TTargetBuild&) = delete;
  TTargetBuild& operator=(const TTargetBuild&) = delete;

  // Removes the temporary files ended exports of target left beside it,
  // then copies templateFile to a new temporary file there and syncs it.
  // False, with nothing of the copy left, on failure; target itself is not
  // touched.
  bool Begin(const std::string& templateFile, const std::string& target);
  const std::string& Temp() const { return temp_; }

  // Gives the new file the previous target's permission bits, and its owner
  // and group where the user may, syncs it, renames it over the target and
  // syncs the folder.  False with the reason in error; the temporary file
  // stays until Abandon or the end of this object.
  bool Replace(std::string& error);

  // Removes the temporary file (nothing once it replaced the target).
  void Abandon();

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;  // the temporary file, open and locked
};

// Removes the files ".<name>.<GUID>.tmp" (or their shortened form) beside
// target that no running export holds: regular files, named as an export names its temporary file
// for that target, that can be locked.  Anything else is left alone.
void RemoveLeftTemporaries(const std::string& target);

}  // namespace exportapp
