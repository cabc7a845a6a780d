// VelmoraService: installs, removes, starts and stops the Velmora service.
#include "controller/service_controller.h"

int main(int argc, char** argv) { return velmora::controller_main(argc, argv, win::real_clock()); }
