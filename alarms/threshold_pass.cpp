#include "device/kp36hw7260.h"

void KP36HW7260::RunCheckThreshold() {}
