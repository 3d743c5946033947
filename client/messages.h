// Building the position and message requests of a client, and reading the
// records that come back: what a client program does around 725, 727, 31,
// 263, 729 and the console's position queries.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/message_records.h"
#include "protocol/position_records.h"

// 725: a live position.
std::vector<uint8_t> MakePositionReport(double lat, double lng, int32_t alt, int32_t diff, uint32_t time,
                                        bool gcj02);

// 31 as a client of version 300 or later sends it: head, text, extension,
// client key. `extorgsize` 0 sends no extension bytes.
struct FndMsgRequest {
  int64_t recipient = 0;
  std::string text;
  std::vector<uint8_t> ext;
  uint8_t exttype = 0;
  bool extzip = false;
  std::optional<int32_t> extorgsize;  // unset: the extension's own length
  int64_t client_key = 0;
};
std::vector<uint8_t> MakeSendFndMsg(const FndMsgRequest& request);
// 31 as an older client sends it: head, then a container of `container_type`
// holding the text among its objects, then the client key.
std::vector<uint8_t> MakeLegacySendFndMsg(int64_t recipient, int32_t container_type,
                                          std::span<const uint8_t> container, int64_t client_key);

// 263 and 729.
std::vector<uint8_t> MakeExtRequest(int64_t msgid, int32_t request_id, int32_t ext_length);
std::vector<uint8_t> MakeHistoryMsgRequest(int64_t other, uint32_t since, int32_t count);

// A message record of 24 or 730: its head, text and inline extension.
struct MessageRecord {
  tagFndMsgHead head{};
  std::string text;
  std::vector<uint8_t> ext;
};
std::optional<MessageRecord> ParseMessageRecord(std::span<const uint8_t> body);

// 145 and 147 requests; the points of their replies (after `header_size`
// bytes: 16 for 145, 32 for 147).
std::vector<uint8_t> MakeLatestStaRequest(int32_t id, int32_t minutes);
std::vector<uint8_t> MakeHistoryStaRequest(int64_t id, uint32_t from, uint32_t to);
std::vector<tagPositionPoint> ParsePoints(std::span<const uint8_t> body, size_t header_size);
