// A user's client for the administration page's browser test, built on the
// client library: logs in as a user from a PC and then, line by line,
// says what happens on its connection and does what standard input asks.
//
//   admin_test_client PORT NAME PASSWORD USER_ID MACHINE_CODE(hex)
//
// Output lines: "device <text form of the machine code>", "login <result>",
// "reported", "message <text>", "ending" (the administrator asked
// this session to end; it closes its connection) and "closed" (the
// connection is gone), "told" (a message to the administrators was
// stored). Input lines: "report LAT LNG TIME", "tell TEXT" (a message to the
// administrators).
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "client/km_client.h"
#include "client/login.h"
#include "client/messages.h"
#include "config/settings_codec.h"
#include "protocol/command_codes.h"
#include "protocol/login_results.h"
#include "protocol/message_records.h"

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

// Handles one packet from the server; false when the session is over.
bool Handle(KmClient& client, const ClientPacket& packet) {
  switch (packet.head.nCmd) {
    case CMD_SRV_MSG:
      if (std::optional<MessageRecord> message = ParseMessageRecord(packet.body))
        Say("message " + message->text);
      return true;
    case CMD_COMP_SEND_STA_REPLY:
      Say("reported");
      return true;
    case CMD_SEND_FND_MSG_REPLY:
      Say("told");
      return true;
    default:
      return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: admin_test_client PORT NAME PASSWORD USER_ID MACHINE_CODE\n";
    return 2;
  }
  LoginRequest login;
  login.name = argv[2];
  login.password = argv[3];
  login.prove_digest = false;
  login.user_id = std::strtoll(argv[4], nullptr, 10);
  login.machine_code = std::strtoull(argv[5], nullptr, 16);
  login.pc_flag = 1;
  login.desc1 = kSplitMsgClientVersion;  // sends messages with text and extension apart
  Say("device " + SettingsTextCodec().MachineCodeToText(login.machine_code));

  KmClient client;
  if (!client.Connect("127.0.0.1", uint16_t(std::atoi(argv[1])))) {
    Say("closed");
    return 1;
  }
  const std::vector<uint8_t> body = MakeLoginBody(login, client.Key());
  client.Send(CMD_LOGIN, 0, body.data(), body.size());
  const std::optional<ClientPacket> reply = client.ReceiveCmd(CMD_LOGIN_REPLY);
  const int32_t result = reply ? reply->head.nParam : 0;
  Say("login " + std::to_string(result));
  if (result != kLoginResultUserOk) {
    client.Close();
    Say("closed");
    return 1;
  }

  std::string pending;
  for (;;) {
    pollfd fds[2] = {{client.Fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, 1000) < 0) break;
    if (fds[0].revents) {
      std::optional<ClientPacket> packet = client.Receive(100);
      if (!packet && client.LastStatus() != KmClient::Status::kTimeout) break;
      if (packet && !Handle(client, *packet)) break;
    }
    if (fds[1].revents) {
      char chunk[512];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, size_t(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::istringstream line(pending.substr(0, end));
        std::string verb;
        double lat = 0, lng = 0;
        uint32_t time = 0;
        line >> verb;
        if (verb == "report" && line >> lat >> lng >> time) {
          const std::vector<uint8_t> report = MakePositionReport(lat, lng, 0, 0, time, false);
          client.Send(CMD_COMP_SEND_STA, 0, report.data(), report.size());
        } else if (verb == "tell") {
          FndMsgRequest message;
          message.recipient = kAdminMyId;
          std::getline(line >> std::ws, message.text);
          const std::vector<uint8_t> request = MakeSendFndMsg(message);
          client.Send(CMD_SEND_FND_MSG, 0, request.data(), request.size());
        }
      }
    }
  }
  client.Close();
  Say("closed");
  return 0;
}
