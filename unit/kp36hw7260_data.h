// The KP36HW7260 measurement record: the unit's register map as one packed
// 4199-byte snapshot. It leaves the plug-in as bytes (forwarding, history)
// and comes back from the cache, so every offset below is a file format.
//
// Register words are stored as the transport delivers them: unsigned 16-bit,
// little-endian (the byte order of both targets). A line value spans two
// registers, high word first; read it with the helpers in record_access.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) KP36HW7260_Data_t {
  std::uint32_t device_id;                     // DataId(), written at configuration
  std::uint8_t line_a[140];                    // regs 4-73: 35 line values of line A
  std::uint8_t line_b[140];                    // regs 74-143: 35 line values of line B
  std::uint8_t feeder_groups[48][72];          // regs 144-1871: 48 feeder triples
  std::uint8_t line_extra[48];                 // regs 1872-1895: 12 line values
  std::uint16_t spd_switch_a;                  // reg 4093
  std::uint16_t spd_switch_b;                  // reg 4095 (4094 is not read)
  std::uint16_t system_alarm;                  // reg 4096
  std::uint16_t main_switch_a;                 // reg 4097
  std::uint16_t spd_state_a;                   // reg 4098
  std::uint16_t main_switch_b;                 // reg 4099
  std::uint16_t spd_state_b;                   // reg 4100
  std::uint16_t feeder_switch_status[144];     // regs 4101-4244
  std::uint16_t env_temperature;               // reg 4245, scale 0.1
  std::uint16_t env_humidity;                  // reg 4246, scale 0.1
  std::uint16_t voltage_unbalance_a;           // reg 4247, scale 0.1
  std::uint16_t voltage_unbalance_b;           // reg 4248, scale 0.1
  std::uint16_t current_unbalance_a;           // reg 4249, scale 0.1
  std::uint16_t current_unbalance_b;           // reg 4250, scale 0.1
  std::uint8_t feeder_alarm_flags[54];         // regs 7424-7450
  std::uint16_t switch_alarm_bits;             // reg 7451
  std::uint16_t overcurrent1_bits;             // reg 7452
  std::uint16_t overcurrent2_bits;             // reg 7453
  std::uint16_t overvoltage_bits;              // reg 7454
  std::uint16_t undervoltage_bits;             // reg 7455
  std::uint16_t phase_loss_bits;               // reg 7456
  std::uint16_t overfrequency_unbalance_bits;  // reg 7457
  std::uint16_t underfrequency_misc_bits;      // reg 7458
  std::uint8_t feeder_open_flags[18];          // regs 7459-7467
  std::uint16_t main_open_bits;                // reg 7468
  std::uint8_t update_time[7];                 // time of the round (TTime layout)
};

namespace kp36 {

inline constexpr std::size_t kRecordSize = 4199;
inline constexpr int kRecordId = 5156;  // data kind under which the record is forwarded

// The record layout is binding; every field is checked at its offset.
static_assert(sizeof(KP36HW7260_Data_t) == kRecordSize, "record is 4199 bytes");
static_assert(offsetof(KP36HW7260_Data_t, device_id) == 0);
static_assert(offsetof(KP36HW7260_Data_t, line_a) == 4);
static_assert(offsetof(KP36HW7260_Data_t, line_b) == 144);
static_assert(offsetof(KP36HW7260_Data_t, feeder_groups) == 284);
static_assert(offsetof(KP36HW7260_Data_t, line_extra) == 3740);
static_assert(offsetof(KP36HW7260_Data_t, spd_switch_a) == 3788);
static_assert(offsetof(KP36HW7260_Data_t, spd_switch_b) == 3790);
static_assert(offsetof(KP36HW7260_Data_t, system_alarm) == 3792);
static_assert(offsetof(KP36HW7260_Data_t, main_switch_a) == 3794);
static_assert(offsetof(KP36HW7260_Data_t, spd_state_a) == 3796);
static_assert(offsetof(KP36HW7260_Data_t, main_switch_b) == 3798);
static_assert(offsetof(KP36HW7260_Data_t, spd_state_b) == 3800);
static_assert(offsetof(KP36HW7260_Data_t, feeder_switch_status) == 3802);
static_assert(offsetof(KP36HW7260_Data_t, env_temperature) == 4090);
static_assert(offsetof(KP36HW7260_Data_t, env_humidity) == 4092);
static_assert(offsetof(KP36HW7260_Data_t, voltage_unbalance_a) == 4094);
static_assert(offsetof(KP36HW7260_Data_t, voltage_unbalance_b) == 4096);
static_assert(offsetof(KP36HW7260_Data_t, current_unbalance_a) == 4098);
static_assert(offsetof(KP36HW7260_Data_t, current_unbalance_b) == 4100);
static_assert(offsetof(KP36HW7260_Data_t, feeder_alarm_flags) == 4102);
static_assert(offsetof(KP36HW7260_Data_t, switch_alarm_bits) == 4156);
static_assert(offsetof(KP36HW7260_Data_t, overcurrent1_bits) == 4158);
static_assert(offsetof(KP36HW7260_Data_t, overcurrent2_bits) == 4160);
static_assert(offsetof(KP36HW7260_Data_t, overvoltage_bits) == 4162);
static_assert(offsetof(KP36HW7260_Data_t, undervoltage_bits) == 4164);
static_assert(offsetof(KP36HW7260_Data_t, phase_loss_bits) == 4166);
static_assert(offsetof(KP36HW7260_Data_t, overfrequency_unbalance_bits) == 4168);
static_assert(offsetof(KP36HW7260_Data_t, underfrequency_misc_bits) == 4170);
static_assert(offsetof(KP36HW7260_Data_t, feeder_open_flags) == 4172);
static_assert(offsetof(KP36HW7260_Data_t, main_open_bits) == 4190);
static_assert(offsetof(KP36HW7260_Data_t, update_time) == 4192);

}  // namespace kp36
