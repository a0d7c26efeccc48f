// The simulated unit's pure core: scenario files onto the register map and
// the faults of the responder.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/register_map.h"
#include "sim/scenario.h"
#include "sim/unit_model.h"
#include "sim/unit_responder.h"
#include "unit/feeder_map.h"
#include "wire/codec.h"

namespace {

using kp36::Side;

// --- scenarios ----------------------------------------------------------------

struct SetCase {
  // A whole scenario as JSON text, and after it one register with the word it must hold once the
  // scenario is applied.
  const char* scenario;
  int reg;
  int value;
};

// GoogleTest finds this operator beside the type and prints a failing parameter with it; without
// it the report would show the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const SetCase& c) { return out << c.scenario; }

class ScenarioSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(ScenarioSets, RegisterHoldsTheValue) {
  // Each case gets a fresh unit, so no register can hold its value because an earlier case set it.
  sim::UnitModel unit;
  std::string error;
  // ASSERT, because the register comparison below means nothing once the scenario has been
  // refused; the parser's message goes into the report.
  ASSERT_TRUE(sim::ApplyScenarioText(GetParam().scenario, unit, error)) << error;
  EXPECT_EQ(unit.Get(GetParam().reg), GetParam().value) << GetParam().scenario;
}

// A line value takes two registers: 70000 = 1 x 65536 + 4464, so 74 holds 1 and 75 holds 4464, and
// -100 is 0xFFFFFF9C, split into 0xFFFF and 0xFF9C. A list under a bits field names bit numbers,
// so [1, 8] gives 0x0102, while a plain 5 is stored as the word 5. Flags run on in 16-bit words:
// flag 24 is bit 8 of the second word. With switch_open set for all, an empty list for A02 clears
// its bit 1 again and leaves 0xFFFD.
INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioSets,
    ::testing::Values(
        SetCase{R"({"fields": {"spd_switch_b": 2}})", 4095, 2},
        SetCase{R"({"fields": {"current_unbalance_b": 28}})", 4250, 28},
        SetCase{R"({"fields": {"switch_alarm_bits": [1, 8]}})", 7451, 0x0102},
        SetCase{R"({"fields": {"main_open_bits": 5}})", 7468, 5},
        // Line values: high word first, signed.
        SetCase{R"({"fields": {"line_b": [70000]}})", 74, 1},
        SetCase{R"({"fields": {"line_b": [70000]}})", 75, 70000 - 65536},
        SetCase{R"({"lines": {"A": {"frequency": -100}}})", 4, 0xFFFF},
        SetCase{R"({"lines": {"A": {"frequency": -100}}})", 5, 0xFF9C},
        SetCase{R"({"lines": {"B": {"load_ratio_c": 7}}})", 74 + 2 * 34 + 1, 7},
        SetCase{R"({"lines": {"B": {"neutral_current": 9}}})", 1872 + 2 * 11 + 1, 9},
        // Feeders by the feeder map, "all" first and single feeders over it.
        SetCase{R"({"feeders": {"B72": {"load_ratio": 5}}})", 1871, 5},
        SetCase{R"({"feeders": {"A13": {"voltage": 6}}})", 433, 6},
        SetCase{R"({"feeders": {"all": {"switch": 2}, "A49": {"switch": 3}}})", 4197, 3},
        SetCase{R"({"feeders": {"all": {"switch": 2}, "A49": {"switch": 3}}})", 4244, 2},
        // Flags: B01 is flag 24 of the switch alarms, flag 12 of the levels.
        SetCase{R"({"feeders": {"B01": {"flags": ["switch_alarm"]}}})", 7425, 1 << 8},
        SetCase{R"({"feeders": {"B01": {"flags": ["overcurrent1"]}}})", 7433, 1 << 12},
        SetCase{R"({"feeders": {"A13": {"flags": ["overcurrent2"]}}})", 7443, 1 << 8},
        SetCase{R"({"feeders": {"B72": {"flags": ["switch_open"]}}})", 7467, 1 << 15},
        SetCase{R"({"feeders": {"all": {"flags": ["switch_open"]}, "A02": {"flags": []}}})", 7459,
                0xFFFD},
        // Alarms by name: a state word becomes 1, a bit is set.
        SetCase{R"({"alarms": ["B路进线防雷器状态"]})", 4100, 1},
        SetCase{R"({"alarms": ["温湿度传感器温度越限", "系统进线中性电流越限"]})", 7458, 0x0280},
        // Raw registers come last and win.
        SetCase{R"({"fields": {"env_humidity": 1}, "registers": {"4246": 2}})", 4246, 2},
        SetCase{R"({"registers": {"65534": [7, 8]}})", 65535, 8}));

// The scenario here is a bare JSON member without outer braces, since the test puts it into a
// larger object. The error is compared in full, so a change of wording in the parser has to be
// made here too.
struct ErrorCase {
  const char* scenario;
  const char* error;
};

std::ostream& operator<<(std::ostream& out, const ErrorCase& c) { return out << c.scenario; }

class ScenarioRefuses : public ::testing::TestWithParam<ErrorCase> {};

// A refusal must be all or nothing. A valid member stands ahead of the faulty one, so a parser
// that wrote values while still checking would already have changed the unit by the time it met
// the fault.
TEST_P(ScenarioRefuses, WithOneLineSayingWhere) {
  sim::UnitModel unit;
  // 99 is neither a blank register nor the 1 that the scenario carries, so both a partial write
  // and a reset of the unit would show.
  unit.Set(4245, 99);
  std::string error;
  // For the fragment "x": 1 the text becomes {"fields": {"env_temperature": 1}, "x": 1}. A
  // fragment can't bring a "fields" member of its own, as that would be refused as a duplicate
  // key; errors inside fields are therefore tested with whole texts further down.
  const std::string text =
      std::string(R"({"fields": {"env_temperature": 1}, )") + GetParam().scenario + "}";
  EXPECT_FALSE(sim::ApplyScenarioText(text, unit, error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(unit.Get(4245), 99) << "a refused scenario changes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScenarioRefuses,
    ::testing::Values(
        ErrorCase{R"("feeders": {"A73": {}})",
                  "feeders.A73: no such feeder (A01-A72, B01-B72, all)"},
        ErrorCase{R"("feeders": {"A00": {}})",
                  "feeders.A00: no such feeder (A01-A72, B01-B72, all)"},
        ErrorCase{R"("feeders": {"B02": {"flags": ["open"]}})",
                  "feeders.B02.flags[0]: no such flag (switch_alarm, overcurrent1, overcurrent2, "
                  "switch_open)"},
        ErrorCase{R"("registers": {"65536": 1})",
                  "registers.65536: register numbers are 0 to 65535"},
        ErrorCase{R"("registers": {"65535": [1, 2]})", "registers.65535: runs past register 65535"},
        ErrorCase{R"("registers": {"10": 70000})",
                  "registers.10: must be a whole number from 0 to 65535"},
        ErrorCase{R"("lines": {"C": {}})", "lines.C: no such line (A, B)"},
        ErrorCase{R"("lines": {"A": {"frequency": 50.5}})",
                  "lines.A.frequency: must be a whole number from -2147483648 to 2147483647"},
        ErrorCase{R"("x": 1)",
                  "x: unknown key (description, fields, lines, feeders, alarms, registers, "
                  "timeline, ramps, pattern)"},
        // Timeline entries and ramps: the same checks, placed by their index.
        ErrorCase{R"("timeline": [{"at": 1}, {"at": 2, "lines": {"C": {}}}])",
                  "timeline[1].lines.C: no such line (A, B)"},
        ErrorCase{R"("timeline": [{"at": 5}, {"at": 2}])",
                  "timeline[1].at: comes before the entry above it (entries are in order)"},
        ErrorCase{R"("timeline": [{"lines": {}}])",
                  R"(timeline[0]: needs "at", its time in seconds)"},
        ErrorCase{R"("timeline": [{"at": -1}])",
                  "timeline[0].at: must be a number of seconds from 0 to 1e9"},
        ErrorCase{R"("timeline": [{"at": 1, "timeline": []}])",
                  "timeline[0].timeline: unknown key (at, description, fields, lines, feeders, "
                  "alarms, registers)"},
        ErrorCase{R"("ramps": [{"field": "lines.A.current_x", "from": 0, "to": 1, "over": 5}])",
                  "ramps[0].lines.A.current_x: no such line quantity (see sim/SCENARIO.md)"},
        ErrorCase{R"("ramps": [{"field": "registers.10", "from": 0, "to": 70000, "over": 5}])",
                  "ramps[0].registers.10: must be a whole number from 0 to 65535"},
        ErrorCase{R"("ramps": [{"field": "lines.A.current_a", "from": 0, "to": 1, "over": 0}])",
                  "ramps[0].over: must be a number of seconds above 0, at most 1e9"},
        ErrorCase{R"("ramps": [{"field": "lines.A.current_a", "from": 0, "to": 1}])",
                  R"(ramps[0]: needs "over")"},
        ErrorCase{R"("ramps": [{"field": "alarms", "from": 0, "to": 1, "over": 1}])",
                  "ramps[0].alarms: must be a list"},
        ErrorCase{R"("alarms": ["没有"])", "alarms[0]: no alarm named '没有'"},
        ErrorCase{R"("feeders": {"A01": {"switch": -1}})",
                  "feeders.A01.switch: must be a whole number from 0 to 65535"},
        ErrorCase{R"("registers": [])", "registers: must be an object"},
        // Control characters of a key show escaped: a zero byte would end
        // the message there, a newline split it.
        ErrorCase{R"("feeders": {"\u0000A01": {}})",
                  R"(feeders.\u0000A01: no such feeder (A01-A72, B01-B72, all))"},
        ErrorCase{R"("lines": {"A": {"freq\nuency": 1}})",
                  R"(lines.A.freq\u000auency: no such line quantity (see sim/SCENARIO.md))"}));

// These texts are complete scenarios. The unit and the error string are shared by all the calls,
// so each refusal has to replace the message of the one before.
TEST(ScenarioText, FieldErrorsAndParseErrors) {
  sim::UnitModel unit;
  std::string error;
  EXPECT_FALSE(sim::ApplyScenarioText(R"({"fields": {"feeder_groups": []}})", unit, error));
  EXPECT_EQ(error, "fields.feeder_groups: set feeder by feeder under \"feeders\"");
  EXPECT_FALSE(sim::ApplyScenarioText(R"({"fields": {"update_time": 1}})", unit, error));
  EXPECT_EQ(error, "fields.update_time: written by the device, not read from the unit");
  // Thirteen values for a field that holds twelve, the smallest list that is too long.
  EXPECT_FALSE(sim::ApplyScenarioText(R"({"fields": {"line_extra": [1,2,3,4,5,6,7,8,9,0,1,2,3]}})",
                                      unit, error));
  EXPECT_EQ(error, "fields.line_extra: holds at most 12 line values");
  EXPECT_FALSE(sim::ApplyScenarioText("{\"fields\": {\n  \"x\": 1\n  \"y\": 2}}", unit, error));
  EXPECT_EQ(error, "not JSON: Line 3, Column 3: Missing ',' or '}' in object declaration");
  EXPECT_FALSE(sim::ApplyScenarioText(R"({"fields": {}, "fields": {}})", unit, error));
  // Just the telling part is looked for, so the rest of the message may change without failing the
  // test.
  EXPECT_NE(error.find("Duplicate key"), std::string::npos) << error;
  // A file that can't be opened is reported under its path with the system's own text for the
  // failure, so the path must not exist on the test machine.
  EXPECT_FALSE(sim::LoadScenarioFile("/nonexistent/s.json", unit, error));
  EXPECT_EQ(error, "/nonexistent/s.json: cannot read: No such file or directory");
}

TEST(ScenarioText, ShippedDefaultIsAHealthyCabinetWithAFewAlarms) {
  sim::UnitModel unit;
  std::string error;
  // The directory macro is a string literal joined to the file name at compile time, so the build
  // has to define it.
  ASSERT_TRUE(sim::LoadScenarioFile(KP36_SCENARIO_DIR "/default.json", unit, error)) << error;
  EXPECT_EQ(unit.Get(5), 5000);                                              // line A 50.00 Hz
  // The value starts at the register returned, high word first; 22000 fits in 16 bits, so the low
  // word one further on holds all of it.
  EXPECT_EQ(unit.Get(kp36::FeederValueRegister(Side::A, 1, 0) + 1), 22000);  // A01 220.00 V
  EXPECT_EQ(unit.Get(7451), 1 << 1);                                   // A surge protector failed
  EXPECT_EQ(unit.Get(sim::map::FeederSwitchRegister(Side::A, 3)), 3);  // A03 open
  EXPECT_EQ(unit.Get(4097), 0);                                        // main switch A normal
}

// --- a unit that moves ---------------------------------------------------------

// Line A's phase A current: registers 18 (high word) and 19.
int LineACurrent(const sim::UnitModel& unit) { return unit.Get(18) << 16 | unit.Get(19); }

// Without the motion argument there would be nowhere to keep what happens later; with it, the
// top-level registers are set at once and the timeline is stored until Advance reaches its times.
TEST(ScenarioMotion, TimelineEntriesComeInOrderAtTheirTime) {
  sim::UnitModel unit;
  sim::Motion motion;
  std::string error;
  ASSERT_TRUE(sim::ApplyScenarioText(
      R"({"registers": {"100": 1},
          "timeline": [{"at": 10, "registers": {"100": 2}},
                       {"at": 10, "registers": {"100": 3, "101": 7}},
                       {"at": 30, "alarms": ["A路进线防雷器失效告警"]}]})",
      unit, error, &motion))
      << error;
  EXPECT_EQ(unit.Get(100), 1) << "the timeline waits for its time";
  // 9.99 and 10.0 lie on either side of the boundary: an entry is due from exactly its time on,
  // not after it.
  motion.Advance(9.99, unit);
  EXPECT_EQ(unit.Get(100), 1);
  motion.Advance(10.0, unit);
  EXPECT_EQ(unit.Get(100), 3) << "two entries at one time: the later wins";
  EXPECT_EQ(unit.Get(101), 7);
  // 9 is a value no entry writes, so an entry applied a second time at 20 s would put back 2 or 3
  // and be seen.
  unit.Set(100, 9);  // a master's write
  motion.Advance(20.0, unit);
  EXPECT_EQ(unit.Get(100), 9) << "an entry is applied once";
  EXPECT_EQ(unit.Get(7451), 0);
  // A long jump must still apply the entry of 30 s, although no call ever named a time near it.
  motion.Advance(1e6, unit);
  EXPECT_EQ(unit.Get(7451), 1 << 1);
  // Entries are counted, not calls or moments: two at 10 s and one at 30 s.
  EXPECT_EQ(motion.applied(), 3u);
}

TEST(ScenarioMotion, RampsRiseLinearlyThenHoldOrRepeat) {
  sim::UnitModel unit;
  sim::Motion motion;
  std::string error;
  ASSERT_TRUE(sim::ApplyScenarioText(
      R"({"ramps": [{"field": "lines.A.current_a", "from": 12000, "to": 26000, "over": 60},
                    {"field": "registers.200", "from": 10, "to": 20, "over": 10, "at": 5,
                     "repeat": true}]})",
      unit, error, &motion))
      << error;
  // The current rises by 14000 in 60 s: at 15 s it is 12000 + 14000 x 15 / 60 = 15500, and after
  // 60 s it stays at 26000. The repeating ramp starts at 5 s and lasts 10 s, so its place is
  // (seconds - 5) modulo 10: at 15 s that is 0 and the value is back at 10, not at 20; at 61 s it
  // is 6, giving 16.
  const struct {
    double seconds;
    int current;
    int repeating;  // register 200; 0 before its ramp starts
  } moments[] = {{0, 12000, 0},   {15, 15500, 20 - 10}, {30, 19000, 15},
                 {60, 26000, 15}, {61, 26000, 16},      {600, 26000, 15}};
  for (const auto& m : moments) {
    sim::UnitModel at;
    // Advance changes a motion's state, so each moment plays on a copy of the untouched one and on
    // a blank unit. The rows are thus independent of their order.
    sim::Motion fresh = motion;
    fresh.Advance(m.seconds, at);
    EXPECT_EQ(LineACurrent(at), m.current) << m.seconds << " s";
    EXPECT_EQ(at.Get(200), m.seconds < 5 ? 0 : m.repeating) << m.seconds << " s";
  }
  // ValueAt takes seconds from the start of the scenario, not of the ramp: the second ramp gives
  // its first value, 10, at 5. At 45 s the first one is three quarters through, 12000 + 10500.
  EXPECT_EQ(motion.ramps()[0].ValueAt(45), 22500);
  EXPECT_EQ(motion.ramps()[1].ValueAt(5), 10);
  EXPECT_EQ(motion.ramps()[1].ValueAt(14.9), 20);  // 19.9, to the nearest
}

TEST(ScenarioMotion, ShippedMovingCabinetRisesIntoOverCurrent) {
  sim::UnitModel unit;
  sim::Motion motion;
  std::string error;
  ASSERT_TRUE(sim::LoadScenarioFile(KP36_SCENARIO_DIR "/moving.json", unit, error, &motion))
      << error;
  // The register is derived from the field's offset in the record, so the test follows the
  // register map instead of repeating a number.
  const int overcurrent1 =
      sim::map::RegisterOfOffset(offsetof(KP36HW7260_Data_t, overcurrent1_bits));
  // A ramp writes its starting value when the motion is advanced to its start, so time 0 has to be
  // played before the first look.
  motion.Advance(0, unit);
  EXPECT_EQ(LineACurrent(unit), 12050);  // 120.50 A, as the default cabinet
  EXPECT_EQ(unit.Get(overcurrent1) & (1 << 0), 0) << "no level 1 over-current on line A yet";
  motion.Advance(60, unit);
  EXPECT_EQ(LineACurrent(unit), 26000);
  EXPECT_NE(unit.Get(overcurrent1) & (1 << 0), 0) << "line A phase A over current level 1";
}

// --- faults ---------------------------------------------------------------------

TEST(FaultRules, ParseAndRefuse) {
  // A rule is a fault name, then @ with request numbers or % with a percentage, then optionally +
  // with milliseconds. One rule object serves all the parses, so a parse must not leave a member
  // of the previous rule behind.
  sim::FaultRule rule;
  std::string error;
  ASSERT_TRUE(sim::ParseFaultRule("short@3,5", rule, error)) << error;
  EXPECT_EQ(rule.fault, sim::Fault::kCutShort);
  EXPECT_EQ(rule.requests, (std::vector<int>{3, 5}));
  // The percentage is kept as a fraction, 12.5 / 100 = 0.125, and ms is 0 when the text gives no
  // time.
  ASSERT_TRUE(sim::ParseFaultRule("bad-crc%12.5", rule, error)) << error;
  EXPECT_DOUBLE_EQ(rule.probability, 0.125);
  EXPECT_EQ(rule.ms, 0);
  ASSERT_TRUE(sim::ParseFaultRule("repeat@5,6+20", rule, error)) << error;
  EXPECT_EQ(rule.fault, sim::Fault::kRepeat);
  EXPECT_EQ(rule.requests, (std::vector<int>{5, 6}));
  EXPECT_EQ(rule.ms, 20);
  ASSERT_TRUE(sim::ParseFaultRule("second-unit%100+2", rule, error)) << error;
  EXPECT_DOUBLE_EQ(rule.probability, 1.0);
  EXPECT_EQ(rule.ms, 2);
  // Request numbers start at 1, a percentage lies above 0 and goes up to 100, and a time must be a
  // positive number that comes last. An unknown name is refused, and so is "none", which would be
  // a rule without a fault.
  for (const char* bad : {"short", "short@", "short@0", "short@1,,2", "delay%0", "delay%101",
                          "slow@1", "none@1", "late@1+", "late@1+0", "late%5+x", "repeat+2@1"}) {
    EXPECT_FALSE(sim::ParseFaultRule(bad, rule, error)) << bad;
  }
}

TEST(FaultRules, NumbersHitExactlyAndASeedRepeatsItsDraws) {
  sim::FaultPlan numbered;
  // The members are the fault, its request numbers and its probability. With probability 0.0 the
  // numbers alone decide, so of the five calls below the second and the fourth are hit.
  numbered.Add({sim::Fault::kDelay, {2, 4}, 0.0});
  std::vector<sim::Fault> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(numbered.Next());
  EXPECT_EQ(seen, (std::vector<sim::Fault>{sim::Fault::kNone, sim::Fault::kDelay, sim::Fault::kNone,
                                           sim::Fault::kDelay, sim::Fault::kNone}));

  // Builds a new plan for each call, so equal seeds start from the same state; 200 draws are
  // enough for two different seeds to part.
  const auto draws = [](std::uint32_t seed) {
    sim::FaultPlan plan(seed);
    plan.Add({sim::Fault::kNoAnswer, {}, 0.3});
    std::vector<sim::Fault> faults;
    for (int i = 0; i < 200; ++i) faults.push_back(plan.Next());
    return faults;
  };
  const std::vector<sim::Fault> first = draws(7);
  EXPECT_EQ(first, draws(7));
  EXPECT_NE(first, draws(8));
  const auto hits = std::count(first.begin(), first.end(), sim::Fault::kNoAnswer);
  // 200 draws at 0.3 give 60 hits on average with a standard deviation of about 6.5, so the bounds
  // are more than four deviations away. The seed is fixed, so the count doesn't vary from run to
  // run.
  EXPECT_GT(hits, 30);
  EXPECT_LT(hits, 90);
}

// --- the responder ----------------------------------------------------------------

class Responder : public ::testing::Test {
 protected:
  Responder() { unit.Set(100, 0xBEEF); }

  // Frames the PDU with address and checksum and hands it straight to the responder, with no line
  // between. Each call that the unit answers for moves its fault plan on by one request, so adding
  // or removing a call shifts the faults that follow.
  sim::Reply Ask(const sim::Bytes& pdu, std::uint8_t address = 5) {
    const sim::Bytes frame = kp36::wire::RtuFrame(address, pdu);
    return rtu.Respond(frame.data(), frame.size());
  }

  // The unit is declared before the responder because members are built in that order and the
  // responder is given it. The responder works on this very unit: a Set in a test shows in the
  // next answer, and a write request shows in Get.
  sim::UnitModel unit;
  sim::UnitResponder rtu{unit, 5, sim::Framing::kRtu};
  // Function, start register and count, high byte first; the address and the checksum are added by
  // Ask.
  const sim::Bytes read_100{0x03, 0x00, 100, 0x00, 0x01};
  const sim::Bytes write_100{0x06, 0x00, 100, 0x12, 0x34};
};

TEST_F(Responder, AnswersItsAddressIgnoresOthersCarriesOutBroadcasts) {
  // The answer is the function, a byte count of 2 and the word. The two bytes of 0xBEEF differ, so
  // a swapped byte order would be caught.
  EXPECT_EQ(Ask(read_100).frame, kp36::wire::RtuFrame(5, {0x03, 0x02, 0xBE, 0xEF}));
  EXPECT_TRUE(Ask(read_100, 6).frame.empty());
  // Address 0 is the Modbus broadcast: the write is carried out, as the next line checks, but
  // nobody answers it.
  EXPECT_TRUE(Ask(write_100, 0).frame.empty());
  EXPECT_EQ(unit.Get(100), 0x1234);
  sim::Bytes damaged = kp36::wire::RtuFrame(5, read_100);
  // One flipped bit in the checksum makes the whole frame invalid, and an invalid frame gets
  // silence, not an exception.
  damaged.back() ^= 1;
  EXPECT_TRUE(rtu.Respond(damaged.data(), damaged.size()).frame.empty());
  // Neither the damaged frame nor the others count as requests for the faults.
  EXPECT_EQ(rtu.faults().requests_seen(), 1);
}

TEST_F(Responder, EachFaultSpoilsItsRequestOnly) {
  // Each rule names one request number, so the calls below must stay in this order: the first call
  // meets the first rule, and so on.
  rtu.faults().Add({sim::Fault::kNoAnswer, {1}, 0.0});
  rtu.faults().Add({sim::Fault::kBadCrc, {2}, 0.0});
  rtu.faults().Add({sim::Fault::kCutShort, {3}, 0.0});
  rtu.faults().Add({sim::Fault::kException, {4}, 0.0});
  rtu.faults().Add({sim::Fault::kDelay, {5}, 0.0});
  rtu.faults().Add({sim::Fault::kBadEcho, {6}, 0.0});
  // The rules carry no time of their own, so the delay fault takes this one.
  rtu.faults().delay_ms = 250;
  const sim::Bytes good = kp36::wire::RtuFrame(5, {0x03, 0x02, 0xBE, 0xEF});

  EXPECT_TRUE(Ask(read_100).frame.empty());
  const sim::Bytes bad_crc = Ask(read_100).frame;
  ASSERT_EQ(bad_crc.size(), good.size());
  // All but the last byte must agree, so the damage is confined to the checksum.
  EXPECT_TRUE(std::equal(good.begin(), good.end() - 1, bad_crc.begin()));
  EXPECT_NE(bad_crc.back(), good.back());
  // The good frame has 7 bytes, so half of it is 3: address, function and byte count, with no
  // data.
  EXPECT_EQ(Ask(read_100).frame, sim::Bytes(good.begin(), good.begin() + good.size() / 2));
  // An exception repeats the function with its top bit set, 0x06 + 0x80 = 0x86, followed by the
  // code 4.
  EXPECT_EQ(Ask(write_100).frame, kp36::wire::RtuFrame(5, {0x86, 0x04}));
  EXPECT_EQ(unit.Get(100), 0xBEEF) << "a refused write is not carried out";
  const sim::Reply late = Ask(read_100);
  EXPECT_EQ(late.frame, good);
  EXPECT_EQ(late.delay_ms, 250);
  // The echoed value is one off, 0x1235 for 0x1234, under a valid checksum, so a master can find
  // the lie just by comparing the echo with its request.
  EXPECT_EQ(Ask(write_100).frame, kp36::wire::RtuFrame(5, {0x06, 0x00, 100, 0x12, 0x35}));
  EXPECT_EQ(unit.Get(100), 0x1234) << "the unit wrote what it was asked to, only its echo lies";
  // The seventh request has no rule: it is answered normally and shows the value really written.
  EXPECT_EQ(Ask(read_100).frame, kp36::wire::RtuFrame(5, {0x03, 0x02, 0x12, 0x34}));
}

// The faults of a line that misbehaves around good answers, and of a unit
// that answers for the wrong register.
TEST_F(Responder, FaultsAroundTheAnswer) {
  const std::vector<sim::Fault> faults = {sim::Fault::kDelayDrop, sim::Fault::kTwice,
                                          sim::Fault::kNoise,     sim::Fault::kGarbage,
                                          sim::Fault::kBigCount,  sim::Fault::kOtherRegister};
  // The faults are given to requests 1, 2, 3 and so on, in list order, hence the index plus one;
  // the calls below follow the same order.
  for (std::size_t i = 0; i < faults.size(); ++i) {
    rtu.faults().Add({faults[i], {static_cast<int>(i) + 1}, 0.0});
  }
  rtu.faults().delay_ms = 300;
  const sim::Bytes good = kp36::wire::RtuFrame(5, {0x03, 0x02, 0xBE, 0xEF});

  const sim::Reply busy = Ask(read_100);
  EXPECT_EQ(busy.frame, good);
  EXPECT_EQ(busy.delay_ms, 300);
  EXPECT_TRUE(busy.drop_meanwhile);
  sim::Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  EXPECT_EQ(Ask(read_100).frame, twice);
  sim::Bytes noisy = good;
  noisy.insert(noisy.end(), sim::kNoiseBytes.begin(), sim::kNoiseBytes.end());
  EXPECT_EQ(Ask(read_100).frame, noisy);
  EXPECT_EQ(Ask(read_100).frame, sim::kGarbageBytes);
  // The byte count claims 4 while 2 data bytes follow, and the checksum fits this wrong frame.
  EXPECT_EQ(Ask(read_100).frame, kp36::wire::RtuFrame(5, {0x03, 0x04, 0xBE, 0xEF}));
  // The echo names register 200, a hundred above the one written.
  EXPECT_EQ(Ask(write_100).frame, kp36::wire::RtuFrame(5, {0x06, 0x00, 200, 0x12, 0x34}));
  EXPECT_EQ(unit.Get(100), 0x1234) << "the write went where it was asked to, only its echo lies";
  EXPECT_FALSE(Ask(read_100).drop_meanwhile) << "a plain answer drops nothing";

  // A multiple write's echo names another start.
  sim::UnitResponder other(unit, 5, sim::Framing::kRtu);
  // A second responder has a fault plan and a request count of its own, so this rule can again
  // name request 1, although both work on the same unit.
  other.faults().Add({sim::Fault::kOtherRegister, {1}, 0.0});
  const sim::Bytes write_many =
      kp36::wire::RtuFrame(5, {0x10, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x09});
  // The start 0x0100 comes back as 0x0164, again a hundred higher, while the value still lands in
  // register 256.
  EXPECT_EQ(other.Respond(write_many.data(), write_many.size()).frame,
            kp36::wire::RtuFrame(5, {0x10, 0x01, 0x64, 0x00, 0x01}));
  EXPECT_EQ(unit.Get(256), 9);
}

// The faults of a unit that repeats itself, shares its address, answers out
// of order, stalls, or sits behind a line that echoes: what goes on the line
// now, and what goes later on its own time (the rule's +MS, or the plan's).
TEST_F(Responder, FaultsOfOrderAndRepetition) {
  // The fourth member is the rule's own time, 20 ms; the rules below have none and take the plan's
  // times. Request 3 is left without a rule on purpose, since its normal answer is what the late
  // fault of request 4 sends again.
  rtu.faults().Add({sim::Fault::kRepeat, {1}, 0.0, 20});
  rtu.faults().Add({sim::Fault::kSecondUnit, {2}, 0.0});
  rtu.faults().Add({sim::Fault::kLate, {4}, 0.0});
  rtu.faults().Add({sim::Fault::kStall, {5}, 0.0});
  rtu.faults().Add({sim::Fault::kEcho, {6}, 0.0});
  const sim::Bytes good = kp36::wire::RtuFrame(5, {0x03, 0x02, 0xBE, 0xEF});

  const sim::Reply repeat = Ask(read_100);
  EXPECT_EQ(repeat.frame, good);
  ASSERT_EQ(repeat.later.size(), 1u);
  EXPECT_EQ(repeat.later[0].after_ms, 20);
  EXPECT_EQ(repeat.later[0].frame, good);

  const sim::Reply second = Ask(read_100);
  EXPECT_EQ(second.frame, good);
  ASSERT_EQ(second.later.size(), 1u);
  EXPECT_EQ(second.later[0].after_ms, 2);
  // 0xBEEF becomes 0xCEEF, higher by 0x1000, so the two answers can be told apart although both
  // carry address 5 and a valid checksum.
  EXPECT_EQ(second.later[0].frame, kp36::wire::RtuFrame(5, {0x03, 0x02, 0xCE, 0xEF}))
      << "the second unit's registers: one pattern unit up";

  unit.Set(100, 0x0102);
  EXPECT_EQ(Ask(read_100).frame, kp36::wire::RtuFrame(5, {0x03, 0x02, 0x01, 0x02}));
  // The register changes between the two requests, so an answer with 0x0102 can't have been read
  // now and must be the remembered one.
  unit.Set(100, 0x0304);
  const sim::Reply late = Ask(read_100);
  EXPECT_TRUE(late.frame.empty()) << "nothing now: the next request is answered first";
  ASSERT_EQ(late.later.size(), 1u);
  EXPECT_EQ(late.later[0].after_ms, 1050);
  EXPECT_EQ(late.later[0].frame, kp36::wire::RtuFrame(5, {0x03, 0x02, 0x01, 0x02}))
      << "the values of the last answer to the same request";

  const sim::Reply stall = Ask(read_100);
  EXPECT_EQ(stall.delay_ms, 2500);
  EXPECT_FALSE(stall.drop_meanwhile) << "what comes meanwhile is answered after it";

  // With the echo fault the master receives its own request frame first and the real answer
  // directly behind it, in one piece. The answer holds 0x0304, the register's present value.
  const sim::Bytes request = kp36::wire::RtuFrame(5, read_100);
  sim::Bytes echoed = request;
  const sim::Bytes answer = kp36::wire::RtuFrame(5, {0x03, 0x02, 0x03, 0x04});
  echoed.insert(echoed.end(), answer.begin(), answer.end());
  EXPECT_EQ(Ask(read_100).frame, echoed);
}

// Every register tells unit, round and address; each read of the first
// window starts a round; the scenario key turns the pattern on.
TEST(RegisterPattern, TellsUnitRoundAndAddress) {
  sim::UnitModel unit;
  std::string error;
  ASSERT_TRUE(sim::ApplyScenarioText(R"({"pattern": {"unit": 3}})", unit, error)) << error;
  ASSERT_TRUE(unit.pattern());
  const sim::Pdu first_window{0x03, 0x00, 0x04, 0x00, 70};
  // The probe starts at the same register as the first window and differs from it in the count
  // alone, so a unit that went by the start register would count a round too many.
  const sim::Pdu probe{0x03, 0x00, 0x04, 0x00, 2};
  for (int round = 1; round <= 2; ++round) {
    const sim::Pdu answer = unit.Handle(first_window);
    // ASSERT, because the loop indexes into the answer: function, byte count and 70 words make 2 +
    // 140 bytes.
    ASSERT_EQ(answer.size(), 142u);
    for (int i = 0; i < 70; ++i) {
      const auto value = static_cast<std::uint16_t>(kp36::wire::Word(&answer[2 + 2 * i]));
      // The tag can be worked out only with the register's address, since the address is part of
      // the pattern; neighbouring registers therefore differ within one round.
      EXPECT_EQ(sim::PatternTagOf(value, 4 + i), (sim::PatternTag{3, round})) << 4 + i;
    }
    unit.Handle(probe);  // no round of its own
  }
  // Two windows and two probes were read, and just the windows counted.
  EXPECT_EQ(unit.pattern()->round, 2);
  EXPECT_NE(unit.Get(5), unit.Get(6));
  EXPECT_FALSE(sim::ApplyScenarioText(R"({"pattern": {"unit": 16}})", unit, error));
  EXPECT_EQ(error, "pattern.unit: must be a whole number from 0 to 15");
}

TEST(FaultRules, EveryKindHasItsName) {
  for (const char* name : {"no-answer",      "bad-crc",     "short",   "exception", "delay",
                           "bad-echo",       "delay-drop",  "twice",   "noise",     "garbage",
                           "other-register", "big-count",   "trickle", "busy",      "ack",
                           "repeat",         "second-unit", "late",    "stall",     "echo"}) {
    const auto fault = sim::FaultByName(name);
    // The lookup returns an optional, so it is checked before the dereference below.
    ASSERT_TRUE(fault) << name;
    EXPECT_STREQ(sim::FaultName(*fault), name);
  }
  sim::FaultRule rule;
  std::string error;
  EXPECT_FALSE(sim::ParseFaultRule("slow@1", rule, error));
  // The message lists every name in the same order as the loop above. A new kind of fault changes
  // this text, while the loop has to be extended by hand.
  EXPECT_EQ(error,
            "unknown fault in 'slow@1' (no-answer, bad-crc, short, exception, delay, bad-echo, "
            "delay-drop, twice, noise, garbage, other-register, big-count, trickle, busy, ack, "
            "repeat, second-unit, late, stall, echo)");
}

TEST(TcpResponder, EchoesTheTransactionAndActsAsAGateway) {
  sim::UnitModel unit;
  unit.Set(1, 7);
  sim::UnitResponder tcp(unit, 3, sim::Framing::kTcp);
  const sim::Bytes pdu{0x03, 0x00, 0x01, 0x00, 0x01};
  // The unit answers under its own number, 3, and under 255, and repeats whichever identifier the
  // request used.
  for (std::uint8_t id : {std::uint8_t{3}, std::uint8_t{255}}) {
    const sim::Bytes request = kp36::wire::TcpFrame(0x0102, id, pdu);
    EXPECT_EQ(tcp.Respond(request.data(), request.size()).frame,
              kp36::wire::TcpFrame(0x0102, id, {0x03, 0x02, 0x00, 0x07}));
  }
  // Another unit number is not met with silence as on a serial line: the answer is exception 0x0B,
  // with which a Modbus gateway reports that the target device did not respond.
  const sim::Bytes other = kp36::wire::TcpFrame(9, 4, pdu);
  EXPECT_EQ(tcp.Respond(other.data(), other.size()).frame,
            kp36::wire::TcpFrame(9, 4, {0x83, 0x0B}));
  // The two requests of the loop are numbers 1 and 2. The one for unit 4 doesn't count, so the
  // next request to unit 3 is number 3.
  tcp.faults().Add({sim::Fault::kBadCrc, {3}, 0.0});
  const sim::Bytes request = kp36::wire::TcpFrame(1, 3, pdu);
  const sim::Bytes damaged = tcp.Respond(request.data(), request.size()).frame;
  ASSERT_GE(damaged.size(), 4u);
  // Modbus TCP frames have no checksum, so this fault damages bytes 2 and 3 of the header instead,
  // which are zero in a valid frame.
  EXPECT_NE((damaged[2] << 8) | damaged[3], 0) << "the protocol identifier is spoiled";
}

}  // namespace
