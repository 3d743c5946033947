/*
 * Serves the browser administration page over httplib: its HTML, the Leaflet files, map tiles and
 * a set of JSON routes. Each route handler turns the request JSON into one or more AdminLink
 * requests and turns the binary reply records back into JSON. Every JSON answer carries an "error"
 * key, which is empty from Ok or holds a localised text from Error. Failure maps a link outcome to
 * such an error, or to null when a reply came. LogIn opens the link and loads the server's map
 * table into tiles_, which tile requests read; Maps reloads it. Live reports the positions and
 * message counts that the link has gathered from broadcasts.
 */
#include "console/admin_page.h"

#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/messages.h"
#include "config/setting_values.h"
#include "config/settings_codec.h"
#include "console/admin_records.h"
#include "console/console_assets.h"
#include "i18n/localization.h"
#include "mapdata/tile_store_key.h"
#include "protocol/admin_records.h"
#include "protocol/command_codes.h"
#include "protocol/login_results.h"
#include "protocol/server_state.h"

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
// Every user id a message to everyone goes to is one 31 request; the
// server answers each.
constexpr int kMessageTimeoutMs = 3000;

// The id's four bytes in host order, used as the body of every request by id here. Callers narrow
// int64 ids to int32 before passing them.
std::vector<uint8_t> IdBody(int32_t id) {
  std::vector<uint8_t> body(sizeof id);
  std::memcpy(body.data(), &id, sizeof id);
  return body;
}

// The record's bytes exactly as they lie in memory, including any padding.
template <typename Record>
std::vector<uint8_t> BodyOf(const Record& record) {
  std::vector<uint8_t> body(sizeof record);
  std::memcpy(body.data(), &record, sizeof record);
  return body;
}

// Sets "error" to an empty string, overwriting any error already in `answer`; the page reads an
// empty error as success.
json Ok(json answer = json::object()) {
  answer["error"] = "";
  return answer;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Gives nullopt only when the file cannot be opened; an empty file gives an empty text.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

json AdministrationPage::Error(const char* key) {
  return {{"error", Text(key)}};
}

// Gives a null json for kReply, so each caller tests is_null() and goes on. kNoAnswer falls out of
// the switch to the no-answer error.
json AdministrationPage::Failure(const AdminLink::Answer& answer) {
  switch (answer.outcome) {
    case AdminLink::Outcome::kReply:
      return json();
    case AdminLink::Outcome::kRefused:
      return Error("UTF8_ADM_REFUSED_READONLY");
    case AdminLink::Outcome::kClosed:
      return Error("UTF8_ADM_NOT_CONNECTED");
    case AdminLink::Outcome::kNoAnswer:
      break;
  }
  return Error("UTF8_ADM_NO_ANSWER");
}

json AdministrationPage::LogIn(const json& body) {
  // The server port comes from the stored "ListenPort" setting, and the machine code sent is 0.
  const int32_t port = ReadInt(store_, "ListenPort");
  // The password is handed to the proof and dropped with the request.
  const std::optional<int32_t> result = link_.Open(uint16_t(port), body.value("password", ""), 0);
  if (!result) return Error("UTF8_ADM_NO_SERVER");
  if (*result != kLoginResultAdminOk)
    return Error(*result == kLoginResultAdminAddressRefused ? "UTF8_ADM_ADDRESS_REFUSED"
                                                            : "UTF8_ADM_LOGIN_REFUSED");
  // A failed map load does not fail the login; tiles_ simply keeps its earlier configuration.
  LoadMaps();
  return Ok();
}

json AdministrationPage::LogOut() {
  link_.Close();
  return Ok();
}

bool AdministrationPage::LoadMaps() {
  const AdminLink::Answer answer = link_.Ask(CMD_ADMIN_GET_SETTINGS, 0, {}, CMD_ADMIN_GET_SETTINGS_REPLY);
  if (answer.outcome != AdminLink::Outcome::kReply || answer.packet.body.size() < sizeof(tagServerState))
    return false;
  tagServerState state;
  std::memcpy(&state, answer.packet.body.data(), sizeof state);
  // The table is copied out of the state record into a local array. The count is clamped, so a
  // negative count becomes 0 and one above the table size becomes kMaxMapTableEntries, and
  // Configure never reads past the table. The map path is cut at its first NUL or at the field's
  // size.
  MapTableEntry table[kMaxMapTableEntries];
  std::memcpy(table, state.mapTable, sizeof table);
  const int count = std::clamp(state.nMapCount, 0, kMaxMapTableEntries);
  tiles_.Configure(table, count,
                   std::string(state.szMapPath, strnlen(state.szMapPath, sizeof state.szMapPath)),
                   TileStoreKeyText(store_));
  return true;
}

json AdministrationPage::Users() {
  // Both lists must answer: the first failure is returned, so the page gets both lists or neither.
  const AdminLink::Answer users = link_.Ask(CMD_ADMIN_USER_LIST, 0, {}, CMD_ADMIN_USER_LIST_REPLY);
  if (json failure = Failure(users); !failure.is_null()) return failure;
  const AdminLink::Answer groups = link_.Ask(CMD_ADMIN_GROUP_LIST, 0, {}, CMD_ADMIN_GROUP_LIST_REPLY);
  if (json failure = Failure(groups); !failure.is_null()) return failure;
  json answer = Ok({{"users", json::array()}, {"groups", json::array()}});
  for (const tagUserRecord& user : RecordsOf<tagUserRecord>(users.packet.body))
    answer["users"].push_back(UserJson(user));
  for (const tagGroupRecord& group : RecordsOf<tagGroupRecord>(groups.packet.body))
    answer["groups"].push_back(GroupJson(group));
  return answer;
}

std::string AdministrationPage::StoredPassword(int64_t id) {
  // Fetches the whole user list again and gives the matching user's password, cut at its first
  // NUL. It gives an empty text when no record matches.
  const AdminLink::Answer users = link_.Ask(CMD_ADMIN_USER_LIST, 0, {}, CMD_ADMIN_USER_LIST_REPLY);
  for (const tagUserRecord& user : RecordsOf<tagUserRecord>(users.packet.body))
    if (user.id == id) return std::string(user.passwd, strnlen(user.passwd, sizeof user.passwd));
  return "";
}

json AdministrationPage::SaveUser(const json& body) {
  const UserForm form = UserFormOf(body);
  const bool new_account = body.value("new", false);
  if (std::string refusal = UserFormRefusal(form, new_account); !refusal.empty())
    return Error(refusal.c_str());
  std::string stored;
  // An empty form password means the stored password is kept, so it is fetched and sent again with
  // the request.
  if (form.password.empty()) {
    stored = StoredPassword(form.id);
    // A read-only administrator's list carries no passwords; the server
    // refuses its write anyway, but an empty password must never be stored.
    if (stored.empty()) return Error("UTF8_ADM_PASSWORD_NEEDED");
  }
  const std::optional<std::vector<uint8_t>> request = UserWriteBody(form, stored, CodecFromStore(store_));
  // Once the request is built, the copy of the password in `stored` is overwritten with zeros.
  stored.assign(stored.size(), '\0');
  if (!request) return Error("UTF8_ADM_DEVICE_INVALID");
  const AdminLink::Answer answer = link_.Ask(CMD_ADMIN_SAVE_USER, 0, *request, CMD_ADMIN_USER_SAVED);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  // A reply with nParam 0 means the server did not save the user.
  if (answer.packet.head.nParam == 0) return Error("UTF8_ADM_NOT_DONE");
  return Ok();
}

json AdministrationPage::DeleteUser(const json& body) {
  const int64_t id = body.value("id", int64_t(0));
  // Reserved ids are refused here, before any request is sent; the id then goes to the server
  // narrowed to int32.
  if (IsReservedUserId(id)) return Error("UTF8_ADM_ID_RESERVED");
  const AdminLink::Answer answer =
      link_.Ask(CMD_ADMIN_DELETE_USER, 0, IdBody(int32_t(id)), CMD_ADMIN_USERS_DELETED);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  return answer.packet.head.nParam ? Ok() : Error("UTF8_ADM_NOT_DONE");
}

json AdministrationPage::UserDetails(int64_t id) {
  const AdminLink::Answer devices =
      link_.Ask(CMD_ADMIN_GET_USER_LOGIN_LIMIT, 0, IdBody(int32_t(id)), CMD_ADMIN_USER_LOGIN_LIMIT);
  if (json failure = Failure(devices); !failure.is_null()) return failure;
  const AdminLink::Answer tracking =
      link_.Ask(CMD_ADMIN_GET_USER_STA, 0, IdBody(int32_t(id)), CMD_ADMIN_GET_USER_STA_REPLY);
  if (json failure = Failure(tracking); !failure.is_null()) return failure;
  json answer = Ok({{"devices", DeviceTexts(devices.packet.body, CodecFromStore(store_))}});
  const std::vector<tagStaSettings> settings = RecordsOf<tagStaSettings>(tracking.packet.body);
  // When no tracking record matches, defaults carrying only this id are shown. If several records
  // match, the last one wins.
  tagStaSettings own{};
  own.id = int32_t(id);
  for (const tagStaSettings& s : settings)
    if (s.id == id) own = s;
  answer["tracking"] = StaSettingsJson(own);
  const AdminLink::Answer detail =
      link_.Ask(CMD_ADMIN_READ_DETAIL, 0, IdBody(int32_t(id)), CMD_ADMIN_READ_DETAIL_REPLY);
  // The stored detail is optional: it is left out when there is no reply or the body is shorter
  // than kUserDetailSize. The sync time is read as int32 and shown as unsigned, so its bits are
  // kept.
  if (detail.outcome == AdminLink::Outcome::kReply && detail.packet.body.size() >= kUserDetailSize) {
    int32_t value, sync;
    std::memcpy(&value, detail.packet.body.data() + kUserDetailValueOffset, 4);
    std::memcpy(&sync, detail.packet.body.data() + kUserDetailSyncOffset, 4);
    answer["detail"] = {
        {"stored", detail.packet.head.nParam != 0}, {"value", value}, {"sync_time", uint32_t(sync)}};
  }
  return answer;
}

json AdministrationPage::SaveGroup(const json& body) {
  tagGroupRecord group{};
  group.id = body.value("id", 0);
  group.parentid = body.value("parent", 0);
  const std::string name = body.value("name", "");
  // The name must be 1 to 31 bytes. The record is zero-initialised, so every byte after the name
  // stays zero.
  if (name.empty() || name.size() > 31) return Error("UTF8_ADM_NAME_INVALID");
  std::memcpy(group.name, name.data(), name.size());
  const AdminLink::Answer answer = link_.Ask(CMD_ADMIN_SAVE_GROUP, 0, BodyOf(group), CMD_ADMIN_GROUP_SAVED);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  return answer.packet.head.nParam ? Ok() : Error("UTF8_ADM_NOT_DONE");
}

json AdministrationPage::DeleteGroup(const json& body) {
  const AdminLink::Answer answer =
      link_.Ask(CMD_ADMIN_DELETE_GROUPS, 0, IdBody(body.value("id", 0)), CMD_ADMIN_GROUPS_DELETED);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  return answer.packet.head.nParam ? Ok() : Error("UTF8_ADM_NOT_DONE");
}

json AdministrationPage::Online() {
  // Each online-session record in the reply becomes one JSON entry.
  const AdminLink::Answer answer = link_.Ask(CMD_ADMIN_LIST_USERS, 0, {}, CMD_ADMIN_LIST_USERS_REPLY);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  json sessions = json::array();
  for (const tagOnlineUser& entry : RecordsOf<tagOnlineUser>(answer.packet.body))
    sessions.push_back(OnlineUserJson(entry));
  return Ok({{"sessions", sessions}});
}

json AdministrationPage::EndSession(const json& body) {
  // The session as the list showed it: a socket that another session took
  // over since is left alone by the server. The machine code travels as
  // text, which JavaScript numbers cannot hold exactly.
  tagEndSession target{};
  target.nSocket = body.value("socket", 0);
  target.nMyId = body.value("id", int64_t{0});
  const std::string machine = body.value("machine", std::string());
  char* end = nullptr;
  // The machine code is read in base 10, and it is accepted only when parsing reaches the end of
  // the text. "12a" or an empty text is refused, as is a socket that is not positive.
  target.nMachineCode = std::strtoull(machine.c_str(), &end, 10);
  if (target.nSocket <= 0 || machine.empty() || *end != '\0') return Error("UTF8_ADM_NOT_DONE");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&target);
  const AdminLink::Answer answer =
      link_.Ask(CMD_ADMIN_END_SESSION, 0, {bytes, bytes + sizeof target}, CMD_ADMIN_END_SESSION_REPLY);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  // The session counts as ended only when nParam is exactly 1.
  return answer.packet.head.nParam == 1 ? Ok() : Error("UTF8_ADM_NOT_DONE");
}

json AdministrationPage::Maps() {
  // Reloads the table from the server on every call, so the list follows any change made there.
  if (!LoadMaps()) return Error("UTF8_ADM_NO_ANSWER");
  json maps = json::array();
  for (const MapTableEntry& entry : tiles_.Maps())
    maps.push_back(
        {{"number", entry.map_number}, {"name", std::string(entry.name, strnlen(entry.name, 64))}});
  return Ok({{"maps", maps}});
}

json AdministrationPage::LatestPositions() {
  // The tracking settings of every user say who has stored positions; only
  // those are asked for theirs (145 has no answer for a user without).
  const AdminLink::Answer all =
      link_.Ask(CMD_ADMIN_GET_USER_STA, 0, IdBody(kAllUsers), CMD_ADMIN_GET_USER_STA_REPLY);
  if (json failure = Failure(all); !failure.is_null()) return failure;
  const AdminLink::Answer users = link_.Ask(CMD_ADMIN_USER_LIST, 0, {}, CMD_ADMIN_USER_LIST_REPLY);
  if (json failure = Failure(users); !failure.is_null()) return failure;
  // A failed or empty answer for one user yields no records, and that user is skipped. The
  // latest-position reply needs no handling here: Ask keeps a CMD_COMP_SEND_STA reply as the
  // user's position, and Live then reports it.
  for (const tagUserRecord& user : RecordsOf<tagUserRecord>(users.packet.body)) {
    const AdminLink::Answer own =
        link_.Ask(CMD_ADMIN_GET_USER_STA, 0, IdBody(user.id), CMD_ADMIN_GET_USER_STA_REPLY);
    const std::vector<tagStaSettings> records = RecordsOf<tagStaSettings>(own.packet.body);
    if (records.empty() || records[0].newest == 0) continue;
    link_.Ask(CMD_ADMIN_GET_LATEST_STA, 0, MakeLatestStaRequest(user.id, 0), CMD_COMP_SEND_STA);
  }
  return Live();
}

json AdministrationPage::Live() {
  // Polling first brings in every broadcast that arrived since the last call. "connected" turns
  // false once the server has closed the link.
  const bool connected = link_.Poll();
  json positions = json::array();
  for (const auto& [id, position] : link_.Positions()) {
    json point = PointJson(position.point);
    point["id"] = id;
    positions.push_back(point);
  }
  // Taking the arrivals resets the count, so each message is reported by one Live call only.
  return Ok({{"connected", connected}, {"positions", positions}, {"messages", link_.TakeMessageArrivals()}});
}

json AdministrationPage::Track(const json& body) {
  const int64_t id = body.value("id", int64_t(0));
  // Histories get a 10 s wait instead of the default 3 s. "from" and "to" default to 0. The points
  // are parsed from after the request-sized head at the start of the reply.
  const AdminLink::Answer answer =
      link_.Ask(CMD_ADMIN_GET_USER_HISTORY_STA, 0,
                MakeHistoryStaRequest(id, body.value("from", 0u), body.value("to", 0u)),
                CMD_ADMIN_GET_USER_HISTORY_STA_REPLY, 10000);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  json points = json::array();
  for (const tagPositionPoint& point : ParsePoints(answer.packet.body, sizeof(tagHistoryStaRequest)))
    points.push_back(PointJson(point));
  // The server stops a history reply at kMaxHistoryPoints: a full reply
  // means the range holds more.
  const bool capped = points.size() >= kMaxHistoryPoints;
  return Ok({{"points", points}, {"capped", capped}, {"cap", kMaxHistoryPoints}});
}

json AdministrationPage::SaveTracking(const json& body) {
  const int32_t id = body.value("id", 0);
  if (IsReservedUserId(id)) return Error("UTF8_ADM_ID_RESERVED");
  tagStaSettings base{};
  // The current settings are read first, so fields missing from the form keep their stored values.
  // If the read fails, the base holds defaults and only the id.
  const AdminLink::Answer read =
      link_.Ask(CMD_ADMIN_GET_USER_STA, 0, IdBody(id), CMD_ADMIN_GET_USER_STA_REPLY);
  for (const tagStaSettings& s : RecordsOf<tagStaSettings>(read.packet.body))
    if (s.id == id) base = s;
  base.id = id;
  const tagStaSettings settings = StaSettingsOf(body, base);
  const AdminLink::Answer answer =
      link_.Ask(CMD_ADMIN_SET_USER_STA, 0, BodyOf(settings), CMD_ADMIN_SET_USER_STA_REPLY);
  if (json failure = Failure(answer); !failure.is_null()) return failure;
  return answer.packet.head.nParam ? Ok() : Error("UTF8_ADM_NOT_DONE");
}

json AdministrationPage::Messages() {
  const AdminLink::Answer counts = link_.Ask(CMD_ADMIN_UNREAD_MSGS, 0, {}, CMD_ADMIN_UNREAD_MSGS_REPLY);
  if (json failure = Failure(counts); !failure.is_null()) return failure;
  json messages = json::array();
  // The texts are collected only when the server reports more than zero unread messages. Texts
  // already read, and those marked as the console's own, are left out.
  if (counts.packet.head.nParam > 0) {
    // The texts: the consoles' own inbox (user 9999), unread ones first.
    for (const ClientPacket& packet : link_.Collect(CMD_GET_SRV_MSG, 0, {}, CMD_SRV_MSG)) {
      std::optional<json> message = ServerMessageJson(packet.body);
      if (message && !(*message)["read"].get<bool>() && !(*message)["mine"].get<bool>())
        messages.push_back(*message);
    }
  }
  return Ok({{"messages", messages}});
}

json AdministrationPage::SendMessage(const json& body) {
  const std::string text = body.value("text", "");
  // The text must be 1 to 4095 bytes.
  if (text.empty() || text.size() >= 4096) return Error("UTF8_ADM_TEXT_INVALID");
  std::vector<int64_t> recipients;
  if (body.value("everyone", false)) {
    const AdminLink::Answer users = link_.Ask(CMD_ADMIN_USER_LIST, 0, {}, CMD_ADMIN_USER_LIST_REPLY);
    if (json failure = Failure(users); !failure.is_null()) return failure;
    for (const tagUserRecord& user : RecordsOf<tagUserRecord>(users.packet.body))
      recipients.push_back(user.id);
  } else {
    recipients.push_back(body.value("to", int64_t(0)));
  }
  int sent = 0;
  // Reserved ids are skipped. The first failed send returns its error, but messages sent before it
  // stay sent.
  for (int64_t recipient : recipients) {
    if (IsReservedUserId(recipient)) continue;
    FndMsgRequest request;
    request.recipient = recipient;
    request.text = text;
    request.client_key = recipient;
    const AdminLink::Answer answer =
        link_.Ask(CMD_SEND_FND_MSG, 0, MakeSendFndMsg(request), CMD_SEND_FND_MSG_REPLY, kMessageTimeoutMs);
    if (json failure = Failure(answer); !failure.is_null()) return failure;
    ++sent;
  }
  // A run in which every recipient was reserved reports the reserved-id error.
  if (sent == 0) return Error("UTF8_ADM_ID_RESERVED");
  return Ok({{"sent", sent}});
}

json AdministrationPage::MarkRead(const json& body) {
  const int32_t sender = body.value("sender", 0);
  // A sender of 0 is refused before any request is sent.
  if (sender == 0) return Error("UTF8_ADM_NOT_DONE");
  // 167 has no answer unless it is refused.
  const AdminLink::Answer answer =
      link_.Ask(CMD_ADMIN_SET_MSGS_READ, 0, IdBody(sender), CMD_READONLY_REFUSED, 300);
  if (answer.outcome == AdminLink::Outcome::kReply) return Error("UTF8_ADM_REFUSED_READONLY");
  return Ok();
}

void AdministrationPage::Register(httplib::Server& http) {
  // Wraps a handler: an empty request body becomes an empty object, and the handler's json is sent
  // with kJson. Every route captures `this`, so the page must outlive the server.
  auto post = [this, &http](const char* path, std::function<json(AdministrationPage&, const json&)> act) {
    http.Post(path, [this, act](const httplib::Request& request, httplib::Response& response) {
      const json body = request.body.empty() ? json::object() : json::parse(request.body);
      response.set_content(act(*this, body).dump(), kJson);
    });
  };
  auto get = [this, &http](const char* path, std::function<json(AdministrationPage&)> act) {
    http.Get(path, [this, act](const httplib::Request&, httplib::Response& response) {
      response.set_content(act(*this).dump(), kJson);
    });
  };
  // The page may load scripts, styles and connections from its own origin only, with inline code
  // allowed and images also from data: URLs.
  http.Get("/admin", [](const httplib::Request&, httplib::Response& response) {
    response.set_header(
        "Content-Security-Policy",
        "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
        "connect-src 'self'; img-src 'self' data:");
    response.set_content(AdministrationPageHtml(), "text/html; charset=utf-8");
  });
  // Leaflet as the system installed it: only its script, style and images.
  http.Get(R"(/admin/leaflet/(leaflet\.js|leaflet\.css|images/[a-z0-9-]+\.png))",
           [this](const httplib::Request& request, httplib::Response& response) {
             const std::string name = request.matches[1];
             const std::optional<std::string> file = ReadFile(leaflet_folder_ + "/" + name);
             if (!file) {
               response.status = 404;
               return;
             }
             // The content type follows the file extension; anything that is neither .js nor .css
             // is served as a PNG image.
             const bool script = name.ends_with(".js"), style = name.ends_with(".css");
             response.set_content(*file, script ? "text/javascript" : style ? "text/css" : "image/png");
           });
  // Only the first number may be negative. A tile that comes back empty is answered with 404.
  http.Get(R"(/admin/tiles/(-?\d+)/(\d+)/(\d+)/(\d+))",
           [this](const httplib::Request& request, httplib::Response& response) {
             const TileData tile = tiles_.Read(std::stoi(request.matches[1]), std::stoi(request.matches[2]),
                                               std::stoi(request.matches[3]), std::stoi(request.matches[4]));
             if (tile.empty()) {
               response.status = 404;
               return;
             }
             response.set_content(reinterpret_cast<const char*>(tile.data()), size_t(tile.length()),
                                  TileContentType(tile));
           });
  post("/api/admin/login", &AdministrationPage::LogIn);
  // LogOut takes no body, so this adapter drops the parsed request.
  post("/api/admin/logout", [](AdministrationPage& page, const json&) { return page.LogOut(); });
  get("/api/admin/users", &AdministrationPage::Users);
  post("/api/admin/user", &AdministrationPage::SaveUser);
  post("/api/admin/user/delete", &AdministrationPage::DeleteUser);
  // The id in the path is parsed as a 64-bit number and passed to UserDetails.
  http.Get(R"(/api/admin/user/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
    response.set_content(UserDetails(std::stoll(request.matches[1])).dump(), kJson);
  });
  post("/api/admin/group", &AdministrationPage::SaveGroup);
  post("/api/admin/group/delete", &AdministrationPage::DeleteGroup);
  get("/api/admin/online", &AdministrationPage::Online);
  post("/api/admin/online/end", &AdministrationPage::EndSession);
  get("/api/admin/maps", &AdministrationPage::Maps);
  get("/api/admin/positions", &AdministrationPage::LatestPositions);
  get("/api/admin/live", &AdministrationPage::Live);
  post("/api/admin/track", &AdministrationPage::Track);
  post("/api/admin/tracking", &AdministrationPage::SaveTracking);
  get("/api/admin/messages", &AdministrationPage::Messages);
  post("/api/admin/message", &AdministrationPage::SendMessage);
  post("/api/admin/messages/read", &AdministrationPage::MarkRead);
}
