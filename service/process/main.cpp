// VelmoraServicew: the service process that runs the Velmora application server.
#include "process/service_process.h"

int main() { return velmora::service_host_main(win::real_clock()); }
