// Table engine state, engine start and stop, and the language list.
#include "engine/table/operations/engine_start.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "engine/table/cursor/data_cursor_services.h"
#include "engine/table/session/data_session.h"
#include "engine/errors/engine_error.h"

#include "engine/library/ascii_text.h"
#include "engine/library/library_startup.h"

namespace korvax {
namespace {

// IdOf packs the two numbers into one 16-bit identifier. Since sub is multiplied by 1024, primary
// has to stay below 1024 and sub below 64, or two entries could share an identifier or the value
// would not fit.
struct LanguageEntry {
  const char* name;
  std::uint16_t primary;
  std::uint16_t sub;
};

// The engine's languages in their fixed order (the SQL engine checks and
// translates LANGUAGE clauses against it).  "Ukranian" is spelled as the
// engine has always spelled it.
constexpr std::array<LanguageEntry, 99> kLanguages = {{
    {"ANSI Standard", 0, 0},
    {"Afrikaans", 54, 1},
    {"Albanian", 28, 1},
    {"Arabic (Saudi Arabia)", 1, 1},
    {"Arabic (Iraq)", 1, 2},
    {"Arabic (Egypt)", 1, 3},
    {"Arabic (Libya)", 1, 4},
    {"Arabic (Algeria)", 1, 5},
    {"Arabic (Morocco)", 1, 6},
    {"Arabic (Tunisia)", 1, 7},
    {"Arabic (Oman)", 1, 8},
    {"Arabic (Yemen)", 1, 9},
    {"Arabic (Syria)", 1, 10},
    {"Arabic (Jordan)", 1, 11},
    {"Arabic (Lebanon)", 1, 12},
    {"Arabic (Kuwait)", 1, 13},
    {"Arabic (U.A.E)", 1, 14},
    {"Arabic (Bahrain)", 1, 15},
    {"Arabic (Qatar)", 1, 16},
    {"Basque", 45, 1},
    {"Belarusian", 35, 1},
    {"Bulgarian", 2, 1},
    {"Catalan", 3, 1},
    {"Croatian", 26, 1},
    {"Czech", 5, 1},
    {"Danish", 6, 1},
    {"Dutch (Standard)", 19, 1},
    {"Dutch (Belgian)", 19, 2},
    {"English (USA)", 9, 1},
    {"English (UK)", 9, 2},
    {"English (Australian)", 9, 3},
    {"English (Canadian)", 9, 4},
    {"English (New Zealand)", 9, 5},
    {"English (Irish)", 9, 6},
    {"English (South Africa)", 9, 7},
    {"English (Jamaica)", 9, 8},
    {"English (Caribbean)", 9, 9},
    {"English (Belize)", 9, 10},
    {"English (Trinidad)", 9, 11},
    {"Estonian", 37, 1},
    {"Faeroese", 56, 1},
    {"Farsi", 41, 1},
    {"Finnish", 11, 1},
    {"French (Standard)", 12, 1},
    {"French (Belgian)", 12, 2},
    {"French (Canadian)", 12, 3},
    {"French (Swiss)", 12, 4},
    {"French (Luxembourg)", 12, 5},
    {"German (Standard)", 7, 1},
    {"German (Swiss)", 7, 2},
    {"German (Austrian)", 7, 3},
    {"German (Luxembourg)", 7, 4},
    {"German (Liechtenstein)", 7, 5},
    {"Greek", 8, 1},
    {"Hebrew", 13, 1},
    {"Hungarian", 14, 1},
    {"Icelandic", 15, 1},
    {"Indonesian", 33, 1},
    {"Italian (Standard)", 16, 1},
    {"Italian (Swiss)", 16, 2},
    {"Latvian", 38, 1},
    {"Lithuanian", 39, 1},
    {"Norwegian (Bokmal)", 20, 1},
    {"Norwegian (Nynorsk)", 20, 2},
    {"Polish", 21, 1},
    {"Portuguese (Standard)", 22, 2},
    {"Portuguese (Brazilian)", 22, 1},
    {"Romanian", 24, 1},
    {"Russian", 25, 1},
    {"Serbian (Latin)", 26, 2},
    {"Serbian (Cyrillic)", 26, 3},
    {"Slovak", 27, 1},
    {"Slovenian", 36, 1},
    {"Spanish (Castilian)", 10, 1},
    {"Spanish (Mexican)", 10, 2},
    {"Spanish (Modern)", 10, 3},
    {"Spanish (Guatemala)", 10, 4},
    {"Spanish (Costa Rica)", 10, 5},
    {"Spanish (Panama)", 10, 6},
    {"Spanish (Dominican Republic)", 10, 7},
    {"Spanish (Venezuela)", 10, 8},
    {"Spanish (Colombia)", 10, 9},
    {"Spanish (Peru)", 10, 10},
    {"Spanish (Argentina)", 10, 11},
    {"Spanish (Ecuador)", 10, 12},
    {"Spanish (Chile)", 10, 13},
    {"Spanish (Uruguay)", 10, 14},
    {"Spanish (Paraguay)", 10, 15},
    {"Spanish (Bolivia)", 10, 16},
    {"Spanish (El Salvador)", 10, 17},
    {"Spanish (Honduras)", 10, 18},
    {"Spanish (Nicaragua)", 10, 19},
    {"Spanish (Puerto Rico)", 10, 20},
    {"Swedish (Standard)", 29, 1},
    {"Swedish (Finland)", 29, 2},
    {"Thai", 30, 1},
    {"Turkish", 31, 1},
    {"Ukranian", 34, 1},
    {"Vietnamese", 42, 1},
}};

// Positions in kLanguages counted from 0, not language identifiers: "German (Standard)" stands at
// 48 and "German (Liechtenstein)" at 52. An entry added or removed before them shifts the range,
// and both constants have to move with it.
constexpr int kFirstGermanLanguage = 48;
constexpr int kLastGermanLanguage = 52;
constexpr const char* kDefaultOrder = "Default Order";
constexpr const char* kGermanPhoneBookOrder = "German Phone Book Order";

// Makes StartEngine and StopEngine repeatable: each returns at once when the flag already shows
// the state it would bring about.
bool engineStarted = false;
// Owns nothing: it points to the default session after StartEngine, or to whatever
// SetEngineSession was last given, null included.
TDataSession* engineSession = nullptr;
// The session StartEngine made; freed by StopEngine whichever session is
// current then (the current one may belong to another session component).
std::unique_ptr<TDataSession> defaultSession;

// Puts the sub-language above the low ten bits: "German (Standard)" gives 7 + 1 * 1024 = 1031,
// "German (Swiss)" 7 + 2 * 1024 = 2055, and "ANSI Standard" 0.
std::uint16_t IdOf(const LanguageEntry& e) {
  return static_cast<std::uint16_t>(e.primary + e.sub * 1024);
}

void StartEngineLibrary() {
  InitializeEngineLibrary();
}

void StopEngineLibrary() {
  FinalizeEngineLibrary();
}

}  // namespace

// Resets the flag and the pointer without freeing a session or stopping the library, so it must
// not run while the engine is started.
void InitializeTableEngine() {
  engineStarted = false;
  engineSession = nullptr;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
}

void FinalizeTableEngine() { StopEngine(); }

void StartEngine() {
  if (engineStarted) return;
  // Set before the steps below, so that a call of StartEngine from within one of them returns at
  // once and does not create a second default session.
  engineStarted = true;
  StartEngineLibrary();
  InstallCursorServices();
  defaultSession = std::make_unique<TDataSession>(false);
  engineSession = defaultSession.get();
}

void StopEngine() {
  if (!engineStarted) return;
  // The reverse of StartEngine: the session is destroyed while the engine library is still
  // running, and the flag falls last. A current session that came from elsewhere is not freed
  // here, only forgotten.
  defaultSession.reset();
  engineSession = nullptr;
  StopEngineLibrary();
  engineStarted = false;
}

bool IsEngineStarted() noexcept { return engineStarted; }

// The result can still be null on a started engine, after SetEngineSession was given null.
TDataSession* GetEngineSession() {
  if (!engineStarted) RaiseEngineError(KORVAX_NOTINITIALIZED);
  return engineSession;
}

void SetEngineSession(TDataSession* session) noexcept { engineSession = session; }

// Overwrites the reference without looking at it, so a session it still held has to be freed
// first. The new session does not become the current one.
void CreateDataSession(TDataSession*& session, bool serverMode) {
  session = new TDataSession(serverMode);
}

// Leaves engineSession alone: a caller that frees the current session has to make another one, or
// none, current. A null reference is accepted.
void FreeDataSession(TDataSession*& session) noexcept {
  delete session;
  session = nullptr;
}

int LanguageCount() noexcept { return static_cast<int>(kLanguages.size()); }

std::string LanguageNameAt(int position) {
  if (position < 0 || position >= LanguageCount()) return {};
  return kLanguages[static_cast<std::size_t>(position)].name;
}

// The 0 for a position outside the list is also the identifier of "ANSI Standard" at position 0,
// so the result alone cannot tell the two apart.
std::uint16_t LanguageIdAt(int position) noexcept {
  if (position < 0 || position >= LanguageCount()) return 0;
  return IdOf(kLanguages[static_cast<std::size_t>(position)]);
}

bool LanguageNameExists(const std::string& name) {
  for (const LanguageEntry& e : kLanguages) {
    if (SameTextAscii(name, e.name)) return true;
  }
  return false;
}

// Here, too, 0 stands both for "ANSI Standard" and for an unknown name; LanguageNameExists tells
// them apart.
std::uint16_t LanguageNameToId(const std::string& name) {
  for (const LanguageEntry& e : kLanguages) {
    if (SameTextAscii(name, e.name)) return IdOf(e);
  }
  return 0;
}

int IndexOfLanguageId(std::uint16_t languageId) noexcept {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (IdOf(kLanguages[i]) == languageId) return static_cast<int>(i);
  }
  return -1;
}

// Takes any position: -1 from IndexOfLanguageId lies outside the German range and so yields the
// default order alone.
void GetSortOrderNames(int position, std::vector<std::string>& names) {
  names.clear();
  names.emplace_back(kDefaultOrder);
  if (position >= kFirstGermanLanguage && position <= kLastGermanLanguage) {
    names.emplace_back(kGermanPhoneBookOrder);
  }
}

// Goes from the identifier to the position and from there to the names: 1031 is found at 48 and
// offers both orders, while an unknown identifier becomes -1 and offers one.
bool SortOrderNameExists(std::uint16_t languageId, const std::string& name) {
  std::vector<std::string> names;
  GetSortOrderNames(IndexOfLanguageId(languageId), names);
  for (const std::string& n : names) {
    if (SameTextAscii(name, n.c_str())) return true;
  }
  return false;
}

// Default order and unknown names both give 0, so a name has to be checked with
// SortOrderNameExists where the difference matters.
std::uint16_t SortOrderNameToId(std::uint16_t languageId, const std::string& name) {
  const int position = IndexOfLanguageId(languageId);
  if (position >= kFirstGermanLanguage && position <= kLastGermanLanguage &&
      SameTextAscii(name, kGermanPhoneBookOrder)) {
    return 1;
  }
  return 0;
}

}  // namespace korvax
