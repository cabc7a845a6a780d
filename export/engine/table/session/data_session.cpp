// TDataSession: settings, private directory, table passwords, directories and
// owner call-backs.  The remote half of the session is remote_client.cpp.
#include "engine/table/session/data_session.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/library/ascii_text.h"
#include "engine/table/session/data_directory.h"
#include "engine/table/session/spare_table_files.h"
#include "engine/table/session/remote_protocol.h"
#include "platform/codepage.h"
#include "platform/path.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace korvax {
namespace {

std::string TrimBlanks(const std::string& s) { return std::string(TrimBlanksAndControls(s)); }

std::string ShortString(const std::string& s) { return s.substr(0, kShortStringCapacity); }

// A remote request whose body is one password.
void SendPasswordRequest(TDataSession& session, std::uint16_t code, const std::string& password) {
  session.EnsureConnected();
  session.SetRequestCode(code);
  session.BeginRequest();
  session.WriteRequestData(password.data(), static_cast<std::int32_t>(password.size()));
  session.PackRequest();
  session.SendAndReceive();
  session.CheckReply();
}

// Paths here accept "/" as well as "\"; either counts as a trailing separator.
std::string WithTrailingBackslash(std::string s) {
  if (s.empty() || (s.back() != '\\' && s.back() != '/')) s += '\\';
  return s;
}

std::string CurrentDirectoryName() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return platform::OsPathToEngineName(cwd.string());
}

bool IsAsciiText(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the code page reads the bytes below 0x80 as those characters, so
// that an ASCII name is its own UTF-8 spelling (the answer of the last code
// page asked about is kept).
bool AsciiReadsAsItself(int codePage) {
  thread_local int known = 0;
  thread_local bool itself = false;
  if (codePage != known || known == 0) {
    std::string ascii(0x80, '\0');
    for (int c = 0; c < 0x80; ++c) ascii[static_cast<std::size_t>(c)] = static_cast<char>(c);
    try {
      itself = platform::AnsiToUtf8(ascii) == ascii;
    } catch (...) {
      itself = false;
    }
    known = codePage;
  }
  return itself;
}

bool PathsEqualIgnoringCase(const std::string& a, const std::string& b) {
  // The same bytes are the same name, whatever the code page.
  if (a == b) return true;
  // Names in ASCII (most folders) are compared as they are, without being
  // converted first, where the code page reads them as themselves.
  if (IsAsciiText(a) && IsAsciiText(b) && AsciiReadsAsItself(platform::ProcessCodePage()))
    return platform::FileNamesEqualIgnoringCase(TrimBlanksAndControls(a), TrimBlanksAndControls(b));
  return platform::FileNamesEqualIgnoringCase(platform::AnsiToUtf8(TrimBlanks(a)),
                                              platform::AnsiToUtf8(TrimBlanks(b)));
}

bool IsMemoryDatabase(const std::string& name) {
  if (TrimBlanksAndControls(name).empty()) return false;
  return PathsEqualIgnoringCase(name, "Memory");
}

}  // namespace

TDataSession::TDataSession(bool serverMode)
    : serverMode_(serverMode),
      startupDirectory_(ShortString(WithTrailingBackslash(TrimBlanks(CurrentDirectoryName())))),
      privateDirectory_(ShortString(platform::GetTempPath())) {}

TDataSession::~TDataSession() {
  if (remote_ || socket_) {
    Disconnect();
  } else {
    passwords_.clear();
  }
  CloseAllDirectories();
  spareTableFiles_.clear();
}

// ---- Spare result files --------------------------------------------------

bool TDataSession::KeepSpareTableFiles(const std::string& folder, const std::string& tableName,
                                       TFileHandler& data, TFileHandler& index) noexcept {
  try {
    auto spare = std::make_unique<TSpareTableFiles>();
    spare->Folder = folder;
    spare->TableName = tableName;
    spare->Data.FileName = data.FileName;
    spare->Data.InMemory = data.InMemory;
    spare->Index.FileName = index.FileName;
    spare->Index.InMemory = index.InMemory;
    spareTableFiles_.reserve(kMaxSpareTableFiles + 1);
    spare->Data.TakeHandle(data);
    spare->Index.TakeHandle(index);
    spareTableFiles_.push_back(std::move(spare));
  } catch (...) {
    return false;
  }
  if (spareTableFiles_.size() > kMaxSpareTableFiles) spareTableFiles_.erase(spareTableFiles_.begin());
  return true;
}

std::string TDataSession::SpareTableName(const std::string& folder) const {
  for (auto it = spareTableFiles_.rbegin(); it != spareTableFiles_.rend(); ++it)
    if ((*it)->Folder == folder) return (*it)->TableName;
  return {};
}

std::unique_ptr<TSpareTableFiles> TDataSession::TakeSpareTableFiles(const std::string& folder,
                                                                    std::string_view tableName) {
  for (auto it = spareTableFiles_.begin(); it != spareTableFiles_.end(); ++it) {
    if ((*it)->Folder != folder || (*it)->TableName != tableName) continue;
    std::unique_ptr<TSpareTableFiles> spare = std::move(*it);
    spareTableFiles_.erase(it);
    return spare;
  }
  return nullptr;
}

// ---- Settings ------------------------------------------------------------

void TDataSession::SendParamsIfLoggedIn() {
  if (remote_ && loggedIn_) SendSessionParams();
}

void TDataSession::SetProgressSteps(std::uint16_t steps) {
  if (steps == progressSteps_) return;
  progressSteps_ = steps;
  SendParamsIfLoggedIn();
}

void TDataSession::SetForceBufferFlush(bool on) {
  if (on == forceBufferFlush_) return;
  forceBufferFlush_ = on;
  SendParamsIfLoggedIn();
}

void TDataSession::SetStrictChangeDetection(bool on) {
  if (on == strictChangeDetection_) return;
  strictChangeDetection_ = on;
  SendParamsIfLoggedIn();
}

void TDataSession::SetLockRetryCount(std::uint8_t count) {
  if (count == lockRetryCount_) return;
  lockRetryCount_ = count;
  SendParamsIfLoggedIn();
}

void TDataSession::SetLockWaitTime(std::uint16_t ms) {
  if (ms == lockWaitTime_) return;
  lockWaitTime_ = ms;
  SendParamsIfLoggedIn();
}

void TDataSession::SetLockProtocol(std::uint8_t protocol) {
  if (protocol == lockProtocol_) return;
  if (remote_ && serverVersion_ < kLockProtocolServerVersion) return;
  lockProtocol_ = protocol;
  SendParamsIfLoggedIn();
}

std::uint16_t TDataSession::GetProgressPercent() const noexcept {
  if (progressSteps_ == 0) return 100;
  return static_cast<std::uint16_t>(100 / progressSteps_);
}

void TDataSession::SetPrivateDir(const std::string& directory) {
  if (directory.empty()) {
    privateDirectory_.clear();
    return;
  }
  std::string value = ShortString(WithTrailingBackslash(TrimBlanks(directory)));
  if (value != privateDirectory_) privateDirectory_ = std::move(value);
}

const std::string& TDataSession::GetPrivateDir() const noexcept {
  return privateDirectory_.empty() ? startupDirectory_ : privateDirectory_;
}

// ---- Table passwords -------------------------------------------------------

void TDataSession::AddPassword(const std::string& password) {
  if (remote_) {
    SendPasswordRequest(*this, REQUEST_ADDPASSWORD, password);
    return;
  }
  if (password.empty() || PasswordExists(password)) return;
  passwords_.push_back(ShortString(password));
}

void TDataSession::RemovePassword(const std::string& password) {
  if (remote_) {
    SendPasswordRequest(*this, REQUEST_DELPASSWORD, password);
    return;
  }
  auto it = std::find(passwords_.begin(), passwords_.end(), password);
  if (it != passwords_.end()) passwords_.erase(it);
}

void TDataSession::RemoveAllPasswords() {
  if (remote_) {
    EnsureConnected();
    SetRequestCode(REQUEST_DELALLPASSWORDS);
    BeginRequest();
    PackRequest();
    SendAndReceive();
    CheckReply();
    return;
  }
  while (!passwords_.empty()) passwords_.pop_back();
}

bool TDataSession::PasswordExists(const std::string& password) const {
  return std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end();
}

// ---- Directories -----------------------------------------------------------
//
// Local directories are shared by path (trimmed, case ignored): two database
// names for one folder give one directory, which keeps the first name.  Remote
// directories are shared by database name.  "Memory" with an empty path is
// the database of in-memory tables, whose table names carry no folder.

TDataDirectory* TDataSession::OpenDataDirectory(const std::string& databaseName,
                                                const std::string& path, bool noRequest) {
  if (!remote_) {
    // A folder named as it is kept (trimmed, with its separator, not cut),
    // as every statement names its own folder, is found by its bytes
    // without a copy of its name.
    if (!path.empty() && (path.back() == '\\' || path.back() == '/') && path.size() <= kShortStringCapacity &&
        TrimBlanksAndControls(path).size() == path.size()) {
      for (auto& d : directories_) {
        if (d->Path() == path) {
          d->AddReference();
          return d.get();
        }
      }
    }
    // A path given is the folder, of the memory database as of any other;
    // without one the memory database has none and any other the startup
    // folder.
    std::string dirPath = !path.empty()                      ? WithTrailingBackslash(TrimBlanks(path))
                          : IsMemoryDatabase(databaseName) ? std::string()
                                                           : startupDirectory_;
    dirPath = ShortString(dirPath);
    // The folder as spelled before (the private folder of every statement's
    // result) is found by its bytes, without a case-blind comparison of each
    // other folder's converted name; no two folders of the list are equal
    // ignoring case, so the one found is the one the comparison would find.
    for (auto& d : directories_) {
      if (d->Path() == dirPath) {
        d->AddReference();
        return d.get();
      }
    }
    for (auto& d : directories_) {
      if (PathsEqualIgnoringCase(d->Path(), dirPath)) {
        d->AddReference();
        return d.get();
      }
    }
    auto dir = std::make_unique<TDataDirectory>(this);
    dir->SetDatabaseName(ShortString(databaseName));
    dir->SetPath(dirPath);
    dir->AddReference();
    // A folder opened again and again (the private folder of statement
    // results) is looked through once: a listing per statement would cost
    // more than the statement.
    if (!IsMemoryDatabase(databaseName) &&
        std::none_of(clearedFolders_.begin(), clearedFolders_.end(),
                     [&](const std::string& f) { return PathsEqualIgnoringCase(f, dirPath); })) {
      dir->RemoveAbandonedRestructureCopies();
      clearedFolders_.push_back(dirPath);
    }
    directories_.push_back(std::move(dir));
    return directories_.back().get();
  }

  if (!noRequest) EnsureConnected();
  for (auto& d : directories_) {
    if (PathsEqualIgnoringCase(d->DatabaseName(), databaseName)) {
      d->AddReference();
      return d.get();
    }
  }
  auto dir = std::make_unique<TDataDirectory>(this);
  dir->SetDatabaseName(ShortString(databaseName));
  if (!noRequest) {
    SetRequestCode(REQUEST_OPENDATADIR);
    BeginRequest();
    WriteRequestData(databaseName.data(), static_cast<std::int32_t>(databaseName.size()));
    PackRequest();
    SendAndReceive();
    CheckReply();
    std::uint32_t handle = 0;
    ReadReplyExact(&handle, sizeof handle);
    dir->SetRemoteHandle(handle);
  }
  dir->AddReference();
  directories_.push_back(std::move(dir));
  return directories_.back().get();
}

void TDataSession::CloseDataDirectory(TDataDirectory* directory, bool noRequest) {
  if (directory == nullptr) return;
  auto it = std::find_if(directories_.begin(), directories_.end(),
                         [directory](const auto& d) { return d.get() == directory; });
  if (it == directories_.end()) return;
  if (directory->RefCount() == 0) return;
  directory->ReleaseReference();
  if (directory->RefCount() > 0) return;
  if (remote_ && !noRequest) {
    try {
      EnsureConnected();
      SetRequestCode(REQUEST_CLOSEDATADIR);
      BeginRequest();
      std::uint32_t handle = directory->RemoteHandle();
      WriteRequestData(&handle, sizeof handle);
      PackRequest();
      SendAndReceive();
      CheckReply();
    } catch (...) {
      // The directory goes all the same; the server drops it with the session.
    }
  }
  directories_.erase(it);
}

void TDataSession::CloseAllDirectories() {
  CloseKeptResultTables();
  while (!directories_.empty()) directories_.pop_back();
}

// ---- Owner call-backs ------------------------------------------------------

void TDataSession::SetGetCurrentDirectoryCallback(GetCurrentDirectoryCallback fn, void* userData) {
  currentDirectoryCallback_ = fn;
  currentDirectoryUserData_ = userData;
}
void TDataSession::SetResolveDatabaseCallback(ResolveDatabaseCallback fn, void* userData) {
  resolveDatabaseCallback_ = fn;
  resolveDatabaseUserData_ = userData;
}
void TDataSession::SetGetDatabaseOptionCallback(GetDatabaseOptionCallback fn, void* userData) {
  databaseOptionCallback_ = fn;
  databaseOptionUserData_ = userData;
}
void TDataSession::SetTableCallback(TableCallback fn, void* userData) {
  tableCallback_ = fn;
  tableUserData_ = userData;
}

void TDataSession::DoGetCurrentDirectory(std::string& directory) {
  if (currentDirectoryCallback_ == nullptr) return;
  currentDirectoryCallback_(currentDirectoryUserData_, directory, kShortStringCapacity);
  if (directory.size() > kShortStringCapacity) directory.resize(kShortStringCapacity);
}

void TDataSession::DoResolveDatabase(const std::string& databaseName, std::string& directory) {
  if (resolveDatabaseCallback_ == nullptr) return;
  resolveDatabaseCallback_(resolveDatabaseUserData_, databaseName, directory, kShortStringCapacity);
  if (directory.size() > kShortStringCapacity) directory.resize(kShortStringCapacity);
}

void TDataSession::DoGetDatabaseOption(const std::string& databaseName, std::uint8_t& option) {
  if (databaseOptionCallback_ != nullptr) {
    databaseOptionCallback_(databaseOptionUserData_, databaseName, option);
  }
}

void TDataSession::DoTableCallback(TDataDirectory* directory, int operation) {
  if (tableCallback_ != nullptr) tableCallback_(tableUserData_, directory, operation);
}

// ---- Remote settings -------------------------------------------------------

void TDataSession::SetRemote(bool on) {
  if (!connected_) remote_ = on;
}

void TDataSession::SetUncompressedLink(bool on) {
  if (!connected_) uncompressedLink_ = on;
}

void TDataSession::SetRemoteHost(const std::string& host) { remoteHost_ = ShortString(host); }
void TDataSession::SetRemoteAddress(const std::string& address) {
  remoteAddress_ = ShortString(address);
}
void TDataSession::SetRemoteService(const std::string& service) {
  remoteService_ = ShortString(service);
}
void TDataSession::SetRemoteUser(const std::string& user) { remoteUser_ = ShortString(user); }
void TDataSession::SetRemotePassword(const std::string& password) {
  remotePassword_ = ShortString(password);
}

void TDataSession::SetReplyTimeout(std::int32_t seconds) noexcept {
  if (seconds < 0) seconds = 0;
  replyTimeoutMs_ = seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
}

void TDataSession::SetReplyTimeoutMilliseconds(std::int32_t ms) noexcept {
  replyTimeoutMs_ = ms < 0 ? 0 : ms;
}

void TDataSession::SetTickSource(TickSource source) noexcept { tickSource_ = source; }

std::uint32_t TDataSession::Ticks() const {
  return tickSource_ != nullptr ? tickSource_() : platform::GetTickCount();
}

std::int32_t TSessionReplySource::ReadReplyData(void* destination, std::int32_t capacity) {
  return session_.ReadReplyData(destination, capacity);
}

TTableFileSettings FileSettingsOf(const TDataSession* session) {
  TTableFileSettings settings;
  if (!session) return settings;
  settings.RecordCacheBytes = session->RecordCacheBytes();
  settings.RecordCacheCount = session->RecordCacheCount();
  settings.BlobCacheBytes = session->BlobCacheBytes();
  settings.BlobCacheCount = session->BlobCacheCount();
  settings.ForceBufferFlush = session->ForceBufferFlush();
  settings.StrictChangeDetection = session->StrictChangeDetection();
  return settings;
}

}  // namespace korvax
