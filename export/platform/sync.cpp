/*
 * Heap locks behind plain pointers; freeing nulls the caller's own pointer, so later enters and
 * leaves do nothing.
 */
#include "platform/sync.h"

namespace platform {

CriticalSection* NewCriticalSection() { return new CriticalSection(); }

void FreeCriticalSection(CriticalSection*& cs) {
  delete cs;
  cs = nullptr;
}

void EnterLock(CriticalSection* cs) {
  if (cs) cs->Enter();
}

void LeaveLock(CriticalSection* cs) {
  if (cs) cs->Leave();
}

}  // namespace platform
