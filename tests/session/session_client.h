// A logged-in (or refused) test client of a real server process.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "client/km_client.h"
#include "client/login.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "server_process.h"

// The result of one login attempt: replied stays false when the send fails or no CMD_LOGIN_REPLY
// arrives, and result holds the reply head's nParam, which is 112 for a console and 1 for a user
// in these tests.
struct LoginOutcome {
  bool replied = false;
  int32_t result = 0;
  std::vector<uint8_t> body;
};

inline LoginOutcome LogIn(KmClient& client, const LoginRequest& request) {
  LoginOutcome outcome;
  // The body is built with this connection's key, so it must be sent by the same client.
  std::vector<uint8_t> body = MakeLoginBody(request, client.Key());
  if (!client.Send(CMD_LOGIN, 0, body.data(), body.size())) return outcome;
  auto reply = client.ReceiveCmd(CMD_LOGIN_REPLY);
  if (!reply) return outcome;
  outcome.replied = true;
  outcome.result = reply->head.nParam;
  outcome.body = reply->body;
  return outcome;
}

// A console login; by default with the test servers' administrator password.
inline LoginRequest Admin(const std::string& password = kTestAdminPassword) {
  LoginRequest r;
  r.name = kAdminLoginName;
  r.password = password;
  r.machine_code = 0x1234;
  return r;
}

// No name is set, so the request logs in anonymously with an optional password and machine code.
inline LoginRequest Anonymous(const std::string& password = "", uint64_t machine_code = 0x55) {
  LoginRequest r;
  r.password = password;
  r.machine_code = machine_code;
  return r;
}
