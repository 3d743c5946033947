// The /metrics page's build line and process figures.
#include "host/metrics_page.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "host/build_info.h"
#include "host/process_figures.h"

namespace {

TEST(MetricsPage, NamesTheBuildAndTheProcessFigures) {
  const std::string page = MetricsText(ServerFigures{});
  const std::string build = std::string("kmap_build_info{version=\"") + ThisBuild().version +
                            "\",revision=\"" + ThisBuild().revision + "\"} 1\n";
  EXPECT_NE(page.find(build), std::string::npos) << page;
  ServerFigures failing;
  failing.run_log_write_failures = 3;
  failing.run_log_failing = true;
  const std::string told = MetricsText(failing);
  EXPECT_NE(told.find("\nkmap_run_log_write_failures_total 3\n"), std::string::npos);
  EXPECT_NE(told.find("\nkmap_run_log_failing 1\n"), std::string::npos);
  for (const char* family : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                             "process_max_fds", "process_start_time_seconds"})
    EXPECT_NE(page.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
}

TEST(MetricsPage, ProcessFiguresAreThisProcesssOwn) {
  const ProcessFigures figures = ReadProcessFigures();
  EXPECT_GT(figures.resident_bytes, 1u << 20);
  EXPECT_GE(figures.open_fds, 3u);  // at least the standard descriptors
  EXPECT_GE(figures.max_fds, figures.open_fds);
  const double now = double(time(nullptr));
  EXPECT_LE(figures.start_time_seconds, now + 1);
  EXPECT_GT(figures.start_time_seconds, now - 3600);
  EXPECT_GE(figures.cpu_seconds, 0.0);
}

// Prometheus's own checker (Debian's prometheus package) finds nothing to
// say about the page: names, HELP and TYPE lines, units and suffixes.
TEST(MetricsPage, PassesPromtoolCheckMetrics) {
  ASSERT_EQ(system("command -v promtool >/dev/null"), 0)
      << "promtool is missing (scripts/install-deps.sh installs it)";
  ServerFigures figures;
  figures.connections = 2;
  figures.run_log_failing = true;
  const std::string page = MetricsText(figures);
  FILE* check = popen("promtool check metrics 2>&1", "w");
  ASSERT_NE(check, nullptr);
  fwrite(page.data(), 1, page.size(), check);
  const int status = pclose(check);
  EXPECT_EQ(WEXITSTATUS(status), 0) << page;
}

}  // namespace
