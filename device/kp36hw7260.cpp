#include "device/kp36hw7260.h"

#include <cstdint>
#include <stdexcept>

#include "device/clock.h"
#include "unit/read_windows.h"

KP36HW7260::KP36HW7260() {
  device_type_ = "kp36hw7260";
  baud_ = 9600;
  transport_option_ = true;
}

KP36HW7260::~KP36HW7260() = default;

bool KP36HW7260::InitSetting(const Json::Value& settings) {
  StoreDataId();
  return UniDataDevice::InitSetting(settings);
}

Json::Value KP36HW7260::Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
  if (!data_valid_) throw std::out_of_range("数据未就绪");
  const std::int64_t age = (kp36::LocalTimeNow() - last_update_).total_seconds();
  // A clock set back before the last round (negative age) is not "stale".
  if (age >= kp36::kStaleAfterSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}
