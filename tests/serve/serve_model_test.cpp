// serve's model in-process: what the data are worth in each state of the
// link, and how the endpoints, the metrics and the log say it. Snapshots are
// built by hand so that every state, the stale one included, is reached
// without waiting for it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/json.h"
#include "tests/serve/hand_clock.h"
#include "tools/serve/endpoints.h"
#include "tools/serve/metrics.h"
#include "tools/serve/page_state.h"
#include "tools/serve/serve_state.h"
#include "tools/serve/site.h"
#include "tools/serve/state_log.h"

namespace kp36ctl::serve {
namespace {

// Fixed wall-clock time, so that tests can expect whole log lines and dates as literal text: a
// round 75 s old must read 13:18:45. Steady time in the snapshots comes from the real clock, so
// ages are compared within one snapshot, not against this constant.
constexpr double kNow = 1797600000.0;  // 2026-12-18T13:20:00Z

// One state of the link in few numbers. The cases fill it by position and leave off trailing
// members, so a new field belongs at the end, with a default that keeps the older cases as they
// are.
struct Situation {
  const char* name;
  // When false, Make leaves the snapshot's round null and the age is not read.
  bool round = true;
  double age = 0.5;         // of the shown round
  long failures = 0;        // since the shown round
  double duration = 0.012;  // of the last completed round
  double interval = 0;
};

// Builds the snapshot a situation describes, with each moment counted back from one `taken`. A
// round of age 20 gets completed_at 20 s before `taken` and completed_unix kNow - 20, so the
// steady and the wall-clock view agree.
Snapshot Make(const Situation& s) {
  Snapshot snapshot;
  snapshot.taken = Clock::now();
  snapshot.taken_unix = kNow;
  // With no round to date the data from, the metrics test expects their age to run from this
  // start, hence its 300 s for "no data".
  snapshot.started = snapshot.taken - std::chrono::seconds(300);
  snapshot.started_unix = kNow - 300;
  snapshot.connection = "RTU /dev/ttyUSB0 9600 8N1 slave 1";
  snapshot.build = {"1.2.3", "abc123"};
  snapshot.interval = s.interval;
  snapshot.link.last_completed_duration = s.duration;
  snapshot.link.failures_since_round = s.failures;
  // The failing run starts 4 s before now and its last error comes 1 s before. The two differ so
  // that a test can tell which one was used: TroubleSinceUnix must give kNow - 4.
  if (s.failures > 0) {
    snapshot.link.failing_since_unix = kNow - 4;
    snapshot.link.last_error = "no answer";
    snapshot.link.last_error_unix = kNow - 1;
  }
  if (s.round) {
    auto round = std::make_shared<Round>();
    round->completed_at = snapshot.taken - std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(s.age));
    round->completed_unix = kNow - s.age;
    round->document = std::make_shared<const std::string>("{\"doc\":1}");
    snapshot.round = round;
    snapshot.link.completed = 1;
  }
  return snapshot;
}

// Finds a sample by its exact name and labels. The space added to the series keeps a name from
// matching a longer one that begins the same way. An absent sample gives NaN, which equals
// nothing, so an EXPECT_EQ on it fails.
double Sample(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return std::nan("");
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one. After a parse error the test goes on with whatever was parsed.
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
  return value;
}

TEST(DataState, FollowsTheAgeAndTheFailuresOfTheShownRound) {
  struct Case {
    Situation situation;
    DataState state;
  };
  // The cases put the overdue limit at twice the longer of the last round and the interval, but no
  // less than 2 s. A round of 5.7 s gives 11.4 s, so 11.0 is fresh and 11.6 is trouble; an
  // interval of 12 s gives 24 s, between 23 and 25. From 61 s on the data are stale, with or
  // without failures.
  const Case cases[] = {
      {{"nothing yet", false}, DataState::kNoData},
      {{"nothing yet, failing", false, 0, 5}, DataState::kNoData},
      {{"just completed", true, 0.5}, DataState::kFresh},
      {{"one failure since", true, 0.5, 1}, DataState::kTrouble},
      {{"overdue on a fast line", true, 2.5}, DataState::kTrouble},
      {{"slow line, within two rounds", true, 11.0, 0, 5.7}, DataState::kFresh},
      {{"slow line, overdue", true, 11.6, 0, 5.7}, DataState::kTrouble},
      {{"the interval between round starts counts", true, 23.0, 0, 0.012, 12}, DataState::kFresh},
      {{"past two intervals", true, 25.0, 0, 0.012, 12}, DataState::kTrouble},
      {{"last fresh second", true, 60.9, 3}, DataState::kTrouble},
      {{"the device's boundary", true, 61.0}, DataState::kStale},
      {{"long gone", true, 4000.0, 90}, DataState::kStale},
  };
  for (const Case& c : cases) {
    // The names are compared instead of the enum values so that a failed check prints readable
    // states.
    EXPECT_EQ(DataStateName(Make(c.situation).State()), DataStateName(c.state)) << c.situation.name;
  }
  // Since when: the first failure, else the moment the round became overdue.
  EXPECT_DOUBLE_EQ(Make({"failing", true, 0.5, 2}).TroubleSinceUnix(), kNow - 4);
  // The round is 5 s old and its limit is the 2 s minimum, so the trouble began 3 s ago, at kNow -
  // 3.
  EXPECT_DOUBLE_EQ(Make({"overdue", true, 5.0}).TroubleSinceUnix(), kNow - 5.0 + 2.0);
  // Zero means that there is no trouble to date.
  EXPECT_EQ(Make({"fresh", true, 0.5}).TroubleSinceUnix(), 0);
}

// The endpoints in each state: status, the state header, Last-Modified.
TEST(Endpoints, SayTheirAgeAndRefuseStaleData) {
  struct Case {
    Situation situation;
    const char* path;
    int status;
    bool last_modified;
    const char* body_start;
  };
  const Situation none{"no data", false};
  const Situation fresh{"fresh", true, 0.5};
  const Situation trouble{"trouble", true, 20.0, 4};
  const Situation stale{"stale", true, 75.0, 30};
  // Stale data are refused by /document.json, /alarms and /healthz, while /api/state and /metrics
  // still answer 200 so that a reader can learn the state itself. A refusal for staleness keeps
  // Last-Modified where there is a round to date it by; with no round there is none.
  const Case cases[] = {
      {none, "/document.json", 503, false, "no round completed yet (0 abandoned)"},
      {none, "/alarms", 503, false, "no round completed yet"},
      {none, "/api/state", 200, false, "{\"cabinet\":null"},
      {none, "/healthz", 503, false, "no round completed yet"},
      {none, "/metrics", 200, false, "# HELP"},
      {fresh, "/document.json", 200, true, "{\"doc\":1}"},
      {fresh, "/alarms", 200, true, "[]"},
      {fresh, "/api/state", 200, true, "{\"cabinet\":{\"alarms\":[]"},
      {fresh, "/healthz", 200, false, "ok: last completed round 0.5 s ago"},
      {trouble, "/document.json", 200, true, "{\"doc\":1}"},
      {trouble, "/alarms", 200, true, "[]"},
      {trouble, "/api/state", 200, true, "{\"cabinet\":{\"alarms\":[]"},
      {trouble, "/healthz", 200, false, "trouble: last completed round 20.0 s ago"},
      {stale, "/document.json", 503, true,
       "stale: last completed round 75.0 s ago, at 2026-12-18 13:18:45 UTC"},
      {stale, "/alarms", 503, true, "stale: last completed round 75.0 s ago"},
      {stale, "/api/state", 200, true, "{\"cabinet\":{\"alarms\":[]"},
      {stale, "/healthz", 503, false, "stale: last completed round 75.0 s ago"},
      {stale, "/metrics", 200, false, "# HELP"},
  };
  for (const Case& c : cases) {
    const Snapshot snapshot = Make(c.situation);
    // The document is passed separately and is null when the situation has no round, which is the
    // case the "no data" rows exercise.
    const Reply reply =
        Respond(c.path, snapshot, snapshot.round ? snapshot.round->document.get() : nullptr);
    const std::string where = std::string(c.situation.name) + " " + c.path;
    EXPECT_EQ(reply.status, c.status) << where;
    EXPECT_EQ(reply.Header("Kp36-Data-State"), DataStateName(snapshot.State())) << where;
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store") << where;
    // Both sides are booleans: the header must be empty exactly when the row says there is no
    // Last-Modified.
    EXPECT_EQ(reply.Header("Last-Modified").empty(), !c.last_modified) << where;
    if (c.last_modified) {
      EXPECT_EQ(reply.Header("Last-Modified"), HttpDate(snapshot.round->completed_unix)) << where;
    }
    // rfind with position 0 looks only at the start, so this is a prefix test; the rest of the
    // body may vary.
    EXPECT_EQ(reply.body.rfind(c.body_start, 0), 0u) << where << ": " << reply.body;
    if (reply.status == 503) {
      // The first newline must be the last character, so a refusal is one line that ends in a
      // newline.
      EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << where << ": one line";
    }
  }
  // A day below ten checks that the day of the month is padded to two digits.
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Metrics, TheDataFamiliesAreThereInEveryState) {
  struct Case {
    Situation situation;
    double stale;
    double age;
    double timestamp;
    const char* state;
    bool values;
  };
  // Without a round the data count as stale, 300 s old, with a timestamp of 0. Values of the unit
  // are exposed for fresh and trouble and left out for no data and stale, so that an old reading
  // cannot pass for a current one.
  const Case cases[] = {
      {{"no data", false}, 1, 300, 0, "no_data", false},
      {{"fresh", true, 0.5}, 0, 0.5, kNow - 0.5, "fresh", true},
      {{"trouble", true, 20, 2}, 0, 20, kNow - 20, "trouble", true},
      {{"stale", true, 75, 30}, 1, 75, kNow - 75, "stale", false},
  };
  for (const Case& c : cases) {
    const std::string text = Exposition(Make(c.situation));
    const char* const name = c.situation.name;
    EXPECT_EQ(Sample(text, "kp36_data_stale"), c.stale) << name;
    // The tolerance leaves room for the rounding of an age that has been turned into text and
    // back.
    EXPECT_NEAR(Sample(text, "kp36_data_age_seconds"), c.age, 0.01) << name;
    EXPECT_DOUBLE_EQ(Sample(text, "kp36_last_completed_round_timestamp_seconds"), c.timestamp)
        << name;
    // Each state has its own series in every exposition: 1 for the current state and 0 for the
    // others, so no series comes and goes as the state changes.
    for (const char* state : kDataStateNames) {
      EXPECT_EQ(Sample(text, std::string("kp36_data_state{state=\"") + state + "\"}"),
                std::string(state) == c.state ? 1 : 0)
          << name << " " << state;
    }
    // Sample gives NaN for a missing series, so this checks that the frequency is there exactly
    // when values are expected.
    EXPECT_EQ(std::isnan(Sample(text, "kp36_line_frequency_hertz{line=\"A\"}")), !c.values) << name;
    EXPECT_EQ(Sample(text, "kp36_build_info{version=\"1.2.3\",revision=\"abc123\"}"), 1) << name;
    // The process metrics describe the test program itself, so they can only be held to bounds and
    // to each other, not to fixed numbers.
    EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1e6) << name;
    EXPECT_GE(Sample(text, "process_virtual_memory_bytes"),
              Sample(text, "process_resident_memory_bytes"))
        << name;
    // Standard input, output and error already make three descriptors.
    EXPECT_GE(Sample(text, "process_open_fds"), 3) << name;
    EXPECT_GE(Sample(text, "process_max_fds"), Sample(text, "process_open_fds")) << name;
    EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0) << name;
    // This start time is real, so it is compared with the system's time and not with kNow; a day's
    // tolerance covers a long run of the test program.
    EXPECT_NEAR(Sample(text, "process_start_time_seconds"), static_cast<double>(time(nullptr)),
                24 * 3600)
        << name;
  }
}

// Units merge family by family; a unit whose families differ from the
// first's is refused, not skipped.
TEST(Metrics, MergeInterleavesUnitsAndRefusesAnotherLayout) {
  // Renders a unit the way MergeFamilies takes it: the text, and the byte offset at which each
  // family begins. For "east" the first family is 61 bytes long (16 of HELP, 20 of TYPE, 25 of
  // sample), so the offsets are 0 and 61.
  const auto rendered = [](const std::vector<std::string>& names, const std::string& cabinet) {
    std::pair<std::string, std::vector<std::size_t>> unit;
    for (const std::string& name : names) {
      unit.second.push_back(unit.first.size());
      unit.first += "# HELP " + name + " h\n# TYPE " + name + " gauge\n" + name + "{cabinet=\"" +
                    cabinet + "\"} 1\n";
    }
    return unit;
  };
  const auto east = rendered({"kp36_a", "kp36_b"}, "east");
  const auto west = rendered({"kp36_a", "kp36_b"}, "west");
  std::string out;
  // The merge is given pointers into `east` and `west`, so both must outlive the call.
  MergeFamilies({{&east.first, &east.second}, {&west.first, &west.second}}, out);
  // HELP and TYPE are written once for each family, followed by the samples of the units in the
  // order given. Appending one unit's text after the other would repeat the headers and split the
  // families.
  EXPECT_EQ(out,
            "# HELP kp36_a h\n# TYPE kp36_a gauge\nkp36_a{cabinet=\"east\"} 1\n"
            "kp36_a{cabinet=\"west\"} 1\n"
            "# HELP kp36_b h\n# TYPE kp36_b gauge\nkp36_b{cabinet=\"east\"} 1\n"
            "kp36_b{cabinet=\"west\"} 1\n");
  // Three ways to differ from the first unit: a family fewer, the same families in another order,
  // and the same number with one other name. A check of the count alone would let the last two
  // through.
  for (const auto& other : {rendered({"kp36_a"}, "west"), rendered({"kp36_b", "kp36_a"}, "west"),
                            rendered({"kp36_a", "kp36_c"}, "west")}) {
    std::string refused;
    EXPECT_THROW(
        MergeFamilies({{&east.first, &east.second}, {&other.first, &other.second}}, refused),
        std::logic_error);
  }
}

TEST(Metrics, GzipIsAnsweredToTheClientsThatTakeIt) {
  // The coding's name is matched without regard to case, and a weight of zero means refusal
  // however it is written. An entry that names gzip outranks the wildcard, so "*, gzip;q=0" is a
  // no although "*" alone is a yes.
  const std::pair<const char*, bool> cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"br;q=1.0, *;q=0.1", true},
      {"", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"*, gzip;q=0", false},
      {"br, *;q=0", false},
      {"gzip ; q=0.000", false},
  };
  for (const auto& [header, gzip] : cases) EXPECT_EQ(AcceptsGzip(header), gzip) << header;

  const Reply metrics = Respond("/metrics", Make({"fresh", true}));
  const Reply packed = Encoded(metrics, "gzip");
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  // Vary is expected on the packed and on the plain reply, since a cache that keeps either one
  // must know that the answer depends on Accept-Encoding.
  EXPECT_EQ(packed.Header("Vary"), "Accept-Encoding");
  z_stream stream{};
  // 15 asks zlib for the largest window and the added 16 makes it expect a gzip header and
  // trailer, so a bare zlib or deflate stream would fail here.
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // The buffer has exactly the size of the plain body. With Z_FINISH, inflate returns Z_STREAM_END
  // only if the whole stream fits, so a longer result fails the check instead of being cut
  // unnoticed.
  std::string text(metrics.body.size(), '\0');
  // next_in is not a pointer to const in zlib's default interface, though inflate only reads
  // through it; hence the const_cast.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.body.data()));
  stream.avail_in = static_cast<uInt>(packed.body.size());
  stream.next_out = reinterpret_cast<Bytef*>(text.data());
  stream.avail_out = static_cast<uInt>(text.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.total_out, metrics.body.size());
  inflateEnd(&stream);
  EXPECT_EQ(text, metrics.body);

  const Reply plain = Encoded(metrics, "identity");
  EXPECT_EQ(plain.body, metrics.body);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  const Reply state = Encoded(Respond("/api/state", Make({"fresh", true})), "gzip");
  EXPECT_EQ(state.Header("Content-Encoding"), "") << "only the exposition is compressed";
}

TEST(Text, LabelsAndStateAreValidUtf8WhateverTheInput) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Each byte that is not part of a valid sequence becomes one replacement character: the overlong
  // form of "/" gives two, the surrogate three, the code point past the end four. Valid text of
  // any length of sequence passes unchanged. When adding a case, note that a hex escape swallows
  // the hex digits after it, so the text behind it must start with another character, as "line"
  // does.
  const Case cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"B路进线", "B路进线"},
      {"emoji \xF0\x9F\x94\x8C", "emoji \xF0\x9F\x94\x8C"},
      {"/tmp/no\xFFline", "/tmp/no" + bad + "line"},
      {"overlong \xC0\xAF", "overlong " + bad + bad},
      {"surrogate \xED\xA0\x80", "surrogate " + bad + bad + bad},
      {"cut \xE8\xB7", "cut " + bad + bad},
      {"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF " + bad + bad + bad + bad},
      {"lone continuation \x80", "lone continuation " + bad},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
  // Backslash, quote and newline are escaped as the exposition format needs, and the bad byte is
  // replaced in the same call.
  EXPECT_EQ(LabelValue("a\\b\"c\nd\xFF"), "a\\\\b\\\"c\\nd" + bad);

  // A connection text may hold a device path of arbitrary bytes; by the time Take hands it out it
  // must be valid UTF-8, since it goes into JSON and labels.
  const ServeState state("RTU /tmp/no\xFFline 9600 8N1 slave 1");
  EXPECT_EQ(state.Take().connection, "RTU /tmp/no" + bad + "line 9600 8N1 slave 1");
}

// --- the log --------------------------------------------------------------------

class StateLogTest : public ::testing::Test {
 protected:
  // The log's lines after `seconds` more have passed with `change` made.
  std::vector<std::string> After(double seconds, const std::function<void(Snapshot&)>& change) {
    // Time moves before `change` runs, so Fail and Complete stamp their events with the new time.
    // The wall clock and the steady clock advance by the same amount, because the log's stamps
    // come from one and ages from the other.
    now_ += seconds;
    snapshot_.taken_unix = now_;
    snapshot_.taken +=
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    change(snapshot_);
    // The log sees the snapshot once for each call, so several events made in one `change` reach
    // it together, as they would between two looks of serve.
    return log_.Observe(snapshot_);
  }
  // Records a failure the way the tests need it: a failed open counts among the errors of its
  // kind, a failure of another kind as an abandoned round.
  void Fail(Snapshot& s, ErrorKind kind, const std::string& error) {
    if (kind == ErrorKind::kOpen) ++s.link.errors[static_cast<std::size_t>(kind)];
    if (kind != ErrorKind::kOpen) ++s.link.abandoned;
    s.link.last_error = error;
    s.link.last_error_kind = kind;
    // The post-increment makes only the first failure since a round set the start of the run;
    // later ones leave it alone.
    if (s.link.failures_since_round++ == 0) s.link.failing_since_unix = now_;
  }
  // Publishes a round that ended at this very moment and ends the run of failures. The totals of
  // abandoned rounds, errors and reopens stay, so the log has to work out for itself how many fell
  // between two rounds.
  void Complete(Snapshot& s) {
    auto round = std::make_shared<Round>();
    round->completed_at = s.taken;
    round->completed_unix = now_;
    s.round = round;
    ++s.link.completed;
    s.link.last_completed_duration = 0.02;
    s.link.failures_since_round = 0;
    s.link.failing_since_unix = 0;
  }

  double now_ = kNow;
  Snapshot snapshot_ = [] {
    Snapshot s;
    s.taken = Clock::now();
    s.taken_unix = kNow;
    s.connection = "RTU /dev/ttyUSB0 9600 8N1 slave 1";
    return s;
  }();
  StateLog log_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST_F(StateLogTest, OneLineAChangeAndRepeatedFaultsAtMostOnceAMinute) {
  EXPECT_EQ(Joined(After(0, [&](Snapshot& s) { Fail(s, ErrorKind::kOpen, "cannot open X"); })),
            "2026-12-18T13:20:00Z kp36ctl serve: line will not open: cannot open X\n");
  // Three minutes of failed opens, one every 2 s: a summary a minute.
  int lines = 0;
  for (int i = 0; i < 90; ++i) {
    // 90 failures 2 s apart cover 180 s, so one summary a minute makes three lines. With the first
    // failure that makes the 91 failed opens named below.
    lines += static_cast<int>(
        After(2, [&](Snapshot& s) { Fail(s, ErrorKind::kOpen, "cannot open X"); }).size());
  }
  EXPECT_EQ(lines, 3);
  // The open and the first round fall within one look and must still give two lines in the order
  // they happened. Only `opens` is raised, so the line counts 0 reopens.
  const std::vector<std::string> opened = After(1, [&](Snapshot& s) {
    ++s.link.opens;
    Complete(s);
  });
  EXPECT_EQ(Joined(opened),
            "2026-12-18T13:23:01Z kp36ctl serve: line opened: RTU /dev/ttyUSB0 9600 8N1 slave 1\n"
            "2026-12-18T13:23:01Z kp36ctl serve: first round completed in 20 ms after 0 abandoned "
            "round(s), 91 failed open(s), 0 reopen(s)\n");
  // This round, at 181.5 s, is the one from which the times of the outage below are counted.
  EXPECT_TRUE(After(0.5, [&](Snapshot& s) { Complete(s); }).empty()) << "a healthy round is quiet";

  // The unit stops answering: abandoned, reopened, overdue never said twice, stale, recovered.
  EXPECT_EQ(Joined(After(1.5, [&](Snapshot& s) { Fail(s, ErrorKind::kTimeout, "no answer"); })),
            "2026-12-18T13:23:03Z kp36ctl serve: round abandoned: no answer\n");
  const std::string reopen = Joined(After(3, [&](Snapshot& s) {
    // Two more rounds abandoned before the log looks again make three in this outage, the number
    // the recovery line must give.
    Fail(s, ErrorKind::kTimeout, "no answer");
    Fail(s, ErrorKind::kTimeout, "no answer");
    ++s.link.reopens;
    ++s.link.opens;
  }));
  EXPECT_NE(reopen.find("line closed after rounds abandoned in a row"), std::string::npos)
      << reopen;
  EXPECT_NE(reopen.find("line reopened: RTU"), std::string::npos) << reopen;
  EXPECT_TRUE(After(3,
                    [&](Snapshot& s) {
                      ++s.link.reopens;
                      ++s.link.opens;
                    })
                  .empty())
      << "the second reopen of a run goes into the summary";
  // The time is now 244 s, 62.5 s after the last round and past the 61 s boundary; it is printed
  // as 62 s.
  const std::string stale = Joined(After(55, [](Snapshot&) {}));
  EXPECT_NE(stale.find("data stale: no round completed for 62 s"), std::string::npos) << stale;
  // Still stale a second later, and nothing more is said.
  EXPECT_TRUE(After(1, [](Snapshot&) {}).empty());
  const std::string back = Joined(After(10, [&](Snapshot& s) { Complete(s); }));
  // The round comes at 255 s, 73.5 s after the last one, printed as 74 s. The counts cover this
  // outage alone: the 91 failed opens before the first round are not in it.
  EXPECT_EQ(back,
            "2026-12-18T13:24:15Z kp36ctl serve: recovered: a round completed 74 s after the one "
            "before (3 abandoned round(s), 0 failed open(s), 2 reopen(s) between)\n");
}

// A failed open within a run of faults is said in full when it says
// something new: the master that took the line meanwhile, by its process.
TEST_F(StateLogTest, AFailedOpenWithinARunNamesTheHolder) {
  // The timeout starts the run of faults, and its one line is a precondition: the refused open
  // after it must be a new message within a run, not the start of one.
  ASSERT_EQ(After(0, [&](Snapshot& s) { Fail(s, ErrorKind::kTimeout, "no answer"); }).size(), 1u);
  const std::string held = "line /dev/ttyUSB0 is held by another master (process 5239)";
  EXPECT_EQ(Joined(After(2, [&](Snapshot& s) { Fail(s, ErrorKind::kOpen, held); })),
            "2026-12-18T13:20:02Z kp36ctl serve: line will not open: " + held + "\n");
  EXPECT_TRUE(After(2, [&](Snapshot& s) { Fail(s, ErrorKind::kOpen, held); }).empty())
      << "the same refusal again goes into the summary";
}

TEST_F(StateLogTest, ColourOnlyWhenAskedFor) {
  // Two logs of the test's own look at the same snapshot. Each has seen nothing before, so both
  // report the failure and differ only in colour.
  StateLog plain(false);
  StateLog coloured(true);
  Fail(snapshot_, ErrorKind::kOpen, "cannot open X");
  EXPECT_EQ(Joined(plain.Observe(snapshot_)).find('\x1b'), std::string::npos);
  EXPECT_NE(Joined(coloured.Observe(snapshot_)).find("\x1b[31m"), std::string::npos);
}

// A turn of the line that reaches the stale boundary is said once, in red
// on a terminal, and its end once; turns below it say nothing.
TEST(TurnLogTest, ATurnThatLetsTheDataGoStaleIsSaidOnceAndItsEndOnce) {
  struct Step {
    double cycle;      // the units' rounds, seconds
    const char* said;  // in the line, or "" for no line
  };
  // The order matters, since one log sees the steps in turn: 61 s is the first to reach the
  // boundary and speaks, 63 s is already told, the first 30 s ends it and the second has nothing
  // to add.
  const Step steps[] = {
      {5, ""},
      {60.9, ""},  // the 1 s interval runs from the turn's start: within
      {61,
       "2026-12-18T13:20:00Z kp36ctl serve: one turn of the line (11 unit(s), --interval "
       "1.0 s) takes 61 s: every unit's data go stale (61 s) before its next round; put "
       "fewer units on this line, raise its baud or shorten --interval"},
      {63, ""},
      {30, "takes 30 s again, within the 61 s after which data go stale"},
      {30, ""},
  };
  TurnLog log;
  Snapshot snapshot;
  snapshot.taken_unix = kNow;
  snapshot.interval = 1;
  for (const Step& step : steps) {
    snapshot.link.cycle_duration = step.cycle;
    const std::vector<std::string> lines = log.Observe(snapshot, 11);
    if (*step.said == '\0') {
      EXPECT_TRUE(lines.empty()) << step.cycle;
      continue;
    }
    // ASSERT, because lines[0] is read next and an empty vector has none.
    ASSERT_EQ(lines.size(), 1u) << step.cycle;
    EXPECT_NE(lines[0].find(step.said), std::string::npos) << lines[0];
  }
  // A new log has not yet told of a long turn, so 70 s makes it speak at once, this time in red.
  TurnLog coloured(true);
  snapshot.link.cycle_duration = 70;
  EXPECT_NE(Joined(coloured.Observe(snapshot, 11)).find("\x1b[31m"), std::string::npos);
}

// A line of ten units polled in turn with a pause of 1 s, one of them slow
// now and then, the clock moved by hand and each unit's log watched four
// times a second as serve does: only the slow unit's own late rounds are
// overdue, each overdue is closed by exactly one "recovered" or "data
// stale", and a round long enough to let every unit's data go stale makes
// them stale, never overdue.
class LineLogTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kUnits = 10;
  static constexpr std::size_t kSlow = 3;
  static constexpr double kTick = 0.25;  // serve's log looks this often
  static constexpr double kPause = 1.0;

  LineLogTest() {
    // Each unit gets a state of its own on the one shared clock. The raw pointers stay valid while
    // states_ grows, since the vector moves the owning pointers and not the states.
    for (std::size_t i = 0; i < kUnits; ++i) {
      states_.push_back(std::make_unique<ServeState>("RTU /dev/ttyUSB0 9600 8N1 slave", BuildInfo{},
                                                     kPause, "cab" + std::to_string(i), clock_));
      raw_.push_back(states_.back().get());
    }
    // LineTurns gets the list of units here, so it is made after the loop has filled raw_.
    turns_ = std::make_unique<LineTurns>(raw_);
    logs_.resize(kUnits);
    said_.resize(kUnits);
  }

  // `seconds` pass, the logs looking at every tick.
  void Pass(double seconds) {
    // A last step shorter than a tick is taken whole: 0.05 s gives one look, 1 s four and 20 s
    // eighty. The small bound stops the loop from making an extra step out of a rounding
    // remainder.
    for (double left = seconds; left > 1e-9; left -= kTick) {
      clock_.Advance(std::min(kTick, left));
      Look();
    }
  }
  // Shows each unit's current snapshot to that unit's log and keeps only the kind of each line, in
  // order. Lines of other kinds are dropped, so the test does not depend on them.
  void Look() {
    for (std::size_t i = 0; i < kUnits; ++i) {
      for (const std::string& line : logs_[i].Observe(states_[i]->Take())) {
        for (const char* what : {"round overdue", "recovered", "data stale", "first round"}) {
          if (line.find(what) != std::string::npos) said_[i].push_back(what);
        }
        if (line.find("round overdue") != std::string::npos) overdue_lines_.push_back(line);
      }
    }
  }
  // One turn of the line: each unit's round of its duration, then the pause.
  void Turn(double slow_round) {
    for (std::size_t i = 0; i < kUnits; ++i) {
      const double seconds = i == kSlow ? slow_round : 0.05;
      // Started comes before the time passes and Ended after the round is published, so the looks
      // in between see this unit's round as under way and the others as waiting for their turn.
      turns_->Started(i);
      Pass(seconds);
      auto round = std::make_shared<Round>();
      const Moment now = clock_.Now();
      round->completed_at = now.steady;
      round->completed_unix = now.unix;
      states_[i]->Completed(round, seconds);
      turns_->Ended(i, seconds);
      // Looks once more with no time passed, so that the log sees this completion before the next
      // unit starts.
      Look();
    }
    Pass(kPause);
  }

  // Declared before the states that are built with it, so it is constructed first and destroyed
  // last.
  testing::HandClock clock_;
  std::vector<std::unique_ptr<ServeState>> states_;
  std::vector<ServeState*> raw_;
  std::unique_ptr<LineTurns> turns_;
  std::vector<StateLog> logs_;
  std::vector<std::vector<std::string>> said_;  // what each unit's log said, in order
  std::vector<std::string> overdue_lines_;
};

TEST_F(LineLogTest, OnlyTheSlowUnitIsOverdueAndEachOverdueIsClosedOnce) {
  // Slow rounds of 20 s between fast ones, twice a slow one after a slow
  // one, and one of 65 s that outlasts the stale boundary.
  const double slow_rounds[] = {0.05, 20, 0.05, 20, 20, 0.05, 9, 0.05, 65, 0.05, 0.05};
  // The logs and clock carry over from turn to turn, and the expected words depend on this order:
  // whether a round is late is judged by the length of the one before it.
  for (const double slow : slow_rounds) Turn(slow);

  using Said = std::vector<std::string>;
  for (std::size_t i = 0; i < kUnits; ++i) {
    if (i == kSlow) continue;
    // Fast units see the 65 s round as stale data, then recover.
    const Said expected = {"first round", "data stale", "recovered"};
    // The rounds of 20 s and 9 s leave no trace here: a unit that waits while another is polled is
    // not overdue.
    EXPECT_EQ(said_[i], expected) << "cab" << i;
  }
  // The slow unit: a 20 s or 9 s round after a fast one is late (past 2 s),
  // one after a 20 s round is not (within 40 s); the 65 s round goes stale.
  const Said slow = {"first round", "round overdue", "recovered", "round overdue",
                     "recovered",   "round overdue", "recovered", "round overdue",
                     "data stale",  "recovered"};
  // Four overdue rounds are expected: the first two 20 s rounds that follow a fast one, the 9 s
  // round and the 65 s round. The last of them is closed by "data stale", the others by
  // "recovered".
  EXPECT_EQ(said_[kSlow], slow);
  // The limit after a fast round is 2 s and the log looks every 0.25 s, so the first look past the
  // limit must already report it, with a time that begins "2.".
  for (const std::string& line : overdue_lines_) {
    EXPECT_NE(line.find("Z kp36ctl serve: round overdue: its round under way has taken 2."),
              std::string::npos)
        << line;
  }
}

// Which feeders are in alarm, counted alike by the overview and the unit
// page: the unit's alarm flags and switch-alarm state; a switched-off or
// idle feeder, or one whose switch word reads invalid, is not.
TEST(Feeders, InAlarmAreCountedAlikeByTheOverviewAndThePage) {
  struct Case {
    const char* name;
    std::function<void(kp36::FeederReading&)> set;
    bool in_alarm;
  };
  // Each case changes a default reading, which by itself counts as closed and not in alarm. The
  // switched-off feeder with a switch alarm shows that being off does not hide an alarm.
  const Case cases[] = {
      {"closed", [](kp36::FeederReading&) {}, false},
      {"switched off", [](kp36::FeederReading& f) { f.switch_open = true; }, false},
      {"open switch word", [](kp36::FeederReading& f) { f.switch_state = kp36::State::kOpen; },
       false},
      {"idle", [](kp36::FeederReading& f) { f.switch_state = kp36::State::kIdle; }, false},
      {"invalid switch word",
       [](kp36::FeederReading& f) { f.switch_state = kp36::State::kInvalid; }, false},
      {"switched off with a switch alarm",
       [](kp36::FeederReading& f) { f.switch_open = f.switch_alarm = true; }, true},
      {"switch word in alarm", [](kp36::FeederReading& f) { f.switch_state = kp36::State::kAlarm; },
       true},
      {"over-current level 1", [](kp36::FeederReading& f) { f.overcurrent1 = true; }, true},
      {"over-current level 2", [](kp36::FeederReading& f) { f.overcurrent2 = true; }, true},
  };
  for (const Case& c : cases) {
    auto round = std::make_shared<Round>();
    // A completion time of now keeps the unit fresh; for stale data the overview gives null and
    // not a count, as the Site test below expects.
    round->completed_at = Clock::now();
    // The reading is changed before PageValues is called, because a round's texts are rendered at
    // the first request.
    c.set(round->cabinet.feeders[17]);
    const Json::Value page = ParseJson(round->PageValues());
    EXPECT_EQ(page["feeders_in_alarm"].asInt(), c.in_alarm ? 1 : 0) << c.name;
    // The page has each feeder as an array, and its element 3 is the alarm flag; this checks that
    // the flag sits on the right feeder as well as in the count.
    EXPECT_EQ(page["feeders"][17][3].asBool(), c.in_alarm) << c.name;

    ServeState state("RTU /dev/ttyUSB0 9600 8N1 slave 1", {}, 0, "cab");
    state.Completed(round, 0.01);
    const Site site({&state}, "");
    EXPECT_EQ(ParseJson(site.UnitsJson())[0]["feeders_in_alarm"].asInt(), c.in_alarm ? 1 : 0)
        << c.name;
  }
}

// A round's texts are rendered when first asked for, from that round alone:
// a snapshot taken before the next round was published still shows its own
// round, whichever is rendered first, and threads that ask at once all get
// the same text.
TEST(Round, TextsAreRenderedOnDemandFromTheirOwnRound) {
  ServeState state("RTU /dev/ttyUSB0 9600 8N1 slave 1", {}, 0, "cab");
  std::vector<Cabinet> cabinets(2);
  // The older cabinet has one active alarm and one feeder in alarm, the newer none, so a text
  // taken from the wrong round shows in the counts.
  cabinets[0].alarms.resize(3);
  cabinets[0].alarms[1].active = true;
  cabinets[0].feeders[4].overcurrent1 = true;
  std::vector<Snapshot> snapshots;
  for (const Cabinet& cabinet : cabinets) {
    auto round = std::make_shared<Round>();
    round->completed_at = Clock::now();
    round->cabinet = cabinet;
    round->name = state.name();
    state.Completed(round, 0.01);
    // Each snapshot is taken before the next round is published, so snapshots[0] must go on
    // showing the older round afterwards.
    snapshots.push_back(state.Take());
  }
  const auto active_alarms = [](const std::string& json) {
    int active = 0;
    for (const Json::Value& alarm : ParseJson(json)) active += alarm["active"].asBool();
    return active;
  };
  for (std::size_t first : {1u, 0u}) {  // the newer round's texts asked for first
    const Snapshot& shown = snapshots[first];
    // Sized before the threads start, so each thread writes to its own element, and none of them
    // moves; no lock is needed.
    std::vector<std::array<std::string, 3>> bodies(4);
    std::vector<std::thread> askers;
    for (auto& body : bodies) {
      askers.emplace_back([&shown, &body] {
        body = {Respond("/api/state", shown).body, Respond("/alarms", shown).body,
                Exposition(shown)};
      });
    }
    // Joining comes before any body is read, and before `shown`, which the threads hold by
    // reference, goes out of scope.
    for (std::thread& asker : askers) asker.join();
    const bool alarmed = first == 0;
    // The expected metrics are rendered straight from the cabinet, apart from the round's own
    // rendering, and must appear unbroken in the exposition.
    const std::string values = CabinetMetrics(cabinets[first], "cab");
    for (const auto& body : bodies) {
      EXPECT_EQ(body[0], bodies.front()[0]) << "round " << first;
      EXPECT_EQ(ParseJson(body[0])["cabinet"]["feeders_in_alarm"].asInt(), alarmed ? 1 : 0);
      EXPECT_EQ(active_alarms(body[1]), alarmed ? 1 : 0) << "round " << first;
      EXPECT_NE(body[2].find(values), std::string::npos) << "round " << first;
    }
  }
}

// Active alarms the most severe first (over-current level 2 before level
// 1, states last, the catalogue's order within one severity), and the line
// table's values that an alarm is about marked with its worst severity.
TEST(PageState, AlarmsBySeverityAndTheLineValuesTheyAreAbout) {
  Cabinet cabinet;
  // The marks are expected under the line whose letter the alarm's name begins with, so the second
  // line needs its own letter.
  cabinet.lines[1].letter = 'B';
  // The severities are mixed on purpose, and the order in this list serves as the catalogue's
  // order when two alarms have the same severity.
  const char* const names[] = {"A路进线总开关状态",      "A路进线防雷器失效告警",
                               "A路进线A相电流过流一级", "B路进线C相电压欠压",
                               "A路进线A相电流过流二级", "A路进线电压过频",
                               "温湿度传感器温度越限",   "B路进线A相电压缺相"};
  for (const char* name : names) {
    bench::AlarmReport alarm;
    alarm.name = name;
    alarm.id = std::string("id ") + name;
    alarm.active = true;
    cabinet.alarms.push_back(alarm);
  }
  cabinet.alarms.push_back(cabinet.alarms.front());
  // Were this inactive alarm counted, it would add an entry to the list and a mark on a current of
  // line B, and both checks below would fail.
  cabinet.alarms.back().name = "B路进线B相电流过流二级";
  cabinet.alarms.back().active = false;  // inactive: neither listed nor marked
  const Json::Value page = ParseJson(CabinetJson(cabinet));

  std::vector<std::string> order;
  for (const Json::Value& alarm : page["alarms"]) {
    order.push_back(std::to_string(alarm["severity"].asInt()) + " " + alarm["name"].asString());
  }
  // Within severity 1 the alarms keep their order in `names`, second before eighth; the state
  // comes last although it was added first.
  EXPECT_EQ(order, (std::vector<std::string>{"0 A路进线A相电流过流二级", "1 A路进线防雷器失效告警",
                                             "1 B路进线A相电压缺相", "2 A路进线A相电流过流一级",
                                             "2 B路进线C相电压欠压", "3 A路进线电压过频",
                                             "3 温湿度传感器温度越限", "4 A路进线总开关状态"}));

  const Json::Value& a = page["lines"][0]["alarms"];
  const Json::Value& b = page["lines"][1]["alarms"];
  // Members come sorted by name. The main switch's state and the failed arrester are listed as
  // alarms but are about no value in the table, so they mark nothing.
  EXPECT_EQ(a.getMemberNames(), (std::vector<std::string>{"current_a", "frequency"}));
  EXPECT_EQ(a["current_a"][0].asInt(), 0) << "the worst of level 1 and level 2";
  // The mark holds the worst severity and then the names, joined in catalogue order, so level 1
  // stands first here though level 2 sets the severity.
  EXPECT_EQ(a["current_a"][1].asString(), "A路进线A相电流过流一级，A路进线A相电流过流二级");
  EXPECT_EQ(a["frequency"][0].asInt(), 3);
  EXPECT_EQ(b.getMemberNames(), (std::vector<std::string>{"voltage_a", "voltage_c"}));
  EXPECT_EQ(b["voltage_a"][0].asInt(), 1);
  EXPECT_EQ(b["voltage_c"][0].asInt(), 2);
}

// A line of two units, east always fresh, west in each state: the overview,
// the site's health and west's own paths tell west's state and never its
// old or missing values as known.
TEST(Site, EachUnitsStateIsToldAndUnknownValuesAreNull) {
  struct Case {
    const char* name;
    double age;      // of west's round; < 0: west has none
    bool abandoned;  // a round of west abandoned since
    const char* state;
    int healthz;
    int document;
  };
  const Case cases[] = {
      {"no data", -1, false, "no_data", 503, 503},
      {"fresh", 0.5, false, "fresh", 200, 200},
      {"trouble", 0.5, true, "trouble", 200, 200},
      {"stale", 75, false, "stale", 503, 503},
  };
  const auto round_of_age = [](double age, const std::string& document) {
    auto round = std::make_shared<Round>();
    // These ages run on with the real clock. A round 0.5 s old has about 1.5 s left before the 2 s
    // limit makes it overdue, so the checks of one case must not take longer.
    round->completed_at = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(age));
    round->completed_unix = kNow - age;
    round->document = std::make_shared<const std::string>(document);
    round->cabinet.alarms.resize(3);
    round->cabinet.alarms[1].active = true;
    round->cabinet.feeders[4].overcurrent1 = true;
    return round;
  };
  for (const Case& c : cases) {
    ServeState east("RTU /dev/ttyUSB0 9600 8N1 slave 1", {}, 0, "east");
    ServeState west("RTU /dev/ttyUSB0 9600 8N1 slave 2", {}, 0, "west");
    // Both units report the line open, which the text of the site's health below relies on.
    east.Opened();
    west.Opened();
    east.Completed(round_of_age(0.5, "{\"east\":1}"), 0.01);
    if (c.age >= 0) west.Completed(round_of_age(c.age, "{\"west\":1}"), 0.01);
    // Reported after the round is published, so that the failure counts as one since the shown
    // round.
    if (c.abandoned) west.Abandoned(ErrorKind::kTimeout, "no answer within 1000 ms", 1.0);
    const Site site({&east, &west}, "<title>KP36HW7260 配电柜</title>");
    // The result is dereferenced without a check, so use this only for paths that the site
    // answers.
    const auto get = [&](const std::string& path) {
      return *site.Respond(path, Clock::time_point::min());
    };

    const Json::Value units = ParseJson(get("/api/units").body);
    ASSERT_EQ(units.size(), 2u) << c.name;
    EXPECT_EQ(units[0]["state"].asString(), "fresh") << c.name;
    EXPECT_EQ(units[1]["state"].asString(), c.state) << c.name;
    // Fresh and trouble data count as known; for no data and stale data the overview must give
    // null, since a zero would read as "no alarms".
    const bool known = c.healthz == 200;
    EXPECT_EQ(units[1]["active_alarms"], known ? Json::Value(1) : Json::Value()) << c.name;
    EXPECT_EQ(units[1]["feeders_in_alarm"], known ? Json::Value(1) : Json::Value()) << c.name;
    // A stale unit still tells its age; only a unit that never completed a round has none.
    EXPECT_EQ(units[1]["age_seconds"].isNull(), c.age < 0) << c.name;
    // The link's word follows the cause: an abandoned round gives "failing", no round yet
    // "waiting", and a round too old without a failure "overdue".
    EXPECT_EQ(units[1]["link"].asString(),
              c.abandoned ? "failing" : (c.age < 0 ? "waiting" : (known ? "ok" : "overdue")))
        << c.name;

    // serve is alive whatever west's data are worth; west's own health says those.
    const Reply health = get("/healthz");
    EXPECT_EQ(health.status, 200) << c.name;
    // A unit in trouble is not counted as fresh, so the count is 2 only when west is fresh too.
    EXPECT_EQ(health.body, std::string("ok: serve is alive; the line is open; ") +
                               (std::string(c.state) == "fresh" ? "2" : "1") +
                               " of 2 unit(s) fresh\n")
        << c.name;
    EXPECT_EQ(get("/unit/west/healthz").status, c.healthz) << c.name;
    EXPECT_EQ(get("/unit/east/healthz").status, 200) << c.name;
    const Reply document = get("/unit/west/document.json");
    EXPECT_EQ(document.status, c.document) << c.name;
    // On a refusal the body is a message and not the document, so only the state header is checked
    // then.
    if (c.document == 200) {
      EXPECT_EQ(document.body, "{\"west\":1}") << c.name;
    }
    EXPECT_EQ(document.Header("Kp36-Data-State"), c.state) << c.name;
    EXPECT_EQ(get("/unit/east/document.json").body, "{\"east\":1}") << c.name;
    EXPECT_EQ(Sample(get("/metrics").body, "kp36_data_stale{cabinet=\"west\"}"), known ? 0 : 1)
        << c.name;
  }
}

}  // namespace
}  // namespace kp36ctl::serve
