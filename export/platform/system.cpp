/*
 * Answers process, thread and timing questions with POSIX calls. Apart from the thread id, which
 * each thread caches and a fork handler clears in the child, nothing is kept between calls.
 */
#include "platform/system.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/path.h"

namespace platform {

void Sleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  // 2500 ms becomes 2 s and 500000000 ns; a signal restarts the sleep with only the remainder.
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

std::uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, which is what makes the count wrap.
  return static_cast<std::uint32_t>(ms);
}

namespace {

// The calling thread's id, asked of the system once per thread.  A child of
// fork is a new thread under the same variable: it asks again.
thread_local std::uint32_t t_threadId = 0;

void ForgetThreadId() { t_threadId = 0; }

const bool g_forkForgets = pthread_atfork(nullptr, nullptr, &ForgetThreadId) == 0;

}  // namespace

std::uint32_t GetCurrentThreadId() {
  // While the fork handler is not registered the cache cannot be relied on, so the system is asked
  // each time.
  if (t_threadId == 0 || !g_forkForgets) t_threadId = static_cast<std::uint32_t>(gettid());
  return t_threadId;
}

std::uint32_t GetCurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::string GetTempPath() {
  std::string dir;
  if (const char* env = std::getenv("TMPDIR"); env && *env) {
    struct stat st {};
    // A TMPDIR that is missing or no folder falls through to P_tmpdir.
    if (stat(env, &st) == 0 && S_ISDIR(st.st_mode)) dir = env;
  }
  if (dir.empty()) dir = P_tmpdir;
  if (dir.back() != '/') dir += '/';
  return OsPathToEngineName(dir);
}

void FaultInPages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (data == nullptr || page == 0) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down, leaving partly covered pages alone: with 4096-byte
  // pages, 10000 bytes at 5000 give 8192 to 12288, one page.
  const std::uintptr_t first = (at + page - 1) / page * page;
  const std::uintptr_t end = (at + bytes) / page * page;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace platform
