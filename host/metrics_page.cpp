#include "host/metrics_page.h"

namespace {

void Family(std::string& page, const char* name, const char* type, const char* help) {
  page += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string& page, const char* name, const char* labels, uint64_t value) {
  page += std::string(name) + labels + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string MetricsText(const ServerFigures& f) {
  std::string page;
  Family(page, "kmap_sessions", "gauge", "Logged-in sessions by kind.");
  Sample(page, "kmap_sessions", "{kind=\"administrator\"}", f.administrator_sessions);
  Sample(page, "kmap_sessions", "{kind=\"anonymous\"}", f.anonymous_sessions);
  Sample(page, "kmap_sessions", "{kind=\"user\"}", f.user_sessions);
  Family(page, "kmap_connections", "gauge", "Open client connections.");
  Sample(page, "kmap_connections", "", f.connections);
  Family(page, "kmap_packets_received_total", "counter", "Packets received from clients.");
  Sample(page, "kmap_packets_received_total", "", f.packets_in);
  Family(page, "kmap_packets_sent_total", "counter", "Packets sent to clients.");
  Sample(page, "kmap_packets_sent_total", "", f.packets_out);
  Family(page, "kmap_bytes_received_total", "counter", "Bytes received from clients.");
  Sample(page, "kmap_bytes_received_total", "", f.bytes_in);
  Family(page, "kmap_bytes_sent_total", "counter", "Bytes sent to clients.");
  Sample(page, "kmap_bytes_sent_total", "", f.bytes_out);
  Family(page, "kmap_queue_length", "gauge", "Entries waiting in the work queues.");
  Sample(page, "kmap_queue_length", "{queue=\"command\"}", f.command_queue);
  Sample(page, "kmap_queue_length", "{queue=\"send\"}", f.send_queue);
  Sample(page, "kmap_queue_length", "{queue=\"database\"}", f.database_queue);
  Family(page, "kmap_replies_waiting", "gauge", "Replies built and not yet written out.");
  Sample(page, "kmap_replies_waiting", "", f.replies_waiting);
  Family(page, "kmap_database_status", "gauge", "Database: 0 not started, 1 starting or failing, 2 connected.");
  Sample(page, "kmap_database_status", "", uint64_t(f.database_status));
  Family(page, "kmap_tiles_served_total", "counter", "Map tiles answered with data.");
  Sample(page, "kmap_tiles_served_total", "", f.tiles_served);
  return page;
}
