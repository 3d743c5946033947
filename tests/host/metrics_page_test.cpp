// The /metrics page's build line and process figures.
#include "host/metrics_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "host/build_info.h"
#include "host/process_figures.h"

namespace {

// Default figures must still carry a build-info line of value 1, labelled from ThisBuild. Raising
// the failure counters and flags shows them as a counter and a 0/1 gauge. Each of the five
// process_ families gets a TYPE line.
TEST(MetricsPage, NamesTheBuildAndTheProcessFigures) {
  const std::string page = MetricsText(ServerFigures{});
  const std::string build = std::string("kmap_build_info{version=\"") + ThisBuild().version +
                            "\",revision=\"" + ThisBuild().revision + "\"} 1\n";
  // A search, not equality: the page holds many other lines.
  EXPECT_NE(page.find(build), std::string::npos) << page;
  ServerFigures failing;
  failing.run_log_write_failures = 3;
  failing.run_log_failing = true;
  const std::string told = MetricsText(failing);
  // The newline on each side makes the name start a line and 3 be the whole value, so a value such
  // as 33 would not match.
  EXPECT_NE(told.find("\nkmap_run_log_write_failures_total 3\n"), std::string::npos);
  EXPECT_NE(told.find("\nkmap_run_log_failing 1\n"), std::string::npos);
  failing.attachment_write_failures = 4;
  failing.attachment_failing = true;
  const std::string uploads = MetricsText(failing);
  EXPECT_NE(uploads.find("\nkmap_attachment_write_failures_total 4\n"), std::string::npos);
  EXPECT_NE(uploads.find("\nkmap_attachment_failing 1\n"), std::string::npos);
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"})
    EXPECT_NE(page.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
}

// A histogram per timed request, its buckets cumulative as the page shows them.
TEST(MetricsPage, ShowsEachLatencyHistogram) {
  // Worked through the buckets: 80 µs, 2 ms and 30 s. le=0.0001 (100 µs) holds 1, 0.001 still 1,
  // and 0.0025 reaches 2 with the 2 ms one. 10 stays at 2, and only +Inf counts the 30 s one,
  // giving 3. The sum is 30 + 0.002 + 0.00008 = 30.00208.
  LatencyHistogram tile;
  tile.Observe(std::chrono::microseconds(80));
  tile.Observe(std::chrono::milliseconds(2));
  tile.Observe(std::chrono::seconds(30));
  ServerFigures figures;
  // Only the tile slot is filled; time_query, login and database still appear, with zero counts,
  // sums and +Inf buckets.
  figures.latencies[size_t(TimedRequest::kTile)] = tile.Read();
  const std::string page = MetricsText(figures);
  for (const char* line : {
           "# TYPE kmap_request_duration_seconds histogram\n",
           "kmap_request_duration_seconds_bucket{request=\"tile\",le=\"0.0001\"} 1\n",
           "kmap_request_duration_seconds_bucket{request=\"tile\",le=\"0.001\"} 1\n",
           "kmap_request_duration_seconds_bucket{request=\"tile\",le=\"0.0025\"} 2\n",
           "kmap_request_duration_seconds_bucket{request=\"tile\",le=\"10\"} 2\n",
           "kmap_request_duration_seconds_bucket{request=\"tile\",le=\"+Inf\"} 3\n",
           "kmap_request_duration_seconds_sum{request=\"tile\"} 30.00208\n",
           "kmap_request_duration_seconds_count{request=\"tile\"} 3\n",
           "kmap_request_duration_seconds_count{request=\"time_query\"} 0\n",
           "kmap_request_duration_seconds_bucket{request=\"login\",le=\"+Inf\"} 0\n",
           "kmap_request_duration_seconds_sum{request=\"database\"} 0\n",
       })
    EXPECT_NE(page.find(line), std::string::npos) << line;
}

TEST(MetricsPage, ProcessFiguresAreThisProcesssOwn) {
  const ProcessFigures figures = ReadProcessFigures();
  // More than 1 MiB (1 << 20) resident shows the figure was read from the running process rather
  // than left at zero.
  EXPECT_GT(figures.resident_bytes, 1u << 20);
  EXPECT_GE(figures.open_fds, 3u);  // at least the standard descriptors
  EXPECT_GE(figures.max_fds, figures.open_fds);
  const double now = double(time(nullptr));
  EXPECT_LE(figures.start_time_seconds, now + 1);
  // The start time must lie within the last hour and at most one second after now.
  EXPECT_GT(figures.start_time_seconds, now - 3600);
  EXPECT_GE(figures.cpu_seconds, 0.0);
}

// Prometheus's own checker (Debian's prometheus package) finds nothing to
// say about the page: names, HELP and TYPE lines, units and suffixes.
TEST(MetricsPage, PassesPromtoolCheckMetrics) {
  // A missing promtool fails the test rather than skipping it.
  ASSERT_EQ(system("command -v promtool >/dev/null"), 0)
      << "promtool is missing (scripts/install-deps.sh installs it)";
  ServerFigures figures;
  figures.connections = 2;
  figures.run_log_failing = true;
  figures.attachment_failing = true;
  LatencyHistogram login;
  login.Observe(std::chrono::milliseconds(3));
  figures.latencies[size_t(TimedRequest::kLogin)] = login.Read();
  const std::string page = MetricsText(figures);
  // The page goes to promtool's standard input, and 2>&1 sends its findings to the test's output.
  FILE* check = popen("promtool check metrics 2>&1", "w");
  ASSERT_NE(check, nullptr);
  fwrite(page.data(), 1, page.size(), check);
  const int status = pclose(check);
  // WEXITSTATUS pulls promtool's exit code out of pclose's status; nonzero means it found a
  // problem, and the page is printed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << page;
}

}  // namespace
