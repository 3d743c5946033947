// The status panel's figures: read from the server's own /metrics page,
// turned into rates and kept for 15 minutes.
#include "console/status_history.h"

#include <gtest/gtest.h>

#include "host/metrics_page.h"

TEST(StatusHistoryTest, ReadsTheFiguresOfTheMetricsPage) {
  ServerFigures figures;
  figures.administrator_sessions = 1;
  figures.anonymous_sessions = 2;
  figures.user_sessions = 3;
  figures.connections = 7;
  figures.tiles_served = 1234;
  figures.database_status = 2;
  const std::optional<StatusSample> sample = SampleFromMetricsText(MetricsText(figures), 50);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->time, 50);
  EXPECT_EQ(sample->connections, 7u);
  EXPECT_EQ(sample->administrators, 1u);
  EXPECT_EQ(sample->anonymous, 2u);
  EXPECT_EQ(sample->users, 3u);
  EXPECT_EQ(sample->tiles_total, 1234u);
  EXPECT_EQ(sample->database_status, 2);
  EXPECT_GT(sample->memory_bytes, 0u);  // the process figures of the page

  EXPECT_FALSE(SampleFromMetricsText("", 0));
  EXPECT_FALSE(SampleFromMetricsText("<html>not found</html>\n", 0));
  EXPECT_FALSE(SampleFromMetricsText("# HELP other_total x\nother_total 5\n", 0));
}

TEST(StatusHistoryTest, CountersBecomeRatesAndOldPointsGo) {
  StatusHistory history;
  const auto at = [](double time, uint64_t tiles, uint64_t logins) {
    StatusSample sample;
    sample.time = time;
    sample.tiles_total = tiles;
    sample.logins_total = logins;
    return sample;
  };
  history.Add(at(1000, 100, 10));
  history.Add(at(1002, 140, 14));
  ASSERT_EQ(history.Points().size(), 2u);
  EXPECT_DOUBLE_EQ(history.Points()[0].tiles_per_second, 0);
  EXPECT_DOUBLE_EQ(history.Points()[1].tiles_per_second, 20);
  EXPECT_DOUBLE_EQ(*history.Points()[1].logins_per_second, 2);
  // The server started again: its counters count from zero.
  history.Add(at(1004, 6, 0));
  EXPECT_DOUBLE_EQ(history.Points()[2].tiles_per_second, 3);
  // A stop breaks the rates: the next point has none to compare with.
  history.Break();
  history.Add(at(1006, 500, 1));
  EXPECT_DOUBLE_EQ(history.Points()[3].tiles_per_second, 0);
  // Fifteen minutes later only the points of the window are left.
  history.Add(at(1006 + StatusHistory::kWindowSeconds, 500, 1));
  ASSERT_EQ(history.Points().size(), 2u);
  EXPECT_EQ(history.Points()[0].time, 1006);
}

TEST(StatusHistoryTest, ASourceWithoutALoginCounterHasNoLoginRate) {
  StatusHistory history;
  StatusSample sample;
  sample.time = 1;
  history.Add(sample);
  sample.time = 3;
  history.Add(sample);
  EXPECT_FALSE(history.Points()[1].logins_per_second);
}
