#include "platform/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <ctype.h>
#include <ctime>
#include <mutex>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"

namespace platform {
namespace {

bool ToUtf16(std::string_view utf8, std::vector<UChar>& out) {
  if (utf8.size() > 0x3FFFFFFF) return false;
  out.assign(utf8.size() + 1, 0);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len = 0;
  u_strFromUTF8(out.data(), static_cast<std::int32_t>(out.size()), &len, utf8.data(),
                static_cast<std::int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return false;
  out.resize(static_cast<std::size_t>(len));
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Exists that keeps the status read.
bool Exists(const std::string& path, struct stat& st) { return lstat(path.c_str(), &st) == 0; }

// The names a folder held when it was last listed, kept while its status
// says it has not changed since: a create, delete or rename of an entry sets
// the folder's modification time to the current time.  A listing is kept
// only when the folder was last modified a while before it was read, so that
// a change made later within the same tick of the file system's clock still
// moves the time it shows.
struct FolderListing {
  std::string folder;
  dev_t device = 0;
  ino_t inode = 0;
  struct timespec modified {}, changed {};
  std::vector<std::string> names;
};

constexpr std::size_t kKeptListings = 4;
constexpr std::size_t kMaxListedNames = 4096;
constexpr std::time_t kQuietSeconds = 2;

std::mutex g_listingsMutex;
std::vector<FolderListing> g_listings;  // the most recently listed last

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ListingCurrent(const FolderListing& l, const std::string& folder, const struct stat& st) {
  return l.folder == folder && l.device == st.st_dev && l.inode == st.st_ino &&
         SameTime(l.modified, st.st_mtim) && SameTime(l.changed, st.st_ctim);
}

// The spelling of name among names when only a case variant of it is there,
// else "".
std::string CaseVariantAmong(const std::vector<std::string>& names, const std::string& name) {
  std::string best;
  for (const std::string& candidate : names) {
    if (!FileNamesEqualIgnoringCase(candidate, name)) continue;
    if (best.empty() || candidate < best) best = candidate;
  }
  return best;
}

// The spelling of name inside folder when only a case variant exists, else "".
// folderStatus: the folder's status when the caller has just read it.
std::string FindCaseVariant(const std::string& folder, const std::string& name,
                            const struct stat* folderStatus = nullptr) {
  const std::string where = folder.empty() ? "." : folder;
  struct stat st {};
  if (folderStatus) st = *folderStatus;
  const bool statusRead =
      (folderStatus != nullptr || stat(where.c_str(), &st) == 0) && S_ISDIR(st.st_mode);
  if (statusRead) {
    std::lock_guard guard(g_listingsMutex);
    for (const FolderListing& l : g_listings)
      if (ListingCurrent(l, folder, st)) return CaseVariantAmong(l.names, name);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(where.c_str()), closedir);
  if (!dir) return {};
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir.get())) {
    std::string_view candidate(entry->d_name);
    if (candidate == "." || candidate == "..") continue;
    names.emplace_back(candidate);
  }
  std::string best = CaseVariantAmong(names, name);
  // The status was read before the listing: a change while it was read
  // leaves a later status different from the one kept.
  struct timespec now {};
  if (statusRead && names.size() <= kMaxListedNames && clock_gettime(CLOCK_REALTIME, &now) == 0 &&
      st.st_mtim.tv_sec + kQuietSeconds < now.tv_sec) {
    FolderListing l;
    l.folder = folder;
    l.device = st.st_dev;
    l.inode = st.st_ino;
    l.modified = st.st_mtim;
    l.changed = st.st_ctim;
    l.names = std::move(names);
    std::lock_guard guard(g_listingsMutex);
    g_listings.erase(std::remove_if(g_listings.begin(), g_listings.end(),
                                    [&](const FolderListing& k) { return k.folder == folder; }),
                     g_listings.end());
    if (g_listings.size() >= kKeptListings) g_listings.erase(g_listings.begin());
    g_listings.push_back(std::move(l));
  }
  return best;
}

bool Resolve(std::string_view engineName, bool resolveLast, std::string& osPath,
             struct stat* status = nullptr, bool* missing = nullptr);

}  // namespace

bool ResolveOsPath(std::string_view engineName, std::string& osPath) {
  return Resolve(engineName, true, osPath);
}

bool ResolveOsPath(std::string_view engineName, std::string& osPath, struct stat& status,
                   bool& statusRead, bool* missing) {
  struct stat st {};
  st.st_nlink = 0;
  statusRead = false;
  if (missing) *missing = false;
  if (!Resolve(engineName, true, osPath, &st, missing)) return false;
  // A status by lstat stands for stat() only where no link is followed.
  if (st.st_nlink != 0 && !S_ISLNK(st.st_mode)) {
    status = st;
    statusRead = true;
  }
  return true;
}

bool ResolveOsPathKeepingName(std::string_view engineName, std::string& osPath) {
  return Resolve(engineName, false, osPath);
}

void LookUpFolderListing(const std::string* osPaths, ListedName* answers, std::size_t count) {
  std::fill(answers, answers + count, ListedName::kUnknown);
  if (count == 0) return;
  // The folder as Resolve keys its listing: with its trailing "/", whose
  // status is that of the folder a link names.
  const std::size_t slash = osPaths[0].find_last_of('/');
  if (osPaths[0].empty() || osPaths[0][0] != '/' || slash == std::string::npos) return;
  const std::string_view folder(osPaths[0].data(), slash + 1);
  for (std::size_t i = 0; i < count; ++i)
    if (osPaths[i].size() <= folder.size() || osPaths[i].compare(0, folder.size(), folder) != 0 ||
        osPaths[i].find('/', folder.size()) != std::string::npos)
      return;
  const std::string folderPath(folder);
  struct stat st {};
  if (stat(folderPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::lock_guard guard(g_listingsMutex);
  for (const FolderListing& l : g_listings) {
    if (!ListingCurrent(l, folderPath, st)) continue;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = osPaths[i].substr(folder.size());
      if (std::find(l.names.begin(), l.names.end(), name) != l.names.end())
        answers[i] = ListedName::kExact;
      else
        answers[i] = CaseVariantAmong(l.names, name).empty() ? ListedName::kAbsent : ListedName::kVariant;
    }
    return;
  }
}

ListedName LookUpFolderListing(const std::string& osPath) {
  ListedName answer = ListedName::kUnknown;
  LookUpFolderListing(&osPath, &answer, 1);
  return answer;
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool FileNamesEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  std::vector<UChar> wa, wb;
  if (!ToUtf16(a, wa) || !ToUtf16(b, wb)) return false;
  UErrorCode status = U_ZERO_ERROR;
  int cmp = u_strCaseCompare(wa.data(), static_cast<std::int32_t>(wa.size()), wb.data(),
                             static_cast<std::int32_t>(wb.size()), U_FOLD_CASE_DEFAULT, &status);
  return U_SUCCESS(status) && cmp == 0;
}

const std::int32_t* LowerByteTable() {
  // What std::tolower reads for a byte in the C library.
  return *__ctype_tolower_loc();
}

std::string FoldFileNameCase(std::string_view name) {
  if (IsAscii(name)) {
    std::string folded(name);
    const std::int32_t* lower = LowerByteTable();
    for (char& c : folded) c = static_cast<char>(lower[static_cast<unsigned char>(c)]);
    return folded;
  }
  std::vector<UChar> wide;
  if (!ToUtf16(name, wide)) return std::string(name);
  std::vector<UChar> folded(wide.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t len = u_strFoldCase(folded.data(), static_cast<std::int32_t>(folded.size()), wide.data(),
                                         static_cast<std::int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out(static_cast<std::size_t>(len) * 3 + 1, '\0');
  std::int32_t outLen = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &outLen, folded.data(), len, &status);
  if (U_FAILURE(status)) return std::string(name);
  out.resize(static_cast<std::size_t>(outLen));
  return out;
}

namespace {

// status, when given, receives the name's lstat() status when the name
// exists as spelled and has no trailing separator (st_nlink stays 0
// otherwise); missing, when given, is set when the name exists in no case
// variant in a folder that exists.
bool Resolve(std::string_view engineName, bool resolveLast, std::string& osPath, struct stat* status,
             bool* missing) {
  const auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (engineName.empty()) {
    SetLastOSError(kErrorPathNotFound);
    return false;
  }
  if (engineName.size() >= 2 && std::isalpha(static_cast<unsigned char>(engineName[0])) &&
      engineName[1] == ':') {
    SetLastOSError(kErrorPathNotFound);  // a drive letter names nothing here
    return false;
  }
  if (engineName.size() >= 2 && isSep(engineName[0]) && isSep(engineName[1])) {
    SetLastOSError(kErrorPathNotFound);  // UNC names are not served
    return false;
  }
  if (engineName.find('\0') != std::string_view::npos) {
    SetLastOSError(kErrorInvalidName);
    return false;
  }
  std::string utf8;
  if (!TryCodePageToUtf8(engineName, ProcessCodePage(), utf8)) {
    SetLastOSError(kErrorInvalidName);
    return false;
  }

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= utf8.size(); ++i) {
    if (i == utf8.size() || utf8[i] == '\\' || utf8[i] == '/') {
      if (i > start) parts.emplace_back(utf8.substr(start, i - start));
      start = i + 1;
    }
  }
  const bool absolute = isSep(utf8[0]);
  const bool endsWithSep = isSep(utf8.back());
  if (!parts.empty() && !endsWithSep) {
    std::string& last = parts.back();
    if (last != "." && last != "..") {
      while (!last.empty() && (last.back() == ' ' || last.back() == '.')) last.pop_back();
      if (last.empty()) {
        SetLastOSError(kErrorInvalidName);
        return false;
      }
    }
  }

  // The name as spelled: when it exists, so does every folder on it as
  // spelled, which the walk below would then keep unchanged; when only its
  // last component is missing, that one alone needs a look for a case
  // variant.  Either way one or two status reads replace one per component.
  if (!parts.empty()) {
    std::string folder = absolute ? "/" : "";
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder += parts[i] + "/";
    const std::string& last = parts.back();
    const std::string trail = endsWithSep ? "/" : "";
    std::string spelled = folder + last;
    struct stat st {};
    if (Exists(spelled, st)) {
      if (status && !endsWithSep) *status = st;  // "file/" is no file
      osPath = std::move(spelled) + trail;
      return true;
    }
    // folder ends in "/": its status is that of the folder a link names.
    struct stat folderStatus {};
    const bool folderExists = parts.size() == 1 || Exists(folder, folderStatus);
    if (folderExists && last != "." && last != "..") {
      std::string variant =
          resolveLast ? FindCaseVariant(folder, last, parts.size() == 1 ? nullptr : &folderStatus)
                      : std::string();
      if (missing && resolveLast && variant.empty()) *missing = true;
      osPath = folder + (variant.empty() ? last : variant) + trail;
      return true;
    }
  }

  std::string path = absolute ? "/" : "";
  bool componentMissing = false;  // once a component is missing, nothing below it exists
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const std::string folder = path;
    std::string component = part;
    const bool keep = !resolveLast && i + 1 == parts.size();
    if (!componentMissing && !keep && part != "." && part != "..") {
      std::string candidate = folder + part;
      if (!Exists(candidate)) {
        std::string variant = FindCaseVariant(folder, part);
        if (!variant.empty())
          component = variant;
        else
          componentMissing = true;
      }
    }
    path = folder + component + "/";
  }
  if (!endsWithSep && path.size() > 1) path.pop_back();
  if (path.empty()) path = ".";
  osPath = std::move(path);
  return true;
}

}  // namespace

std::string OsPathToEngineName(std::string_view osPath) {
  return Utf8ToCodePage(osPath, ProcessCodePage());
}

}  // namespace platform
