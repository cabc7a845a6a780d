#include "engine/library/path_routines.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "engine/library/ascii_text.h"
#include "engine/library/file_objects.h"
#include "engine/library/file_registry.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace korvax {

namespace {

constexpr std::size_t kShortStringMax = 255;
constexpr std::int32_t kErrorFileExists = 80;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Index of the last character start at which pred holds, or npos.  A
// double-byte character's lead byte is never below 0x80: in a text without
// such bytes every byte starts a character, and the search runs backwards.
template <class Pred>
std::size_t LastCharWhere(std::string_view s, Pred pred) {
  if (std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    for (std::size_t i = s.size(); i-- > 0;)
      if (pred(s[i])) return i;
    return std::string::npos;
  }
  const int codePage = platform::ProcessCodePage();
  std::size_t found = std::string::npos;
  for (std::size_t i = 0; i < s.size();) {
    if (pred(s[i])) found = i;
    bool lead = platform::IsLeadByte(codePage, static_cast<std::uint8_t>(s[i])) && i + 1 < s.size();
    i += lead ? 2 : 1;
  }
  return found;
}

// Whether the last character of s is a path separator.
bool EndsWithSeparator(std::string_view s) {
  if (s.empty()) return false;
  std::size_t last = LastCharWhere(s, [](char) { return true; });
  return last == s.size() - 1 && IsSeparator(s[last]);
}

std::string Short(std::string s) {
  if (s.size() > kShortStringMax) s.resize(kShortStringMax);
  return s;
}

// Index of the "." that starts the extension (after the last separator),
// or npos.
std::size_t ExtensionStart(std::string_view name) {
  std::size_t sep = LastCharWhere(name, IsSeparator);
  std::size_t dot = LastCharWhere(name, [](char c) { return c == '.'; });
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return std::string::npos;
  return dot;
}

// The next temporary-name counter per folder, prefix and extension.
std::mutex& TempCountersLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<std::string, std::uint32_t>& TempCounters() {
  static std::unordered_map<std::string, std::uint32_t> counters;
  return counters;
}

// Takes the name: true when this call created it.  sibling, for temporary
// files, is a name of the same folder taken too when it is free.
bool ReserveName(const std::string& candidate, bool inMemory, bool temporaryFile, bool& hardFailure,
                 const std::string& sibling = {}) {
  hardFailure = false;
  TFileList* list = FileList();
  if (inMemory) {
    if (!list) {
      hardFailure = true;
      return false;
    }
    platform::CriticalSectionGuard guard(list->ListLock);
    if (list->FileExists(candidate, true)) return false;
    TAbstractFile* object = nullptr;
    std::int32_t id = list->CreateFile(candidate, true, false, object);
    if (id <= 0) return false;
    list->CloseFile(object, true, id);  // stays registered, empty, with no handle
    return true;
  }
  // The exclusive create below looks at the disk (and at the platform's
  // temporary files) itself; a temporary one needs no look before it.
  if (temporaryFile ? list && list->IsRegistered(candidate, false) : FileExistsInList(candidate, false))
    return false;
  if (temporaryFile && !sibling.empty()) {
    bool siblingTaken = false;
    if (platform::ReserveTemporaryFile(candidate, sibling, siblingTaken)) return true;
  } else {
    platform::FileHandle handle = platform::CreateNewFile(candidate, false, temporaryFile);
    if (handle > 0) {
      platform::CloseFile(handle);
      return true;
    }
  }
  if (platform::GetLastOSError() != kErrorFileExists) hardFailure = true;
  return false;
}

}  // namespace

std::string BackslashText() { return "\\"; }
std::string ColonText() { return ":"; }
std::string PeriodText() { return "."; }

std::string TrimPath(std::string_view path) {
  return Short(std::string(TrimBlanksAndControls(path)));
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string s = TrimPath(path);
  if (!s.empty() && !EndsWithSeparator(s)) s += '\\';
  return Short(std::move(s));
}

std::string RemoveTrailingBackslash(std::string_view path) {
  std::string s = TrimPath(path);
  if (EndsWithSeparator(s)) s.pop_back();
  return s;
}

std::string TrimBackslashes(std::string_view path) {
  std::string s = RemoveTrailingBackslash(path);
  if (!s.empty() && IsSeparator(s.front())) s.erase(0, 1);
  return s;
}

bool IsPathQualified(std::string_view name) {
  if (name.empty()) return true;
  return LastCharWhere(name, [](char c) { return c == ':' || IsSeparator(c); }) != std::string::npos;
}

std::string RemoveFileExtIf(std::string_view name, std::string_view extension) {
  std::size_t dot = ExtensionStart(name);
  if (dot == std::string::npos) return std::string(name);
  if (!extension.empty() && !SameTextAscii(name.substr(dot), extension)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string ExtractTableName(std::string_view path, std::string_view extension) {
  std::size_t at = LastCharWhere(path, [](char c) { return c == ':' || IsSeparator(c); });
  std::string_view file = at == std::string::npos ? path : path.substr(at + 1);
  return RemoveFileExtIf(file, extension);
}

std::string ExtractFilePath(std::string_view path) {
  std::size_t at = LastCharWhere(path, [](char c) { return c == ':' || IsSeparator(c); });
  return at == std::string::npos ? std::string() : std::string(path.substr(0, at + 1));
}

std::string ForceFileExt(std::string_view name, std::string_view expected,
                         std::string_view newExtension) {
  std::string s = TrimPath(name);
  std::size_t dot = ExtensionStart(s);
  if (dot != std::string::npos && SameTextAscii(std::string_view(s).substr(dot), expected)) {
    s.erase(dot);
  }
  return Short(s + std::string(newExtension));
}

std::string WithFileExt(std::string_view stem, std::string_view extension) {
  std::string s;
  s.reserve(stem.size() + extension.size());
  s.append(stem).append(extension);
  return Short(std::move(s));
}

std::string MakeTempFileName(std::string_view directory, std::string_view extension, bool inMemory,
                             TempNameUse use) {
  return MakeTempFileName(directory, extension, inMemory, platform::GetCurrentThreadId(), use);
}

std::string MakeTempFileName(std::string_view directory, std::string_view extension, bool inMemory,
                             std::int64_t threadId, TempNameUse use) {
  const bool temporaryFile = use != TempNameUse::kAnyFiles;
  const bool withIndex = use == TempNameUse::kTemporaryTable && SameTextAscii(extension, ".DAT");
  std::string prefix = std::to_string(threadId < 0 ? -threadId : threadId).substr(0, 5);
  const std::string folder = AddTrailingBackslash(directory);
  // Each search starts after the counter the last one took in this folder,
  // so the files another process left behind under this prefix are passed
  // over once per round of the counter, not by every search.
  const std::string key = std::string(inMemory ? "M" : "D") + UpperAsciiText(folder) + "|" + prefix + "|" +
                          UpperAsciiText(extension);
  std::uint32_t start = 0;
  {
    std::lock_guard guard(TempCountersLock());
    auto found = TempCounters().find(key);
    if (found != TempCounters().end()) start = found->second;
  }
  for (std::uint32_t step = 0; step <= 0xFFFF; ++step) {
    const std::uint32_t n = (start + step) & 0xFFFF;
    std::string candidate = folder + prefix + std::to_string(n) + std::string(extension);
    if (candidate.size() > kShortStringMax) return std::string();
    bool hardFailure = false;
    const bool taken =
        ReserveName(candidate, inMemory, temporaryFile, hardFailure,
                    withIndex ? folder + prefix + std::to_string(n) + ".IDX" : std::string());
    // The folder cannot take the file (missing, not writable): the name is as
    // good as any; the caller's create reports the system's error.
    if (taken || hardFailure) {
      if (taken) {
        std::lock_guard guard(TempCountersLock());
        TempCounters()[key] = (n + 1) & 0xFFFF;
      }
      return candidate;
    }
  }
  return std::string();
}

std::string GetTempDirectory() { return Short(platform::GetTempPath()); }

std::string GetComputerNameText() {
  std::string name = platform::GetComputerName();
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace korvax
