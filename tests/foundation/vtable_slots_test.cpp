// The device's virtual table is shared with a host built elsewhere, so each
// operation must sit in its agreed slot. A pointer to a virtual member
// function carries the slot's byte offset in the table: in the generic
// Itanium C++ ABI as 1 + offset in the pointer word, in the 32-bit ARM
// variant as the offset itself with the virtual flag in the adjustment.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/kp36hw7260.h"

namespace {

template <typename Pmf>
long SlotOf(Pmf pmf) {
  struct Representation {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
  };
  static_assert(sizeof(Pmf) == sizeof(Representation), "Itanium member pointer layout");
  Representation rep;
  std::memcpy(&rep, &pmf, sizeof rep);
#if defined(__arm__)
  if ((rep.adj & 1) == 0) return -1;  // not virtual
  return static_cast<long>(rep.ptr / sizeof(void*));
#else
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

struct SlotCase {
  long expected;
  const char* name;
  long actual;
};

using D = KP36HW7260;

const SlotCase kSlots[] = {
    {0, "Get_Value", SlotOf(&D::Get_Value)},
    {1, "LoadFromCache(string)",
     SlotOf(static_cast<bool (D::*)(const std::string&)>(&D::LoadFromCache))},
    {2, "LoadFromCache(bytes)",
     SlotOf(static_cast<bool (D::*)(const unsigned char*, int)>(&D::LoadFromCache))},
    {3, "DataId", SlotOf(&D::DataId)},
    {4, "DeviceType", SlotOf(&D::DeviceType)},
    {5, "DeviceIoControl", SlotOf(&D::DeviceIoControl)},
    {6, "RoundDone", SlotOf(&D::RoundDone)},
    {7, "UseControllerDb", SlotOf(&D::UseControllerDb)},
    // 8 and 9: the complete and deleting destructors, which no pointer names.
    {10, "Reset", SlotOf(&D::Reset)},
    {11, "InitV", SlotOf(&D::InitV)},
    {12, "Init", SlotOf(&D::Init)},
    {13, "InitSetting", SlotOf(&D::InitSetting)},
    {14, "IsSupportDevice", SlotOf(&D::IsSupportDevice)},
    {15, "GetChildVDevice", SlotOf(&D::GetChildVDevice)},
    {16, "GetAllChildVDevices", SlotOf(&D::GetAllChildVDevices)},
    {17, "SendSP", SlotOf(&D::SendSP)},
    {18, "SendDelayData", SlotOf(&D::SendDelayData)},
    {19, "SendDoData", SlotOf(&D::SendDoData)},
    {20, "ReadDi", SlotOf(&D::ReadDi)},
    {21, "ReadAi", SlotOf(&D::ReadAi)},
    {22, "Get_SP_Value", SlotOf(&D::Get_SP_Value)},
    {23, "RefreshStatus", SlotOf(&D::RefreshStatus)},
    {24, "process", SlotOf(&D::process)},
    {25, "IsProcessing", SlotOf(&D::IsProcessing)},
    {26, "IsStalled", SlotOf(&D::IsStalled)},
    {27, "SendData", SlotOf(&D::SendData)},
    {28, "SendParityData", SlotOf(&D::SendParityData)},
    {29, "OpenPort", SlotOf(&D::OpenPort)},
    {30, "ClosePort", SlotOf(&D::ClosePort)},
    {31, "process_payload", SlotOf(&D::process_payload)},
    {32, "on_error", SlotOf(&D::on_error)},
    {33, "RunCheckThreshold", SlotOf(&D::RunCheckThreshold)},
    {34, "GenJsonData", SlotOf(&D::GenJsonData)},
};

class VtableSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(VtableSlotTest, OperationSitsInItsSlot) {
  EXPECT_EQ(GetParam().actual, GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(ClassChain, VtableSlotTest, ::testing::ValuesIn(kSlots),
                         [](const auto& info) {
                           return "slot" + std::to_string(info.param.expected);
                         });

TEST(VtableSlots, NonVirtualHostOperationsAreNotInTheTable) {
  EXPECT_EQ(SlotOf(&D::modbus_read_registers), -1);
  EXPECT_EQ(SlotOf(&D::CheckThresholdBool), -1);
}

TEST(VtableSlots, SingleInheritanceKeepsOneObjectAddress) {
  KP36HW7260 device;
  EXPECT_EQ(static_cast<void*>(static_cast<VDeviceInterface*>(&device)),
            static_cast<void*>(&device));
  EXPECT_EQ(static_cast<void*>(static_cast<SMDSPDevice*>(&device)), static_cast<void*>(&device));
}

}  // namespace
