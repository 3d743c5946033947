// Command codes of the session protocol handled so far.
#pragma once
#include <cstdint>

constexpr uint16_t CMD_CONNECTION_ACCEPTED = 1;  // internal, from the engine
constexpr uint16_t CMD_CONNECTION_CLOSED = 2;    // internal, from the pipeline
constexpr uint16_t CMD_GET_TIME = 3;
constexpr uint16_t CMD_GET_TIME_REPLY = 4;
constexpr uint16_t CMD_KEY_CHALLENGE = 10;
constexpr uint16_t CMD_CANCEL_REQ = 267;
constexpr uint16_t CMD_CANCEL_REPLY = 268;
