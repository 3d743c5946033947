// ClusterRun: scripts/run-cluster.sh as a test's fixture. Start runs the
// script in a folder of its own and waits for its "ready"; the parts it
// printed are then known by name. The destructor stops the script with
// SIGTERM (which stops every process it started) and waits for it.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>

class ClusterRun {
 public:
  ClusterRun() = default;
  ~ClusterRun();
  ClusterRun(const ClusterRun&) = delete;
  ClusterRun& operator=(const ClusterRun&) = delete;

  // Starts the cluster on ports from `base_port` up; false (with the
  // script's output in Output()) when it is not ready within `timeout_s`.
  bool Start(int base_port, int timeout_s = 170);

  // The value of the line "<name> ..." the script printed ("node 1",
  // "galera 2", "front", "db-user", ...): what follows the name.
  std::string Part(const std::string& name) const;
  // The port of a "127.0.0.1:PORT" part.
  int Port(const std::string& name) const;
  std::string Output() const;
  const std::string& folder() const { return folder_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::map<std::string, std::string> parts_;
};

// The first line of a file, empty when it cannot be read.
std::string FirstLine(const std::string& path);
