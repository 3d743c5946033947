// Reading a running server's /metrics page in tests: the page, one sample,
// and one histogram's buckets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tests/foundation/wait_until.h"

// GET /metrics from 127.0.0.1:port; the body, or empty.
inline std::string FetchMetrics(uint16_t port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    return "";
  }
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  send(sock, request.data(), request.size(), 0);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(sock, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, size_t(n));
  close(sock);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The page once it is served: the server opens it just after its client port.
inline std::string FetchMetricsWhenUp(uint16_t port) {
  std::string page;
  WaitUntil([&] { return !(page = FetchMetrics(port)).empty(); }, std::chrono::seconds(2),
            std::chrono::milliseconds(20));
  return page;
}

// The value of the sample `name` (with its labels) on the page, or -1.
inline double Sample(const std::string& page, const std::string& name) {
  std::regex line("(^|\n)" + std::regex_replace(name, std::regex(R"([{}"+])"), R"(\$&)") + " ([0-9.e+-]+)");
  std::smatch match;
  return std::regex_search(page, match, line) ? std::stod(match[2]) : -1;
}

// One request kind of the latency histogram as the page shows it.
struct LatencySamples {
  std::vector<double> buckets;  // in page order, +Inf last
  double count = -1, sum = -1;
};

inline LatencySamples Latency(const std::string& page, const std::string& request) {
  const std::string name = "kmap_request_duration_seconds";
  LatencySamples samples;
  const std::regex bucket(name + "_bucket\\{request=\"" + request + "\",le=\"[^\"]+\"\\} ([0-9]+)");
  for (std::sregex_iterator it(page.begin(), page.end(), bucket), end; it != end; ++it)
    samples.buckets.push_back(std::stod((*it)[1]));
  samples.count = Sample(page, name + "_count{request=\"" + request + "\"}");
  samples.sum = Sample(page, name + "_sum{request=\"" + request + "\"}");
  return samples;
}
