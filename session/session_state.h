// The state a session keeps between packets, grouped by what sets it.
#pragma once
#include <cstdint>
#include <string>

#include "net/connection.h"

// Who the session is: set by the key challenge and the login, read by the
// handlers, the database side and the console's session lists.
struct SessionIdentity {
  int login_kind = 0;  // kLoginNone, kLoginAdmin, kLoginAnonymous or kLoginUser
  int readonly_level = 0;
  int64_t my_id = 0;        // the account the commands act on (an administrator may act as a user)
  int64_t presence_id = 0;  // the logged-in user map entry it holds, 0 for none
  std::string user_name;
  // From the login record.
  uint64_t machine_code = 0;
  uint16_t client_desc1 = 0;
  uint16_t client_desc2 = 0;
  uint8_t pc_flag = 0;
  // When the key challenge went out, and the console's last command.
  uint32_t login_time = 0;
  int32_t last_cmd = 0;
  uint32_t last_cmd_time = 0;
  // The packet key the key challenge derived.
  uint8_t key[kIdeaKeySize] = {};
};

// A user's position reports: the store interval and live forwarding a
// user login sets, and the last report handed to the database side.
struct PositionRules {
  int32_t store_interval = 0;
  uint32_t last_stored_time = 0;
  bool forward_live = false;
  int32_t forwarded_value = 0;
};
