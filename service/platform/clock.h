// Time as the service programs wait on it.  Every fixed wait and polling pause
// goes through a Clock, so tests can run the same steps without the real waits.
#pragma once

#include <condition_variable>
#include <mutex>

namespace win {

// A flag another thread raises to cut a wait short.
class StopSignal {
 public:
  void raise();
  bool raised();
  // Waits up to `real_ms` real milliseconds; true when the signal was raised.
  bool wait_ms(unsigned real_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Sleep(ms).
  virtual void sleep_ms(unsigned ms) = 0;
  // Sleeps up to `ms` unless `stop` is raised first; true when it was raised.
  virtual bool wait_ms(unsigned ms, StopSignal& stop) = 0;
};

// The real time.  May be shared between threads.
class RealClock : public Clock {
 public:
  void sleep_ms(unsigned ms) override;
  bool wait_ms(unsigned ms, StopSignal& stop) override;
};

// Real time divided by a factor: the same waits in the same order, only
// shorter.  Used to run the programs in tests.
class ScaledClock : public Clock {
 public:
  explicit ScaledClock(unsigned divisor) : divisor_(divisor == 0 ? 1 : divisor) {}
  void sleep_ms(unsigned ms) override;
  bool wait_ms(unsigned ms, StopSignal& stop) override;

 private:
  unsigned divisor_;
};

// The process-wide real clock.
Clock& real_clock();

}  // namespace win
