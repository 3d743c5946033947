// Command codes of the session protocol.
#pragma once
#include <cstdint>

// Its table row uses the internal cipher rule, gives CMD_KEY_CHALLENGE as the reply, and accepts
// it only from sessions that are not logged in.
constexpr uint16_t CMD_CONNECTION_ACCEPTED = 1;  // internal, from the engine
constexpr uint16_t CMD_CONNECTION_CLOSED = 2;    // internal, from the pipeline
// Most reply codes here are the request plus one, the same value that ReplyCode falls back to when
// a row names no reply.
constexpr uint16_t CMD_GET_TIME = 3;
constexpr uint16_t CMD_GET_TIME_REPLY = 4;
constexpr uint16_t CMD_KEY_CHALLENGE = 10;
constexpr uint16_t CMD_GET_SRV_MSG = 23;
constexpr uint16_t CMD_SEND_FND_MSG = 31;
constexpr uint16_t CMD_ADMIN_GET_SETTINGS = 101;
constexpr uint16_t CMD_ADMIN_GET_SETTINGS_REPLY = 102;
constexpr uint16_t CMD_READONLY_REFUSED = 164;
constexpr uint16_t CMD_GET_FND_EXT_MSG = 263;
constexpr uint16_t CMD_CANCEL_REQ = 267;
constexpr uint16_t CMD_CANCEL_REPLY = 268;
constexpr uint16_t CMD_GET_ELEVATION_TILE = 281;
constexpr uint16_t CMD_GET_ELEVATION_TILE_REPLY = 282;
constexpr uint16_t CMD_GROUP_LIST = 449;
// Its table row accepts bodies from 72 to 172 bytes and checks the length before any other gate.
constexpr uint16_t CMD_LOGIN = 701;
constexpr uint16_t CMD_LOGIN_REPLY = 702;
constexpr uint16_t CMD_GET_TILE = 711;
constexpr uint16_t CMD_GET_TILE_REPLY = 712;
constexpr uint16_t CMD_SERVER_STATE = 714;
constexpr uint16_t CMD_GET_MAP_SOURCES = 715;
constexpr uint16_t CMD_GET_MAP_SOURCES_REPLY = 716;
constexpr uint16_t CMD_COMP_CHG_PWD = 717;
constexpr uint16_t CMD_USER_LIST = 721;
constexpr uint16_t CMD_COMP_SET_SRV_MSG_READ = 723;
constexpr uint16_t CMD_COMP_SEND_STA = 725;
constexpr uint16_t CMD_COMP_SEND_STA_HISTORY = 727;
constexpr uint16_t CMD_COMP_GET_HISTORY_FND_MSG = 729;
constexpr uint16_t CMD_PRESENCE = 732;
constexpr uint16_t CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM = 741;

// Login kinds.
constexpr int kLoginNone = 0;
// SenderBit maps these three kinds to sender bits. kLoginNone, or any other value, counts as not
// logged in.
constexpr int kLoginAdmin = 1;
constexpr int kLoginAnonymous = 2;
constexpr int kLoginUser = 4;

// The my id of administrator sessions.
constexpr int64_t kAdminMyId = 9999;
