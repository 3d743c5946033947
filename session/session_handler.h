// The commands a session answers itself, as plain functions.
//
// A handler reads the request (the packet and the session as it stands),
// asks the server what it needs through SessionServices, and records what
// it does on SessionEffects: replies, changes of the session's state, run
// log lines, packets for other sessions, a hand-over to the database side.
// The session applies the effects after the handler returns (Session::Apply),
// in this order: state, replies, then the rest. A handler touches no
// connection, so tests call it with a fake SessionServices and read the
// effects.
//
// Thread rule: a handler runs on a command thread with its session's slot
// locked, except inside SessionServices::WithOwnSlotReleased and
// SessionServices::CopySessions, which release it and report whether the
// session is still there afterwards.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/login_settings.h"
#include "mapdata/served_maps.h"
#include "mapdata/tile_data.h"
#include "protocol/admin_records.h"
#include "protocol/server_state.h"
#include "protocol/tile_records.h"
#include "session/db_request.h"
#include "session/session_context.h"
#include "session/session_state.h"

class RunLog;
class ServerControl;

// One packet for the session that sent it, with the session as it stood
// when the packet arrived.
struct SessionRequest {
  uint16_t cmd = 0;
  int32_t param = 0;
  const uint8_t* body = nullptr;
  int32_t length = 0;
  const SessionIdentity* session = nullptr;
  const PositionRules* positions = nullptr;
  int sock = 0;
  int slot = 0;               // the socket's slot number, which the key challenge names
  uint32_t peer_address = 0;  // network order
  std::string_view peer;      // as log lines show it
  uint32_t now = 0;           // seconds since 1970
};

// What a console's session list copies of a session while its slot is locked.
struct SessionCopy {
  int sock = 0;
  bool is_requester = false;
  uint64_t machine_code = 0;
  uint32_t address = 0;  // network order
  int32_t last_cmd = 0;
  uint32_t last_cmd_time = 0;
  uint32_t login_time = 0;
  uint8_t readonly_level = 0;
  std::string user_name;
  int64_t my_id = 0;
  uint16_t client_desc2 = 0;
  uint8_t pc_flag = 0;
  uint32_t bytes_received = 0, bytes_sent = 0;
};

// A packet for other sessions, delivered one slot at a time with the own
// slot released; a target found through the logged-in user map must still
// hold that login.
struct Relay {
  struct Target {
    int sock;
    bool check_serial;
    int32_t serial;
  };
  uint16_t cmd = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> body;
  std::vector<Target> targets;
  // Users logged in on other nodes (cluster mode): sent through PushRouter.
  std::vector<int64_t> remote_users = {};
};

// A request for the database side. When it is refused (the database side
// is not connected) the session sends `if_refused` and writes `log_if_refused`.
struct DbHandOver {
  uint16_t cmd = 0;
  int32_t param = 0;
  std::vector<uint8_t> body;
  std::vector<ReplyPacket> if_refused;
  std::string log_if_refused;
  // A position report: the time the store interval counts from once taken.
  std::optional<uint32_t> stored_time_if_taken;
};

struct SessionEffects {
  // Replies to the requester, in order.
  std::vector<ReplyPacket> replies;
  void Reply(uint16_t cmd, uint8_t flags, int32_t param, const void* body = nullptr, size_t length = 0);
  // Run-log lines, formatted as printf does.
  std::vector<std::string> log_lines;
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

  // State changes.
  std::optional<int> kind;  // the login kind the session becomes (counted under it)
  std::optional<int> readonly_level;
  std::optional<int64_t> my_id;
  struct Client {
    uint64_t machine_code;
    uint16_t desc1, desc2;
    uint8_t pc_flag;
  };
  std::optional<Client> client;  // what a login record says of the client
  struct Key {
    uint8_t key[kIdeaKeySize];
    uint32_t login_time;
  };
  std::optional<Key> key;                // the packet key from now on
  std::optional<uint16_t> last_command;  // the console's last command, at the request's time

  // Beyond the session.
  std::optional<DbHandOver> hand_over;
  std::optional<Relay> relay;
  std::vector<uint8_t> forward_to_admins;  // a live position for every console (empty: none)
  struct Tile {
    TileRequest request;
    bool served;  // false: the map is switched off, answered as missing at once
  };
  std::optional<Tile> tile;
  struct Cancel {
    uint16_t cmd;
    int32_t request_id;
  };
  std::optional<Cancel> cancel;
  bool relaunch = false;  // the installed program starts once the reply is queued
};

// What handlers reach of the server. ContextServices implements it over the
// SessionContext for one session; tests fake it.
class SessionServices {
 public:
  virtual ~SessionServices() = default;
  virtual LoginSettings Login() = 0;
  virtual SessionContext::AccessRules Access() = 0;
  virtual ServedMaps Served() = 0;
  virtual tagServerState State() = 0;
  virtual std::string MachineCodeText(uint64_t code) = 0;
  virtual bool HasMachine(uint64_t code) = 0;
  virtual std::vector<MapClientEntry> Machines() = 0;
  virtual std::optional<SessionRegistry::UserSession> FindUser(int64_t presence_id) = 0;
  // True when `presence_id` is logged in on another node of the cluster.
  virtual bool OnlineElsewhere(int64_t presence_id) { return false; }
  // True on a cluster node (ClusterNodeId set).
  virtual bool InCluster() { return false; }
  virtual std::vector<int> SocketsOfKinds(int kind_mask) = 0;
  // Copies every session on `socks` whose kind is in `kind_mask`, one slot
  // at a time with the own slot released; false when the own session is
  // gone afterwards (the handler then returns kSessionGone at once).
  virtual bool CopySessions(const std::vector<int>& socks, int kind_mask, std::vector<SessionCopy>* out) = 0;
  // Runs `work` with the own slot released; false as CopySessions.
  virtual bool WithOwnSlotReleased(const std::function<void()>& work) = 0;
  // Ends the user or anonymous session `target` names (Session::Close, as
  // the idle reaper does), with the own slot released; `*ended` says whether
  // such a session was there. False as CopySessions.
  virtual bool EndSession(const tagEndSession& target, bool* ended) = 0;
  // The host's settings writers and restarts; null when there is none.
  virtual ServerControl* control() = 0;
  virtual RunLog& run_log() = 0;
};

// What a handler returns: the session goes on, or it ends, or it is gone
// (another session holds the slot now: nothing of it may be touched).
constexpr int kSessionGoesOn = 0;
constexpr int kSessionEnds = -2;
constexpr int kSessionGone = -3;

using SessionHandler = int (*)(const SessionRequest&, SessionServices&, SessionEffects&);

// The handler of `code`, or null; the codes that have one, for the start-up check.
SessionHandler FindSessionHandler(uint16_t code);
std::vector<uint16_t> SessionHandlerCodes();

// Login and the session's own commands (login_handlers.cpp, map_handlers.cpp).
int HandleKeyChallenge(const SessionRequest&, SessionServices&, SessionEffects&);      // connection accepted
int HandleConnectionClosed(const SessionRequest&, SessionServices&, SessionEffects&);  // 2
int HandleLogin(const SessionRequest&, SessionServices&, SessionEffects&);             // 701
int HandleTime(const SessionRequest&, SessionServices&, SessionEffects&);
int HandleCancel(const SessionRequest&, SessionServices&, SessionEffects&);
int HandleTile(const SessionRequest&, SessionServices&, SessionEffects&);           // 711
int HandleElevationTile(const SessionRequest&, SessionServices&, SessionEffects&);  // 281
int HandleMapSources(const SessionRequest&, SessionServices&, SessionEffects&);
int HandlePositionReport(const SessionRequest&, SessionServices&, SessionEffects&);  // 725

// The console's commands (admin_commands.cpp, admin_relays.cpp, program_upgrade.cpp).
int HandleAdminSettings(const SessionRequest&, SessionServices&, SessionEffects&);         // 101
int HandleWriteMapSettings(const SessionRequest&, SessionServices&, SessionEffects&);      // 103
int HandleWriteDbSettings(const SessionRequest&, SessionServices&, SessionEffects&);       // 105
int HandleWriteLoginMap(const SessionRequest&, SessionServices&, SessionEffects&);         // 107
int HandleListAdmins(const SessionRequest&, SessionServices&, SessionEffects&);            // 121
int HandleListUsers(const SessionRequest&, SessionServices&, SessionEffects&);             // 123
int HandleActAsUser(const SessionRequest&, SessionServices&, SessionEffects&);             // 149
int HandleReadRunLog(const SessionRequest&, SessionServices&, SessionEffects&);            // 151
int HandleRelayRealtimeCommand(const SessionRequest&, SessionServices&, SessionEffects&);  // 153
int HandleRelayRealtimeData(const SessionRequest&, SessionServices&, SessionEffects&);     // 154, 155
int HandleRelayNotice(const SessionRequest&, SessionServices&, SessionEffects&);           // 161
int HandleUploadProgram(const SessionRequest&, SessionServices&, SessionEffects&);         // 157
int HandleInstallProgram(const SessionRequest&, SessionServices&, SessionEffects&);        // 159
int HandleEndSession(const SessionRequest&, SessionServices&, SessionEffects&);            // 177

// The reply to a tile request: the tile when `tile` holds one, else the
// request echoed with no tile.
ReplyPacket TileReply(const TileRequest& request, const TileData& tile);
