/*
 * Holds the gate table for the database-side commands and the two lookups over it. FindCommandGate
 * scans the rows in order and returns the first one with the code. PassesGate then checks the
 * login state and body length against that row and reports which line to log.
 */
#include "session/command_gates.h"

#include <iterator>

namespace {

using L = CommandGate::Length;

// Several rows share these lines, so those commands log the same text when their gates fail.
constexpr const char* kObj = "KsConnect::DealCmd,err,CMD_GET_OBJ_";
constexpr const char* kAttaData = "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA";
constexpr const char* kAttaShare = "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_SHARE";
constexpr const char* kSetUserShare = "KsConnect::DealCmd,err,CMD_SET_USER_OBJ_SHARE";
constexpr const char* kShareData = "KsConnect::DealCmd,err,CMD_SET_OBJ_SHARE_DATA";
// Carries a %d, filled with the length when PassesGate sets *with_length.
constexpr const char* kAttaLen = "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA,len=%d";

// Each code has exactly one row; kAny rows gate on login alone, because every length passes them.
const CommandGate kGates[] = {
    {23, L::kAny, 0, "KsConnect::DealCmd,err,CMD_SEND_FND_MSG", nullptr},
    {31, L::kAny, 0, "KsConnect::DealCmd,err,CMD_SEND_FND_MSG", nullptr},
    {263, L::kExactly, 32, "KsConnect::DealCmd,err,CMD_GET_FND_EXT_MSG", nullptr},
    {329, L::kAtLeast, 8, kObj, nullptr},
    {331, L::kAtLeast, 8, kObj, nullptr},
    {333, L::kAtLeast, 8, kObj, nullptr},
    {335, L::kAtLeast, 152, "KsConnect::DealCmd,err,CMD_SET_OBJ_GROUP_DATA", nullptr},
    {337, L::kAtLeast, 133, "CConnection::DealCmd,err,CMD_SET_OBJ_DATA", nullptr},
    {339, L::kAtLeast, 8, kObj, nullptr},
    {341, L::kAtLeast, 32, "KsConnect::DealCmd,err,CMD_GET_OBJ_DATA_HDR_LIST", nullptr},
    {343, L::kAtLeast, 24, "KsConnect::DealCmd,err,CMD_DEL_OBJ", nullptr},
    {347, L::kAny, 0, "KsConnect::DealCmd,err,CMD_GET_SRV_OBJ_LIMIT", nullptr},
    {359, L::kAtLeast, 48, kAttaData, kAttaLen},
    {361, L::kAtLeast, 48, kAttaData, kAttaLen},
    {363, L::kAny, 0, kAttaData, nullptr},
    {365, L::kAny, 0, kAttaData, nullptr},
    {367, L::kAny, 0, kAttaData, nullptr},
    {383, L::kAny, 0, kAttaShare, nullptr},
    {385, L::kAny, 0, kAttaShare, nullptr},
    {387, L::kAny, 0, kAttaShare, nullptr},
    {391, L::kExactly, 16, "KsConnect::DealCmd,err,CMD_GET_USER_OBJ_SHARE", nullptr},
    {393, L::kExactly, 24, kSetUserShare, nullptr},
    {395, L::kAtLeast, 16, kSetUserShare, nullptr},
    {397, L::kAtLeast, 8, "KsConnect::DealCmd,err,CMD_GET_OBJ_SHARE_LIST", nullptr},
    {399, L::kAtLeast, 9, kShareData, nullptr},
    {403, L::kAtLeast, 9, kShareData, nullptr},
    {405, L::kExactly, 16, "KsConnect::DealCmd,err,CMD_GET_USER_OBJ_PATH", nullptr},
    {723, L::kExactly, 8, "KsConnect::DealCmd,err,CMD_COMP_SET_SRV_MSG_READ", nullptr},
    {729, L::kExactly, 56, "KsConnect::DealCmd,err,CMD_COMP_GET_HISTORY_FND_MSG", nullptr},
};

bool LengthOk(const CommandGate& gate, int32_t length) {
  switch (gate.length_rule) {
    case L::kAny: return true;
    case L::kAtLeast: return length >= gate.length;
    case L::kExactly: return length == gate.length;
  }
  // Reached only for a value outside the three rules, which then fails.
  return false;
}

}  // namespace

const CommandGate* FindCommandGate(uint16_t code) {
  for (const CommandGate& gate : kGates)
    if (gate.code == code) return &gate;
  return nullptr;
}

bool PassesGate(const CommandGate& gate, int32_t length, bool logged_in, const char** line, bool* with_length) {
  *with_length = false;
  if (gate.length_line) {  // the length is checked on its own first, and named in its line
    // A bad length fails even a logged-in session and is reported first. For example, 359 with a
    // 40-byte body is under 48, so the length line comes back with *with_length set, whatever the
    // login state.
    if (!LengthOk(gate, length)) {
      *line = gate.length_line;
      *with_length = true;
      return false;
    }
    *line = gate.line;
    // With a good length, a session that is not logged in fails with the plain line.
    return logged_in;
  }
  *line = gate.line;
  // Rows without a length line need both checks and report the same line for either failure.
  return logged_in && LengthOk(gate, length);
}
