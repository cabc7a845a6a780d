/*
 * Puts the waits on standard library sleeps and a condition variable: sleep_ms always runs its
 * full time, while wait_ms hands the wait to the StopSignal, which another thread's raise() ends
 * early.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace win {

void StopSignal::raise() {
  std::lock_guard<std::mutex> lock(mutex_);
  raised_ = true;
  cv_.notify_all();
}

bool StopSignal::raised() {
  std::lock_guard<std::mutex> lock(mutex_);
  return raised_;
}

bool StopSignal::wait_ms(unsigned real_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is tested before waiting, so a signal raised earlier returns true at once, and a
  // spurious wakeup goes on waiting.
  return cv_.wait_for(lock, std::chrono::milliseconds(real_ms), [this] { return raised_; });
}

void RealClock::sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool RealClock::wait_ms(unsigned ms, StopSignal& stop) { return stop.wait_ms(ms); }

void ScaledClock::sleep_ms(unsigned ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms / divisor_));
}

bool ScaledClock::wait_ms(unsigned ms, StopSignal& stop) { return stop.wait_ms(ms / divisor_); }

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace win
