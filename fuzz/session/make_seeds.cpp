// Writes one seed per command family into the directory given as the only
// argument: login records, a time query, a tile request, a position report,
// an object write, a message, and console commands; then, for every row of
// the command table, a zero body of the row's length from a peer that may
// send it, so that each row's handler is reached from the start.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "fuzz/session/fuzz_input.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "protocol/login_record.h"
#include "protocol/message_records.h"
#include "protocol/object_records.h"
#include "protocol/position_records.h"

namespace {

using namespace session_fuzz;

// Copies the record's raw bytes, padding included, so the seed body has exactly the in-memory
// layout the session reads back.
template <typename T>
std::vector<uint8_t> Bytes(const T& record) {
  std::vector<uint8_t> out(sizeof record);
  std::memcpy(out.data(), &record, sizeof record);
  return out;
}

// The head is written with flags 0, so bit 0 is clear and the packet arrives with the cipher flag;
// the head is already in `seed`, so WriteSeed gets no extra head bytes.
bool Write(const std::string& path, uint8_t peer, uint16_t cmd, int32_t param,
           const std::vector<uint8_t>& body) {
  std::vector<uint8_t> seed(kHeadSize);
  WriteHead(seed.data(), peer, cmd, param);
  seed.insert(seed.end(), body.begin(), body.end());
  return fuzz_seeds::WriteSeed(path, {}, seed.data(), seed.size());
}

// The name is copied without its terminator, which relies on the zero-initialised record; an empty
// name leaves szName all zero, as the harness's anonymous login does.
std::vector<uint8_t> Login(const char* name) {
  tagLogin login{};
  login.nMachineCode = 0x55;
  login.nClientDesc1 = 3;
  std::memcpy(login.szName, name, std::strlen(name));
  return Bytes(login);
}

std::vector<uint8_t> TileRequest() {
  // Nine int32 fields, the first four set and the other five zero, give a 36-byte body.
  const int32_t fields[9] = {3, 5, 4, 1};
  std::vector<uint8_t> out(sizeof fields);
  std::memcpy(out.data(), fields, sizeof fields);
  return out;
}

std::vector<uint8_t> PositionReport() {
  tagPositionReport report{};
  report.lat = 30.5;
  report.lng = 114.25;
  report.alt = 20;
  report.time = 1700000000;
  return Bytes(report);
}

std::vector<uint8_t> ObjectWrite() {
  tagObjHead head{};
  head.uoparentid = kRootGroupId;
  head.type = 1;
  head.mtime = 1700000000;
  std::strcpy(head.name, "mark");
  head.datalen = 4;
  // datalen is 4 to match the four bytes of "data" appended after the head.
  std::vector<uint8_t> out = Bytes(head);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  return out;
}

std::vector<uint8_t> Message() {
  const std::string text = "hello";
  tagSendFndMsgHead head{};
  head.recipient = kFriendId;
  // For "hello" the length is 5, so the body is sizeof head + 5 + 8 key bytes.
  head.text_length = uint16_t(text.size());
  std::vector<uint8_t> out = Bytes(head);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), 8, 0x11);  // the client key
  return out;
}

std::vector<uint8_t> SaveGroup() {
  // The 13 characters fill offsets 8 to 20 with no terminator; the zero bytes after them end the
  // string.
  std::vector<uint8_t> body(80, 0);
  std::memcpy(&body[8], "console group", 13);
  return body;
}

// The first peer, users first, that may send the row.
uint8_t PeerFor(const CommandRow& row) {
  // A row open to several peers is sent by the first match in this order; a row with none of these
  // sender bits comes from a peer that has not logged in.
  if (row.senders & kSenderUser) return kUser;
  if (row.senders & kSenderAnonymous) return kAnonymous;
  if (row.senders & kSenderAdmin) return kConsole;
  return kNotLoggedIn;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> folder = fuzz_seeds::FolderArgument(argc, argv);
  if (!folder) return 2;
  // The trailing slash lets seed names be appended directly.
  const std::string dir = *folder + "/";
  const struct {
    const char* name;
    uint8_t peer;
    uint16_t cmd;
    int32_t param;
    std::vector<uint8_t> body;
  } seeds[] = {
      {"login-anonymous", kNotLoggedIn, CMD_LOGIN, 0, Login("")},
      {"login-user", kNotLoggedIn, CMD_LOGIN, 0, Login(kUserName)},
      {"login-console", kNotLoggedIn, CMD_LOGIN, 0, Login(kAdminLoginName)},
      {"time", kAnonymous, CMD_GET_TIME, 0, {}},
      {"tile", kAnonymous, CMD_GET_TILE, 0, TileRequest()},
      {"position", kUser, CMD_COMP_SEND_STA, 0, PositionReport()},
      {"object-write", kUser, CMD_SET_OBJ_DATA, 1, ObjectWrite()},
      {"message", kUser, CMD_SEND_FND_MSG, 0, Message()},
      {"console-save-group", kConsole, CMD_ADMIN_SAVE_GROUP, 0, SaveGroup()},
      {"console-user-list", kReadOnly, CMD_ADMIN_USER_LIST, 0, {}},
  };
  // The first file that cannot be written ends the run with status 1, leaving earlier seeds in
  // place.
  for (const auto& seed : seeds)
    if (!Write(dir + seed.name, seed.peer, seed.cmd, seed.param, seed.body)) {
      std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), seed.name);
      return 1;
    }
  for (const CommandRow& row : CommandRows()) {
    // Rows of any length get 16 zero bytes; others get exactly row.length, so a fixed-length check
    // passes and the handler is reached.
    const size_t length = row.length_rule == LengthRule::kAny ? 16 : size_t(row.length);
    if (!Write(dir + "row-" + std::to_string(row.code), PeerFor(row), row.code, 1,
               std::vector<uint8_t>(length))) {
      std::fprintf(stderr, "cannot write %srow-%d\n", dir.c_str(), row.code);
      return 1;
    }
  }
  // The count is only printed once every write has succeeded, so it equals the files written.
  std::printf("%zu seeds written to %s\n", std::size(seeds) + CommandRows().size(), dir.c_str());
  return 0;
}
