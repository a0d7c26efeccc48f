#include "device/kp36hw7260.h"

int KP36HW7260::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  return 1;
}

int KP36HW7260::process_payload(SPModbus::tab_type /*words*/, unsigned int /*count*/) { return 1; }
