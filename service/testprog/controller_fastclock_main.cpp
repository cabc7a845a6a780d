// The controller on a clock 100 times faster than real time, for tests.
#include "controller/service_controller.h"

int main(int argc, char** argv) {
  win::ScaledClock clock(100);
  return velmora::controller_main(argc, argv, clock);
}
