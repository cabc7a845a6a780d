// Re-entrant locks (Win32 critical sections) for the engine's registries,
// pools and caches.
#pragma once

#include <mutex>

namespace platform {

// A re-entrant lock: the owning thread may enter it again and must leave it as
// often as it entered.  Not copyable.
class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void Leave() { mutex_.unlock(); }

  // BasicLockable, so std::lock_guard and std::unique_lock work on it.
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Scoped Enter/Leave.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionGuard() { cs_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& cs_;
};

// Heap critical sections for owners that keep a reference: NewCriticalSection
// gives a ready lock, FreeCriticalSection frees it and clears the reference
// (nothing for a null reference).  EnterLock / LeaveLock ignore null.
CriticalSection* NewCriticalSection();
void FreeCriticalSection(CriticalSection*& cs);
void EnterLock(CriticalSection* cs);
void LeaveLock(CriticalSection* cs);

}  // namespace platform
