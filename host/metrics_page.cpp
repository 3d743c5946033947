/*
 * Builds the Prometheus text page from a snapshot of server figures. Each fixed family is written
 * as HELP and TYPE lines followed by its samples. A constant build-info gauge follows, then one
 * latency histogram per timed request. The process figures, read afresh on each call, come last.
 */
#include "host/metrics_page.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "host/build_info.h"
#include "host/process_figures.h"

namespace {

// A metric family whose samples carry their label text, braces included, next to a value.
struct Family {
  const char* name;
  const char* type;
  const char* help;
  // label set -> value; an empty label set is the family's single sample
  std::vector<std::pair<const char*, uint64_t>> samples;
};

// Prometheus writes bounds in their shortest form ("0.00025", "1", "2.5").
std::string BoundText(double bound) {
  char text[32];
  // %g keeps six significant digits and switches to exponent form below 1e-4, so 0.00005 prints as
  // "5e-05".
  snprintf(text, sizeof text, "%g", bound);
  return text;
}

std::string SecondsText(double seconds) {
  char text[32];
  // Nine significant digits for the summed seconds: 0.1234567891 prints as "0.123456789".
  snprintf(text, sizeof text, "%.9g", seconds);
  return text;
}

// One histogram family with a sample set per timed request.
std::string LatencyText(const ServerFigures& f) {
  const std::string name = "kmap_request_duration_seconds";
  std::string text = "# HELP " + name +
                     " Time from a request being handled to its reply being queued (database: from the "
                     "hand-over until its reply is built).\n# TYPE " +
                     name + " histogram\n";
  // The latency snapshots are indexed in the same order as kTimedRequestNames, which gives each
  // histogram its request label.
  for (int i = 0; i < kTimedRequestCount; ++i) {
    const LatencyHistogram::Snapshot& s = f.latencies[size_t(i)];
    const std::string request = std::string("request=\"") + kTimedRequestNames[i] + "\"";
    for (size_t b = 0; b < LatencyHistogram::kBounds.size(); ++b)
      text += name + "_bucket{" + request + ",le=\"" + BoundText(LatencyHistogram::kBounds[b]) + "\"} " +
              std::to_string(s.buckets[b]) + "\n";
    // The +Inf bucket and _count both take s.count, as the histogram format requires them to be
    // equal.
    text += name + "_bucket{" + request + ",le=\"+Inf\"} " + std::to_string(s.count) + "\n";
    text += name + "_sum{" + request + "} " + SecondsText(s.sum_seconds) + "\n";
    text += name + "_count{" + request + "} " + std::to_string(s.count) + "\n";
  }
  return text;
}

}  // namespace

std::string MetricsText(const ServerFigures& f) {
  // Families appear on the page in this order. Label text includes its braces, so an empty label
  // makes a bare sample such as "kmap_connections 3".
  const Family families[] = {
      {"kmap_sessions",
       "gauge",
       "Logged-in sessions by kind.",
       {{"{kind=\"administrator\"}", f.administrator_sessions},
        {"{kind=\"anonymous\"}", f.anonymous_sessions},
        {"{kind=\"user\"}", f.user_sessions}}},
      {"kmap_connections", "gauge", "Open client connections.", {{"", f.connections}}},
      {"kmap_packets_received_total", "counter", "Packets received from clients.", {{"", f.packets_in}}},
      {"kmap_packets_sent_total", "counter", "Packets sent to clients.", {{"", f.packets_out}}},
      {"kmap_bytes_received_total", "counter", "Bytes received from clients.", {{"", f.bytes_in}}},
      {"kmap_bytes_sent_total", "counter", "Bytes sent to clients.", {{"", f.bytes_out}}},
      {"kmap_queue_length",
       "gauge",
       "Entries waiting in the work queues.",
       {{"{queue=\"command\"}", f.command_queue},
        {"{queue=\"send\"}", f.send_queue},
        {"{queue=\"database\"}", f.database_queue}}},
      {"kmap_replies_waiting", "gauge", "Replies built and not yet written out.", {{"", f.replies_waiting}}},
      {"kmap_database_status",
       "gauge",
       "Database: 0 not started, 1 starting or failing, 2 connected.",
       {{"", uint64_t(f.database_status)}}},
      {"kmap_tiles_served_total", "counter", "Map tiles answered with data.", {{"", f.tiles_served}}},
      {"kmap_logins_total", "counter", "Successful client logins.", {{"", f.logins_total}}},
      {"kmap_run_log_write_failures_total",
       "counter",
       "Run-log lines and trims that could not be written.",
       {{"", f.run_log_write_failures}}},
      {"kmap_run_log_failing",
       "gauge",
       "1 while the run log cannot be written (a full disk), else 0.",
       {{"", f.run_log_failing ? 1u : 0u}}},
      {"kmap_attachment_write_failures_total",
       "counter",
       "Attachment upload pieces that could not be written to the upload folder.",
       {{"", f.attachment_write_failures}}},
      {"kmap_attachment_failing",
       "gauge",
       "1 while attachment uploads cannot be written (a full disk), else 0.",
       {{"", f.attachment_failing ? 1u : 0u}}},
  };
  std::string page;
  for (const Family& family : families) {
    page += std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " + family.name + " " +
            family.type + "\n";
    for (const auto& [labels, value] : family.samples)
      page += std::string(family.name) + labels + " " + std::to_string(value) + "\n";
  }
  // Always 1: the build shows in the labels, so a query can join it to any figure.
  const BuildInfo& build = ThisBuild();
  page += std::string("# HELP kmap_build_info The running program's version and source revision.\n") +
          "# TYPE kmap_build_info gauge\nkmap_build_info{version=\"" + build.version + "\",revision=\"" +
          build.revision + "\"} 1\n";
  // The process figures come from ReadProcessFigures at this call, not from `f`.
  return page + LatencyText(f) + ProcessFiguresText(ReadProcessFigures());
}
