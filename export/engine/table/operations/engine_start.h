// The table engine's process-wide state: its start-up and shut-down with the
// program, the lazy start and the stop of the engine through the default
// engine session, further engine sessions for the session components, and
// the fixed list of language names with their sort orders.
//
// No lock guards this state: the session components start and stop sessions
// from one thread, under their own process-wide session lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax {

class TDataSession;

// ---- Module life ------------------------------------------------------------
// Once when the program loads, before any session exists: the engine is not
// started, no session is current, and the process's pseudo-random generator
// (std::rand, from which the table files draw their read-lock slots) is seeded
// from the clock.
void InitializeTableEngine();
// Once when the program ends, after every session has stopped.  Stops the
// engine when it is still started.
void FinalizeTableEngine();

// ---- Engine start and stop --------------------------------------------------
// Nothing when started.  Otherwise marks the engine started, starts the
// engine library and creates the default engine session (server mode off),
// which becomes the current one.  Called by the default session component.
void StartEngine();
// Nothing when not started.  Otherwise frees the default engine session (with
// its directories, tables and passwords), clears the current session, stops
// the engine library and marks the engine not started.
void StopEngine();
bool IsEngineStarted() noexcept;
// The current engine session; engine error 10758 when the engine is not
// started.
TDataSession* GetEngineSession();
// Makes a session (or none) current, without any check; the session stays
// owned by whoever created it.
void SetEngineSession(TDataSession* session) noexcept;
// A new session with the given server mode, owned by the caller, who frees it
// with FreeDataSession.
void CreateDataSession(TDataSession*& session, bool serverMode);
// Frees the session when there is one and clears the reference.
void FreeDataSession(TDataSession*& session) noexcept;

// ---- Languages and sort orders ------------------------------------------------
// The language list: 99 entries in a fixed order from "ANSI Standard"
// (identifier 0: no locale) on.  A language identifier is the Windows one,
// primary language + sub-language * 1024.
int LanguageCount() noexcept;
// Name and identifier of the entry at a position (0 to 98); "" and 0 outside.
std::string LanguageNameAt(int position);
std::uint16_t LanguageIdAt(int position) noexcept;
// Names compare without regard to case.
bool LanguageNameExists(const std::string& name);
// The identifier of the first entry of that name; 0 when there is none.
std::uint16_t LanguageNameToId(const std::string& name);
// The position of the first entry with the identifier; -1 when there is none.
int IndexOfLanguageId(std::uint16_t languageId) noexcept;

// Sort orders are "Default Order" (identifier 0) and, for the five German
// languages only, "German Phone Book Order" (identifier 1).
// Clears names and fills in the sort orders of the language at a position.
void GetSortOrderNames(int position, std::vector<std::string>& names);
// True when the language has a sort order of that name (case ignored); an
// identifier not in the list has only "Default Order".
bool SortOrderNameExists(std::uint16_t languageId, const std::string& name);
// The identifier of the named sort order of the language; 0 when the name is
// not one of its sort orders.
std::uint16_t SortOrderNameToId(std::uint16_t languageId, const std::string& name);

}  // namespace korvax
