#include "device/kp36hw7260.h"

int KP36HW7260::DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                                int& outUsed) {
  return SMDVDevice::DeviceIoControl(code, in, inLength, out, outLength, outUsed);
}
