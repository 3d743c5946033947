// SessionContext: what every session shares with the server: the engine,
// the run log, the map-data thread, the session registry, the database
// status, and the settings the login rules and the state block come from.
//
// The server worker replaces the settings (at start and when the allow list
// changes) while command threads read them, so settings are handed out as
// copies taken under the settings lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/login_settings.h"
#include "config/service_settings.h"
#include "config/settings_codec.h"
#include "foundation/event_lock.h"
#include "mapdata/served_maps.h"
#include "protocol/server_state.h"
#include "session/push_router.h"
#include "session/session_registry.h"

class Engine;
class RunLog;
class MapDataThread;
class DbQueue;
class ServerControl;

// Database status values shared with the database side.
constexpr int32_t kDbStatusNotStarted = 0;
constexpr int32_t kDbStatusStarting = 1;
constexpr int32_t kDbStatusConnected = 2;

class SessionContext {
 public:
  SessionContext(Engine* engine, RunLog* run_log, MapDataThread* map_data);

  Engine* engine() const { return engine_; }
  RunLog& run_log() const { return *run_log_; }
  MapDataThread* map_data() const { return map_data_; }
  SessionRegistry& registry() { return registry_; }
  // Every push to sessions beyond the caller's own goes through here.
  PushRouter& pushes() { return pushes_; }
  // The database side's queue; null until the server sets it.
  DbQueue* db_queue() const { return db_queue_; }
  void SetDbQueue(DbQueue* queue) { db_queue_ = queue; }
  // The host's settings writers and restarts; null until the server sets it.
  ServerControl* control() const { return control_; }
  void SetControl(ServerControl* control) { control_ = control; }

  // Settings: replaced as a whole or in parts by the server worker.
  void SetLoginSettings(const LoginSettings& login);
  void SetAllowList(const LoginSettings& login);
  void SetServiceSettings(const MapServiceSettings& map, const DatabaseSettings& db, const uint8_t* map_table,
                          int32_t map_count);
  LoginSettings Login();
  // The anonymous and user switches and the anonymous password digest.
  struct AccessRules {
    bool anonymous_on = false;
    bool anonymous_list_only = false;
    bool user_logins_on = false;
    std::string anonymous_pwd_digest;  // empty: no password
    std::string map_path;
  };
  AccessRules Access();
  // The maps with an enabled map table entry: only their tiles and source
  // definitions are sent.
  ServedMaps Served();

  // The state block with the current counters and database status.
  tagServerState State();

  // The codec of machine-code texts in log lines (keyed by the settings).
  void SetCodec(const SettingsTextCodec& codec);
  std::string MachineCodeText(uint64_t code);
  SettingsTextCodec Codec();

  std::atomic<int32_t> db_status{kDbStatusNotStarted};
  void SetDbStatusText(const std::string& text);

 private:
  Engine* engine_;
  RunLog* run_log_;
  MapDataThread* map_data_;
  SessionRegistry registry_;
  PushRouter pushes_{engine_, &registry_, run_log_};
  DbQueue* db_queue_ = nullptr;
  ServerControl* control_ = nullptr;

  EventLock settings_lock_;
  LoginSettings login_{};
  AccessRules access_;
  ServedMaps served_;
  tagServerState state_{};
  SettingsTextCodec codec_;
};
