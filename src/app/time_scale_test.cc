#include "app/time_scale.h"

#include <gtest/gtest.h>

namespace nuvra {
namespace {

using std::chrono::milliseconds;

// A duration d at a factor, and what it must become.
struct ScaleCase {
  const char* name;
  milliseconds d;
  double factor;
  milliseconds want;
};

TEST(TimeScaleTest, ParsesAPlainDecimalInRange) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1", 1.0},  {"1.0", 1.0}, {"0.25", 0.25},
      {".5", 0.5}, {"0.1", 0.1}, {"0.001", 0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTimeScale(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_DOUBLE_EQ(*got, c.want);
  }
}

TEST(TimeScaleTest, RefusesAnythingElse) {
  const char* cases[] = {"",     "0",    "0.0",  "1.01", "2",    "-0.5",
                         "+0.5", " 0.5", "0.5 ", "0,5",  "1e-1", "0x0.8",
                         "inf",  "nan",  ".",    "0.5.", "abc",  "0.5s"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto got = parseTimeScale(text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(got.error().is(errTimeScale));
  }
}

TEST(TimeScaleTest, ScalesToTheNearestMillisecondAndNeverToZero) {
  const ScaleCase cases[] = {
      {"factor 1 keeps it", milliseconds(24000), 1.0, milliseconds(24000)},
      {"a quarter", milliseconds(350), 0.25, milliseconds(88)},
      {"a tenth", milliseconds(12000), 0.1, milliseconds(1200)},
      {"zero stays zero", milliseconds(0), 0.25, milliseconds(0)},
      {"never below 1 ms", milliseconds(200), 0.001, milliseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scaled(c.d, c.factor), c.want);
  }
}

TEST(TimeScaleTest, DeadlinesStopAtTheFloor) {
  const ScaleCase cases[] = {
      {"above the floor", milliseconds(9000), 0.25, milliseconds(2250)},
      {"at the floor", milliseconds(9000), 1.0 / 30, milliseconds(300)},
      {"held at the floor", milliseconds(12000), 0.01, milliseconds(300)},
      {"a shorter one is kept", milliseconds(200), 0.01, milliseconds(200)},
      {"factor 1 keeps it", milliseconds(9000), 1.0, milliseconds(9000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scaledDeadline(c.d, c.factor), c.want);
  }

  // In the records: the deadlines stop there, the intervals go on.
  loopOptions loop;
  scaleDurations(0.01, loop);
  EXPECT_EQ(loop.tick, milliseconds(20));
  EXPECT_EQ(loop.heartbeatGap, milliseconds(240));
  EXPECT_EQ(loop.jobDeadline, kDeadlineFloor);
  cloudOptions central;
  scaleDurations(0.01, central);
  EXPECT_EQ(central.timeout, kDeadlineFloor);
  openCodeOptions openCode;
  scaleDurations(0.01, openCode);
  EXPECT_EQ(openCode.callTimeout, kDeadlineFloor);
  EXPECT_EQ(openCode.probeInterval, milliseconds(4));
  EXPECT_EQ(openCode.probeIntervals, 375);  // the start window: 1.5 s

  // The start window: 7 s unscaled, held at the floor below it.
  const struct {
    const char* name;
    double factor;
    milliseconds interval;
    int intervals;
  } windows[] = {
      {"above the floor", 0.25, milliseconds(88), 20},
      {"just below the floor", 0.2, milliseconds(70), 22},
      {"held at the floor", 0.05, milliseconds(18), 84},
      {"factor 1 keeps it", 1.0, milliseconds(350), 20},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    openCodeOptions o;
    scaleDurations(w.factor, o);
    EXPECT_EQ(o.probeInterval, w.interval);
    EXPECT_EQ(o.probeIntervals, w.intervals);
  }
  openCodeOptions shortWindow;
  shortWindow.probeIntervals = 2;  // 700 ms: below the floor, kept
  scaleDurations(0.01, shortWindow);
  EXPECT_EQ(shortWindow.probeInterval * shortWindow.probeIntervals,
            milliseconds(700));
}

// The durations that tests wait for move with the factor, those of nested
// records included; the limits on a sound outside program and what is not
// a duration stay.
TEST(TimeScaleTest, ScalesEveryDurationOfTheRecords) {
  loopOptions loop;
  scaleDurations(0.5, loop);
  EXPECT_EQ(loop.tick, milliseconds(1000));
  EXPECT_EQ(loop.heartbeatGap, milliseconds(12000));
  EXPECT_EQ(loop.proofRetry, milliseconds(10000));
  EXPECT_EQ(loop.jobDeadline, milliseconds(4500));
  EXPECT_EQ(loop.pairing.pollPeriod, milliseconds(2000));

  cloudOptions central;
  scaleDurations(0.5, central);
  EXPECT_EQ(central.timeout, milliseconds(6000));

  openCodeOptions openCode;
  scaleDurations(0.5, openCode);
  EXPECT_EQ(openCode.probeInterval, milliseconds(175));
  EXPECT_EQ(openCode.probeIntervals, 20);
  EXPECT_EQ(openCode.catalogWaits,
            (std::vector<milliseconds>{milliseconds(0), milliseconds(100),
                                       milliseconds(300), milliseconds(750)}));
  EXPECT_EQ(openCode.callTimeout, milliseconds(4500));
  EXPECT_EQ(openCode.versionDeadline, milliseconds(6000));
  EXPECT_EQ(openCode.statusDeadline, milliseconds(3000));
  EXPECT_EQ(openCode.connectTimeout, milliseconds(1000));
  EXPECT_EQ(openCode.probeTimeout, milliseconds(2000));

  agentHostOptions agent;
  scaleDurations(0.5, agent);
  EXPECT_EQ(agent.closeWait, milliseconds(3500));
}

}  // namespace
}  // namespace nuvra
