#include "host/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "config/attachment_folder.h"
#include "config/listen_address.h"
#include "config/login_settings.h"
#include "config/run_log_settings.h"
#include "config/setting_checks.h"
#include "config/setting_values.h"
#include "foundation/diag_log.h"
#include "foundation/text_convert.h"
#include "host/admin_password.h"
#include "host/command_routing.h"
#include "host/machine_code_command.h"
#include "mapdata/map_table.h"
#include "mapdata/tile_store_key.h"
#include "net/traffic_counters.h"
#include "protocol/command_codes.h"
#include "session/session.h"

Server::Server(SettingsStore store)
    : store_(std::move(store)),
      run_log_(LoadRunLogSettings(store_)),
      engine_([this] { return new Session(&context_); }),
      context_(&engine_, &run_log_, &map_data_) {
  context_.SetControl(this);
}

namespace {

constexpr int kKeptFreeHeapBytes = 64 << 20;

// Far above any sensible cache; guards the shift against a mistyped value.
constexpr int32_t kMaxTileCacheMB = 1 << 16;

// Each reader keeps its own store connections; beyond this many they only
// contend for the same queue.
constexpr int32_t kMaxTileReaders = 64;

// Comma-separated IPv4 addresses, in network order. A start refuses a list
// with an unreadable item before it gets here (CheckStoredSettings).
std::vector<uint32_t> ReadAddressList(const std::string& text) {
  std::vector<uint32_t> addresses;
  std::istringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    in_addr address{};
    if (inet_pton(AF_INET, item.c_str(), &address) == 1) addresses.push_back(address.s_addr);
  }
  return addresses;
}

// The engine's settings; a missing value or one out of range takes the
// default of the key table.
EngineLimits LoadEngineLimits(const SettingsStore& store) {
  // The engine's own defaults (for tests that make an engine) are the keys'.
  static_assert(EngineLimits{}.max_per_address == IntSetting("MaxConnectionsPerAddress").fallback());
  static_assert(EngineLimits{}.prelogin_idle_seconds == uint32_t(IntSetting("LoginIdleSeconds").fallback()));
  static_assert(EngineLimits{}.workers == IntSetting("NetWorkers").fallback());
  static_assert(EngineLimits{}.max_connections == IntSetting("MaxConnections").fallback());
  auto read = [&store](IntSetting key, int32_t low, int32_t high) {
    int32_t value = ReadInt(store, key);
    return value >= low && value <= high ? value : key.fallback();
  };
  EngineLimits limits;
  limits.workers = read("NetWorkers", 0, 256);
  limits.max_connections = read("MaxConnections", 0, kSlotCount - 1);
  limits.max_per_address = read("MaxConnectionsPerAddress", 1, kSlotCount - 1);
  limits.prelogin_idle_seconds = uint32_t(read("LoginIdleSeconds", 1, int32_t(limits.idle_seconds)));
  limits.listen_address = ReadListenAddress(store);
  limits.proxy_protocol_from = ReadAddressList(ReadText(store, "ProxyProtocolFrom"));
  return limits;
}

// The engine only says that every bind failed; a bind of our own says why,
// so that a port below 1024 without the capability is not reported as taken.
std::string WhyBindFails(uint32_t listen_address, uint16_t port) {
  const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int error = EADDRINUSE;
  if (sock >= 0) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = listen_address;
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
    close(sock);
  }
  if (error == EACCES || error == EPERM)
    return "permission denied (a port below 1024 needs CAP_NET_BIND_SERVICE, or run as root)";
  if (error == EADDRNOTAVAIL)
    return "ListenAddress " + ListenAddressText(listen_address) + " is not on this machine";
  return "the address is in use";
}

}  // namespace

Server::~Server() {
  Stop();
}

void Server::LoadSettings() {
  LoginSettings login;
  LoadLoginSettings(store_, &login);
  context_.SetLoginSettings(login);
  context_.SetCodec(CodecFromStore(store_));
  LoadMapServiceSettings(store_, &map_settings_);
  map_settings_.server_machine_code = ComputeServerMachineCode(store_);
  DatabaseSettings& db = db_settings_;
  LoadDatabaseSettings(store_, &db);
  PublishServiceSettings();
}

void Server::EnsureAdminPassword() {
  LoginSettings login = context_.Login();
  if (HasAdminPassword(login)) return;
  AdminPasswordOutcome outcome = SetUpAdminPassword(store_);
  if (outcome.made) {
    CopyUtf8ToField(outcome.digest, login.admin_pwd, sizeof login.admin_pwd);
    context_.SetLoginSettings(login);
  }
  run_log_.Write("%s", outcome.notice.c_str());
  fprintf(stderr, "KMapService: %s\n", outcome.notice.c_str());
}

void Server::PublishServiceSettings() {
  // Cached tiles and open stores may belong to files the new table no
  // longer names, or that were replaced since they were opened.
  map_data_.StoresChanged();
  MapTableEntry table[kMaxMapTableEntries] = {};
  int count =
      BuildMapTable(map_settings_.map_path, map_settings_.map_select, map_settings_.share_flag == 0, table);
  context_.SetServiceSettings(map_settings_, db_settings_, reinterpret_cast<const uint8_t*>(table), count);
}

bool Server::Start(std::string* error) {
  // Replies of some 20 KB are built on one thread and freed on another; with
  // glibc's default the freed tops of the thread heaps go back to the kernel
  // at 128 KB and the next replies fault their pages in again.
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeapBytes);
  RoutingReport routing = CheckCommandRouting();
  if (!routing.ok()) {
    *error = "the command table and the handlers disagree: " + routing.errors.front();
    return Failed(error);
  }
  // A value the server cannot use stops the start with its reason, rather
  // than running with a default the operator did not choose.
  const std::vector<std::string> problems = CheckStoredSettings(store_);
  if (!problems.empty()) {
    *error = problems.front();
    if (problems.size() > 1)
      *error += " (and " + std::to_string(problems.size() - 1) + " more: see config check)";
    return Failed(error);
  }
  LoadSettings();
  run_log_.Write("KMapService start");
  // Before the port opens, so that the first console finds the password in
  // place; a start that then fails keeps it (the file still holds it).
  EnsureAdminPassword();
  // The engine has a default port of its own for port 0; it must be the key's.
  static_assert(Engine::kDefaultPort == IntSetting("ListenPort").fallback());
  int32_t stored = ReadInt(store_, "ListenPort");
  uint16_t port = stored > 0 && stored <= 65535 ? uint16_t(stored) : Engine::kDefaultPort;
  engine_.SetLimits(LoadEngineLimits(store_));
  // Before the port opens: the first login already needs the directory.
  if (!StartCluster(error)) return Failed(error);
  if (!engine_.Start(port)) {
    EndCluster();
    const uint32_t address = engine_.Limits().listen_address;
    *error = engine_.ListenError() == -2
                 ? "cannot listen on port " + std::to_string(port) + ": " + WhyBindFails(address, port)
                 : "cannot create the listening socket on port " + std::to_string(port);
    return Failed(error);
  }
  db_service_.ClearFirstFailure();
  // A console may already be connected and writing settings, which restarts
  // these threads: it waits until they have started.
  std::lock_guard<std::mutex> hold(settings_write_lock_);
  if (map_settings_.map_service_on) StartMapService();
  if (db_settings_.user_service_on) {
    run_log_.Write("Start user service");
    db_service_.SetAttachmentFolder(LoadAttachmentFolder(store_));
    // Made (or checked) now, so that an unusable folder is known before the first upload.
    if (!db_service_.Attachments().Prepare())
      run_log_.Write("The attachment upload folder '%s' cannot be used: uploads are refused",
                     db_service_.Attachments().folder().c_str());
    db_service_.StartDbThreads(db_settings_);
  }
  const int32_t metrics_port = ReadInt(store_, "MetricsPort");
  if (metrics_port > 0 && metrics_port <= 65535 && !metrics_.Start(uint16_t(metrics_port)))
    run_log_.Write("Metrics page not started, port %d is in use", metrics_port);
  running_ = true;
  return true;
}

// The run log is where the operator looks first; the caller puts the same
// reason on standard error, in the journal and in `RunError`'s neighbour.
bool Server::Failed(const std::string* error) {
  run_log_.Write("KMapService start failed: %s", error->c_str());
  return false;
}

ServerFigures Server::Figures() {
  ServerFigures figures;
  SessionRegistry& registry = context_.registry();
  figures.administrator_sessions = registry.SocketsOfKinds(kLoginAdmin).size();
  figures.anonymous_sessions = registry.SocketsOfKinds(kLoginAnonymous).size();
  figures.user_sessions = registry.SocketsOfKinds(kLoginUser).size();
  figures.connections = uint64_t(engine_.ConnectionCount());
  const TrafficCounters& traffic = Traffic();
  figures.packets_in = traffic.packets_in.load(std::memory_order_relaxed);
  figures.packets_out = traffic.packets_out.load(std::memory_order_relaxed);
  figures.bytes_in = traffic.bytes_in.load(std::memory_order_relaxed);
  figures.bytes_out = traffic.bytes_out.load(std::memory_order_relaxed);
  figures.command_queue = uint64_t(engine_.QueueLength(QueueKind::kCommand));
  figures.send_queue = uint64_t(engine_.QueueLength(QueueKind::kSend));
  figures.database_queue = db_service_.QueueLength();
  figures.replies_waiting = uint64_t(engine_.RepliesWaiting());
  figures.database_status = context_.db_status.load();
  figures.tiles_served = map_data_.TilesServed();
  figures.logins_total = LoginsTotal();
  figures.run_log_write_failures = run_log_.WriteFailures();
  figures.run_log_failing = run_log_.Failing();
  figures.attachment_write_failures = db_service_.Attachments().WriteFailures();
  figures.attachment_failing = db_service_.Attachments().Failing();
  for (int i = 0; i < kTimedRequestCount; ++i)
    figures.latencies[size_t(i)] = RequestLatency(TimedRequest(i)).Read();
  return figures;
}

// The map-data thread runs over the path with every "\" made "/"; an empty
// path starts nothing, and tiles are then answered without data.
void Server::StartMapService() {
  run_log_.Write("Start map service, the map-data path:%s", map_settings_.map_path);
  std::string path = map_settings_.map_path;
  for (char& c : path)
    if (c == '\\') c = '/';
  int32_t cache_mb = ReadInt(store_, "MapTileCacheMB");
  if (cache_mb < 0 || cache_mb > kMaxTileCacheMB) cache_mb = IntSetting("MapTileCacheMB").fallback();
  map_data_.SetCacheSizes(cache_mb, ReadInt(store_, "MapStorePageCacheKB"));
  int32_t readers = ReadInt(store_, "MapTileReaders");
  if (readers < 0 || readers > kMaxTileReaders) readers = IntSetting("MapTileReaders").fallback();
  map_data_.SetReaders(readers);
  if (!path.empty()) map_data_.Start(path, TileStoreKeyText(store_));
}

void Server::Poll() {
  if (!running_ || ReadInt(store_, "RemoteAllowListChange") == 0) return;
  WriteInt(store_, "RemoteAllowListChange", 0);
  LoginSettings login;
  LoadAllowList(store_, &login);
  context_.SetAllowList(login);
}

void Server::Stop() {
  if (!running_) return;
  running_ = false;
  metrics_.Stop();
  StopClusterPushes();
  // The listening socket first, then the map-data and database threads; the
  // engine closes every connection once its threads have ended.
  engine_.Stop();
  EndCluster();
  map_data_.Stop();
  db_service_.StopDbThreads();
  run_log_.Write("KMapService stop");
}
