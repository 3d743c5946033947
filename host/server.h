// Server: the server worker's start and stop sequence.
//
// Start loads the settings (login, map service with this machine's code,
// database), writes "KMapService start" to the run log, makes an
// administrator password when none is set, starts the network
// engine on ListenPort, the map-data thread when the map service is on and
// the database threads when the user service is on.
// With ClusterNodeId set, Start first connects to the cluster's Redis
// (RedisAddress) and fails when it cannot; the console's map-service and
// login-map writes are then published, and each node applies the others'
// (server_cluster.cpp).
// Poll reloads the console allow list when the change flag is set. Stop
// shuts the components down in order and writes "KMapService stop". Start,
// Poll and Stop are called from one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cluster/cluster_node.h"
#include "config/settings_store.h"
#include "db/db_service.h"
#include "foundation/run_log.h"
#include "host/metrics_server.h"
#include "mapdata/map_data_thread.h"
#include "net/engine.h"
#include "session/server_control.h"
#include "session/session_context.h"

class Server : public ServerControl {
 public:
  explicit Server(SettingsStore store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // False with a one-line reason in *error when a component cannot start.
  bool Start(std::string* error);
  // Called about once a second while the server runs.
  void Poll();
  void Stop();

  uint16_t Port() const { return engine_.Port(); }
  // The figures of the /metrics page. Safe from any thread while running.
  ServerFigures Figures();
  // Logins that succeeded since the start. Safe from any thread while running.
  uint64_t LoginsTotal() { return context_.registry().LoginsTotal(); }
  RunLog& Log() { return run_log_; }
  Engine& engine() { return engine_; }
  SessionContext& Sessions() { return context_; }

  // The console's settings writes and the program upgrade
  // (session/server_control.h; server_control.cpp).
  void WriteMapServiceSettings(const tagServerState& block,
                               const std::vector<MapClientEntry>& machines) override;
  void WriteDatabaseSettings(const tagDbSettingsRecord& record) override;
  void WriteLoginMap(const tagServerState& block) override;
  std::string ProgramDirectory() override;
  bool ReplaceProgram(const std::string& path, std::string* error) override;
  void Relaunch() override;
  // What Relaunch does: set by the run mode that can end this process and
  // start the replaced program; without it an installed upgrade waits for
  // the next start.
  void SetRelaunchHandler(std::function<void()> handler) { relaunch_handler_ = std::move(handler); }

 private:
  void LoadSettings();
  // Writes the reason of a failed start to the run log; returns false.
  bool Failed(const std::string* error);
  // A start without an administrator password makes one (host/admin_password.h)
  // and says where it is, on stderr and in the run log.
  void EnsureAdminPassword();
  void StartMapService();
  // Reloads the map-service and database settings into the sessions' view.
  void PublishServiceSettings();
  // The console's writes as this node carries them out, whichever node the
  // console is on.
  void ApplyMapServiceSettings(const tagServerState& block, const std::vector<MapClientEntry>& machines);
  void ApplyLoginMap(const tagServerState& block);

  // Cluster mode (server_cluster.cpp). Connects to Redis when ClusterNodeId
  // is set; false with the reason naming RedisAddress when it cannot.
  bool StartCluster(std::string* error);
  // Ends the pushes from other nodes; the directory stays usable until the
  // sessions have ended (they release their entries).
  void StopClusterPushes();
  void EndCluster();
  // On the bus's subscriber thread: a push from another node.
  void OnClusterPush(const ClusterPush& push);
  // Tells the other nodes of a console's settings write (`cmd`, `record`).
  void PublishSettingsWrite(uint16_t cmd, std::vector<uint8_t> record);

  SettingsStore store_;
  RunLog run_log_;
  MapDataThread map_data_;
  Engine engine_;
  SessionContext context_;
  DbService db_service_{&context_};
  MapServiceSettings map_settings_{};
  DatabaseSettings db_settings_{};
  bool running_ = false;
  // Settings writes from the command thread against Start/Stop.
  std::mutex settings_write_lock_;
  std::function<void()> relaunch_handler_;
  MetricsServer metrics_{[this] { return Figures(); }};
  std::unique_ptr<ClusterNode> cluster_;  // null for a single server
};
