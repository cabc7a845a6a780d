// The service process on a clock 100 times faster than real time, for tests.
#include "process/service_process.h"

int main() {
  win::ScaledClock clock(100);
  return velmora::service_host_main(clock);
}
