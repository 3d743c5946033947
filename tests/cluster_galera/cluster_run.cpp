/*
 * Runs the cluster script as a child process and reads what it prints. Start forks the script with
 * its output in run.out, then rereads that file every 200 ms, recording "name value" lines in
 * parts_ until a line reads "ready"; Part and Port look those values up afterwards. The destructor
 * stops the script, then deletes the folder unless KMAP_KEEP_CLUSTER is set.
 */
#include "cluster_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

std::string FirstLine(const std::string& path) {
  // An unreadable file leaves getline failing and the line empty.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool ClusterRun::Start(int base_port, int timeout_s) {
  char pattern[] = "/tmp/kmap-cluster-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  folder_ = pattern;
  // The databases may run as another account (see the script): they must
  // reach their folders below this one.
  chmod(folder_.c_str(), 0755);
  const std::string out = folder_ + "/run.out";
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    setpgid(0, 0);
    setenv("KMAP_CLUSTER_BASE_PORT", std::to_string(base_port).c_str(), 1);
    setenv("KMAP_CLUSTER_DIR", (folder_ + "/cluster").c_str(), 1);
    // stdout truncates run.out and stderr appends to it, so both streams end up in the one file
    // the parent reads.
    if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
    const std::string script = std::string(KMAP_SOURCE_DIR) + "/scripts/run-cluster.sh";
    execl(script.c_str(), script.c_str(), (char*)nullptr);
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "ready") return true;
      for (const char* name : {"front", "redis", "admin-password-file", "db-user", "db-password-file"})
        if (line.rfind(std::string(name) + " ", 0) == 0) parts_[name] = line.substr(std::strlen(name) + 1);
      for (const char* kind : {"node", "galera"})
        if (line.rfind(std::string(kind) + " ", 0) == 0 && line.size() > std::strlen(kind) + 3)
          parts_[line.substr(0, std::strlen(kind) + 2)] = line.substr(std::strlen(kind) + 3);
    }
    // The script exited before printing "ready", so no process is left to stop.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

ClusterRun::~ClusterRun() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits up to 600 × 100 ms, 60 seconds, for the script to exit.
    for (int waited = 0; waited < 600 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!folder_.empty() && !getenv("KMAP_KEEP_CLUSTER")) std::system(("rm -rf '" + folder_ + "'").c_str());
}

std::string ClusterRun::Part(const std::string& name) const {
  auto it = parts_.find(name);
  return it == parts_.end() ? std::string() : it->second;
}

int ClusterRun::Port(const std::string& name) const {
  const std::string address = Part(name);
  const size_t colon = address.find(':');
  return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

std::string ClusterRun::Output() const {
  std::ifstream in(folder_ + "/run.out");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
