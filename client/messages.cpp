/*
 * Packs client requests by copying fixed record structs byte for byte into vectors. Where a
 * message has them, text, extension or container bytes are appended after the head. Replies are
 * read back the same way. The layout and byte order are therefore those of the structs in this
 * process. ParseMessageRecord and ParsePoints check lengths before every copy.
 */
#include "client/messages.h"

#include <cstring>

namespace {

// Appends the object's in-memory bytes, so T must be trivially copyable for the result to be
// meaningful.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

template <typename T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> out;
  Append(out, value);
  return out;
}

}  // namespace

std::vector<uint8_t> MakePositionReport(double lat, double lng, int32_t alt, int32_t diff, uint32_t time,
                                        bool gcj02) {
  // Value-initialised, so any field not set here goes out as zero.
  tagPositionReport report{};
  report.lat = lat;
  report.lng = lng;
  report.alt = alt;
  report.diff = diff;
  report.time = time;
  report.isgcj02 = gcj02 ? 1 : 0;
  return BytesOf(report);
}

std::vector<uint8_t> MakeSendFndMsg(const FndMsgRequest& request) {
  tagSendFndMsgHead head{};
  head.recipient = request.recipient;
  head.exttype = request.exttype;
  head.extzip = request.extzip ? 1 : 0;
  // The body is the head, the text bytes, the extension bytes, then the 8-byte client key. For
  // example, text "hi" with a 3-byte extension gives sizeof head + 2 + 3 + 8 bytes.
  head.text_length = uint16_t(request.text.size());
  // Left unset, this is the extension's own size; a set value is sent as given, whatever ext
  // holds.
  head.extorgsize = request.extorgsize.value_or(int32_t(request.ext.size()));
  std::vector<uint8_t> body = BytesOf(head);
  body.insert(body.end(), request.text.begin(), request.text.end());
  body.insert(body.end(), request.ext.begin(), request.ext.end());
  Append(body, request.client_key);
  return body;
}

std::vector<uint8_t> MakeLegacySendFndMsg(int64_t recipient, int32_t container_type,
                                          std::span<const uint8_t> container, int64_t client_key) {
  // The legacy head leaves text_length and extzip at zero. The text travels inside the container,
  // whose size goes in extorgsize.
  tagSendFndMsgHead head{};
  head.recipient = recipient;
  head.exttype = uint8_t(container_type);
  head.extorgsize = int32_t(container.size());
  std::vector<uint8_t> body = BytesOf(head);
  body.insert(body.end(), container.begin(), container.end());
  Append(body, client_key);
  return body;
}

std::vector<uint8_t> MakeExtRequest(int64_t msgid, int32_t request_id, int32_t ext_length) {
  tagExtMsgRequest request{};
  request.msgid = msgid;
  request.request_id = request_id;
  request.ext_length = ext_length;
  return BytesOf(request);
}

std::vector<uint8_t> MakeHistoryMsgRequest(int64_t other, uint32_t since, int32_t count) {
  tagHistoryMsgRequest request{};
  request.other = other;
  request.since = since;
  request.count = count;
  return BytesOf(request);
}

// Fails when the body is shorter than the head, when text_length is negative, or when the body is
// shorter than the head plus text_length. Everything after the text becomes the extension, which
// may be empty.
std::optional<MessageRecord> ParseMessageRecord(std::span<const uint8_t> body) {
  MessageRecord record;
  if (body.size() < sizeof record.head) return std::nullopt;
  std::memcpy(&record.head, body.data(), sizeof record.head);
  const size_t text_length = size_t(record.head.text_length);
  if (record.head.text_length < 0 || body.size() < sizeof record.head + text_length) return std::nullopt;
  record.text.assign(reinterpret_cast<const char*>(body.data() + sizeof record.head), text_length);
  record.ext.assign(body.begin() + std::ptrdiff_t(sizeof record.head + text_length), body.end());
  return record;
}

std::vector<uint8_t> MakeLatestStaRequest(int32_t id, int32_t minutes) {
  tagLatestStaRequest request{};
  request.id = id;
  request.minutes = minutes;
  return BytesOf(request);
}

std::vector<uint8_t> MakeHistoryStaRequest(int64_t id, uint32_t from, uint32_t to) {
  tagHistoryStaRequest request{};
  request.id = id;
  request.from = from;
  request.to = to;
  return BytesOf(request);
}

// Reads as many whole points as fit after header_size. With a point size of P, a body of
// header_size + 2P + 3 bytes gives two points and drops the 3 trailing bytes. A body shorter than
// the header gives none.
std::vector<tagPositionPoint> ParsePoints(std::span<const uint8_t> body, size_t header_size) {
  std::vector<tagPositionPoint> points;
  if (body.size() < header_size) return points;
  points.resize((body.size() - header_size) / sizeof(tagPositionPoint));
  if (!points.empty())
    std::memcpy(points.data(), body.data() + header_size, points.size() * sizeof(tagPositionPoint));
  return points;
}
