/*
 * Converts between the administrators' fixed-layout wire records and the page's JSON, and builds
 * the user write body. Text fields are read up to their zero byte and written zero-padded. A user
 * write runs in order: UserFormOf parses the form, UserFormRefusal vets it, then UserWriteBody
 * packs the record and appends one machine code per device.
 */
#include "console/admin_records.h"

#include <arpa/inet.h>

#include <cstring>

using nlohmann::json;

namespace {

// A fixed-width text field, up to its zero byte.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its end with no zero byte still yields N characters
  // and never reads past the array.
  return std::string(field, strnlen(field, N));
}

template <size_t N>
void PutField(char (&field)[N], const std::string& text) {
  // Zero-filling first and copying at most N-1 bytes keeps the last byte zero; longer text is cut
  // at N-1.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

std::string Address(uint32_t network_order) {
  // The address is kept in network order, which is what in_addr and inet_ntop expect, so no byte
  // swap is needed; INET_ADDRSTRLEN fits any dotted IPv4 text.
  in_addr address{network_order};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

json UserJson(const tagUserRecord& user) {
  return {{"id", user.id},
          {"group", user.groupid},
          {"name", FieldText(user.name)},
          {"tel", FieldText(user.tel)},
          {"online", user.online != 0},
          {"value", user.detail36},
          {"sync_time", uint32_t(user.detail40)}};
}

json GroupJson(const tagGroupRecord& group) {
  return {{"id", group.id}, {"parent", group.parentid}, {"name", FieldText(group.name)}};
}

json OnlineUserJson(const tagOnlineUser& entry) {
  return {{"name", FieldText(entry.szName)},
          {"id", entry.nMyId},
          {"socket", entry.nSocket},
          {"machine", std::to_string(entry.nMachineCode)},
          {"address", Address(entry.nAddress)},
          {"named", entry.bNoUserName == 0},
          {"pc", entry.nPcFlag != 0},
          {"received", entry.nBytesReceived},
          {"sent", entry.nBytesSent},
          {"seconds", entry.nSecondsOnline}};
}

json PointJson(const tagPositionPoint& point) {
  return {{"lat", point.lat},
          {"lng", point.lng},
          {"alt", point.alt},
          {"time", point.lltime},
          {"gcj02", point.isgcj02 != 0}};
}

json StaSettingsJson(const tagStaSettings& s) {
  return {{"id", s.id},
          {"getday", s.llgetday},
          {"showflag", s.llshowflag != 0},
          {"shownick", s.llshownick},
          {"showtrack", s.llshowtrack},
          {"interval", s.llgetinterval},
          {"saveday", s.llsaveday},
          {"newest", s.newest},
          {"oldest", s.oldest},
          {"count", s.count},
          {"line", s.llline},
          {"circle", s.llcircle},
          {"alpha", s.lllinealpha}};
}

tagStaSettings StaSettingsOf(const json& form, tagStaSettings base) {
  // Each absent key keeps the base value. getday goes through int and is narrowed to uint8_t, so
  // 300 would be stored as 44.
  base.llgetday = uint8_t(form.value("getday", int(base.llgetday)));
  base.llshowflag = form.value("showflag", base.llshowflag != 0) ? 1 : 0;
  base.llgetinterval = form.value("interval", base.llgetinterval);
  base.llsaveday = form.value("saveday", base.llsaveday);
  // The statistics are the server's; a write carries none.
  base.newest = base.oldest = 0;
  base.count = 0;
  return base;
}

std::optional<json> ServerMessageJson(std::span<const uint8_t> body) {
  if (body.size() < sizeof(tagFndMsgHead)) return std::nullopt;
  tagFndMsgHead head;
  std::memcpy(&head, body.data(), sizeof head);
  // Comparing against the bytes left after the head avoids adding to a length that might overflow.
  // A negative length or a text longer than the remainder gives nullopt; bytes after the text are
  // ignored.
  if (head.text_length < 0 || size_t(head.text_length) > body.size() - sizeof head) return std::nullopt;
  return json{{"id", head.msgid},
              {"sender", head.other},
              {"time", head.time},
              {"read", head.readflag != 0},
              {"mine", head.sent_by_me != 0},
              {"text", std::string(reinterpret_cast<const char*>(body.data() + sizeof head),
                                   size_t(head.text_length))}};
}

UserForm UserFormOf(const json& form) {
  UserForm user;
  user.id = form.value("id", int64_t(0));
  user.group = form.value("group", 0);
  user.name = form.value("name", "");
  user.password = form.value("password", "");
  // Empty device entries are skipped rather than refused.
  for (const json& device : form.value("devices", json::array()))
    if (!device.get<std::string>().empty()) user.devices.push_back(device.get<std::string>());
  return user;
}

std::string UserFormRefusal(const UserForm& form, bool new_account) {
  // The id is checked first, so a form with both a reserved id and a bad name reports the id. The
  // INT32_MAX bound is what lets UserWriteBody narrow the id to int32_t.
  if (IsReservedUserId(form.id) || form.id > INT32_MAX) return "UTF8_ADM_ID_RESERVED";
  // Sizes are byte counts, not characters: a 32-byte name is refused.
  if (form.name.empty() || form.name.size() > 31) return "UTF8_ADM_NAME_INVALID";
  // Only a new account must bring a password; a change with none keeps the stored one.
  if (new_account && form.password.empty()) return "UTF8_ADM_PASSWORD_NEEDED";
  if (form.password.size() > 19) return "UTF8_ADM_PASSWORD_TOO_LONG";
  // The device list column holds ten machine codes.
  if (form.devices.size() > 10) return "UTF8_ADM_DEVICE_INVALID";
  return "";
}

// Expects a form that UserFormRefusal accepted. Two devices give a body of the record's size plus
// 16 bytes.
std::optional<std::vector<uint8_t>> UserWriteBody(const UserForm& form, const std::string& stored_password,
                                                  const SettingsTextCodec& codec) {
  tagUserRecord record{};
  record.id = int32_t(form.id);
  record.groupid = form.group;
  PutField(record.name, form.name);
  PutField(record.passwd, form.password.empty() ? stored_password : form.password);
  std::vector<uint8_t> body(sizeof record);
  std::memcpy(body.data(), &record, sizeof record);
  for (const std::string& text : form.devices) {
    const uint64_t code = codec.TextToMachineCode(text);
    // A text the codec maps to 0 is taken as not a machine code, and the whole body is refused
    // rather than sent without that device.
    if (code == 0) return std::nullopt;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&code);
    // Codes are appended in host byte order, as RecordsOf reads them back.
    body.insert(body.end(), bytes, bytes + sizeof code);
  }
  return body;
}

std::vector<std::string> DeviceTexts(std::span<const uint8_t> body, const SettingsTextCodec& codec) {
  std::vector<std::string> texts;
  // Trailing bytes that do not make a whole 8-byte code are dropped by RecordsOf.
  for (uint64_t code : RecordsOf<uint64_t>(body)) texts.push_back(codec.MachineCodeToText(code));
  return texts;
}
