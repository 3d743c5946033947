// A small context for calling the session's handler functions directly:
// a fake SessionServices whose settings, sessions and users a test sets,
// a session state to read, and the request built from a body.
#pragma once
#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/run_log.h"
#include "protocol/command_codes.h"
#include "session/server_control.h"
#include "session/session_handler.h"

// Records what the console's commands ask of the host.
struct FakeControl : ServerControl {
  // Each host request is appended as a short text in call order, for tests to compare.
  std::vector<std::string> calls;
  // Only the number of machines is recorded, not their contents.
  void WriteMapServiceSettings(const tagServerState&, const std::vector<MapClientEntry>& machines) override {
    calls.push_back("map settings, " + std::to_string(machines.size()) + " machines");
  }
  void WriteDatabaseSettings(const tagDbSettingsRecord&) override { calls.push_back("database settings"); }
  void WriteLoginMap(const tagServerState&) override { calls.push_back("login map"); }
  std::string directory = "/nonexistent";
  std::string ProgramDirectory() override { return directory; }
  // ReplaceProgram fails on every call and leaves the error text untouched.
  bool ReplaceProgram(const std::string&, std::string*) override { return false; }
  void Relaunch() override { calls.push_back("relaunch"); }
};

// Every query returns a field the test has set. The session-changing calls act on sessions and
// each adds one to releases.
class FakeServices : public SessionServices {
 public:
  // The log file name carries the process ID, so test processes running side by side use separate
  // files; the destructor removes the file.
  FakeServices()
      : log_(RunLogSettings{(std::filesystem::temp_directory_path() /
                             ("kmap_handler_test_" + std::to_string(getpid()) + ".log"))
                                .string(),
                            1}) {}
  ~FakeServices() override { std::filesystem::remove(log_.path()); }

  LoginSettings login{};
  SessionContext::AccessRules access;
  ServedMaps served;
  tagServerState state{};
  std::vector<MapClientEntry> machines;
  std::map<int64_t, SessionRegistry::UserSession> users;
  struct Other {
    int kind;
    SessionCopy copy;
  };
  std::vector<Other> sessions;    // every session a list may visit, the requester's included
  bool own_session_stays = true;  // false: another session holds the slot once it is released
  // releases counts every call to CopySessions, WithOwnSlotReleased and EndSession.
  int releases = 0;
  FakeControl host;
  // Setting has_control to false makes control() return null.
  bool has_control = true;

  LoginSettings Login() override { return login; }
  SessionContext::AccessRules Access() override { return access; }
  ServedMaps Served() override { return served; }
  tagServerState State() override { return state; }
  // The text is "M" followed by the code in decimal, so code 42 gives "M42".
  std::string MachineCodeText(uint64_t code) override { return "M" + std::to_string(code); }
  bool HasMachine(uint64_t code) override {
    for (const MapClientEntry& m : machines)
      if (m.machine_code == code) return true;
    return false;
  }
  std::vector<MapClientEntry> Machines() override { return machines; }
  std::optional<SessionRegistry::UserSession> FindUser(int64_t id) override {
    auto it = users.find(id);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  // A session is listed when its kind shares any bit with mask, and sockets come in the order of
  // sessions.
  std::vector<int> SocketsOfKinds(int mask) override {
    std::vector<int> socks;
    for (const Other& o : sessions)
      if (o.kind & mask) socks.push_back(o.copy.sock);
    return socks;
  }
  // out is appended to, not cleared. Matches come in the order of socks, and the result is
  // own_session_stays whatever was found.
  bool CopySessions(const std::vector<int>& socks, int mask, std::vector<SessionCopy>* out) override {
    ++releases;
    for (int sock : socks)
      for (const Other& o : sessions)
        if (o.copy.sock == sock && (o.kind & mask)) out->push_back(o.copy);
    return own_session_stays;
  }
  // The work runs once, synchronously, before the result is returned.
  bool WithOwnSlotReleased(const std::function<void()>& work) override {
    ++releases;
    work();
    return own_session_stays;
  }
  std::vector<tagEndSession> ended;  // what EndSession was asked and found
  // A session matches only when socket, my_id and machine code are all equal; the first match is
  // recorded and erased, and found stays false otherwise.
  bool EndSession(const tagEndSession& target, bool* found) override {
    ++releases;
    *found = false;
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
      if (it->copy.sock == target.nSocket && it->copy.my_id == target.nMyId &&
          it->copy.machine_code == target.nMachineCode) {
        *found = true;
        ended.push_back(target);
        sessions.erase(it);
        break;
      }
    return own_session_stays;
  }
  ServerControl* control() override { return has_control ? &host : nullptr; }
  RunLog& run_log() override { return log_; }

 private:
  RunLog log_;
};

// The requesting session and its packet.
struct HandlerCall {
  SessionIdentity session;
  PositionRules positions;
  std::vector<uint8_t> body;
  FakeServices services;
  SessionEffects effects;
  uint32_t peer = htonl(0x7F000001);

  HandlerCall() {
    // The session key is filled with the bytes 1, 2, 3 and so on up to kIdeaKeySize.
    for (size_t i = 0; i < kIdeaKeySize; ++i) session.key[i] = uint8_t(i + 1);
  }
  // The request points into body, so body must stay unchanged while the handler runs. effects is
  // cleared before each call, and the socket, slot and time are fixed values.
  int Run(SessionHandler handler, uint16_t cmd, int32_t param = 0) {
    SessionRequest request;
    request.cmd = cmd;
    request.param = param;
    request.body = body.data();
    request.length = int32_t(body.size());
    request.session = &session;
    request.positions = &positions;
    request.sock = 7;
    request.slot = 3;
    request.peer_address = peer;
    request.peer = "10.0.0.9:5000";
    request.now = 1700000000;
    effects = SessionEffects();
    return handler(request, services, effects);
  }
  // The only reply: its code and parameter.
  const ReplyPacket& OnlyReply() const {
    static const ReplyPacket none{};
    // A default ReplyPacket is returned when there are zero replies or more than one.
    return effects.replies.size() == 1 ? effects.replies[0] : none;
  }
  bool Logged(const std::string& part) const {
    // A match is any log line containing part as a substring.
    for (const std::string& line : effects.log_lines)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};
