// Process and thread facts and waiting: Sleep, tick count, thread and process
// ids, the temporary folder.  All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Suspends the calling thread for at least ms milliseconds (0 yields).
void Sleep(std::uint32_t ms);
// Milliseconds since an arbitrary start, wrapping after 49.7 days; compare two
// ticks by unsigned subtraction.
std::uint32_t GetTickCount();
// Id of the calling thread, positive and unique while the thread runs.
std::uint32_t GetCurrentThreadId();
std::uint32_t GetCurrentProcessId();
// The temporary folder in engine form (process code-page bytes) ending in "/":
// $TMPDIR when it names a folder, else "/tmp/".
std::string GetTempPath();
// Makes the whole pages inside [data, data + bytes) present and writable in
// one call instead of one fault per page as they are first written; their
// contents stay as they are.  Nothing where the system cannot.
void FaultInPages(void* data, std::size_t bytes) noexcept;

}  // namespace platform
