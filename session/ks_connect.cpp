/*
 * Handles each packet of a session that has not logged in yet. The cancel request is handled
 * first. Any other command outside the two connection events and the CheckedBeforeCipherRule list
 * must carry flag 1 or 3, or -1 closes the connection. Connection accepted sends a fresh key
 * challenge and installs the key derived from it. The time query and cancel get enciphered
 * answers, and every remaining command is logged and dropped with 0.
 */
#include "session/ks_connect.h"

#include <cstring>
#include <ctime>

#include "foundation/diag_log.h"
#include "foundation/random_id.h"
#include "net/k_event.h"
#include "net/key_challenge.h"
#include "net/packet_codec.h"
#include "session/command_codes.h"

namespace {

uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

// Commands the table checks before the cipher rule: the message and cancel
// rows and the object, share and attachment rows.
bool CheckedBeforeCipherRule(uint16_t cmd) {
  switch (cmd) {
    case 23:
    case 31:
    case 263:
    case 267:
    case 723:
    case 729:
      return true;
    default:
      return cmd >= 329 && cmd <= 405;
  }
}

}  // namespace

// The random id is masked to 31 bits, so the serial is never negative.
KsConnect::KsConnect() : session_serial_(static_cast<int32_t>(NextRandomId() & 0x7FFFFFFF)) {}

int KsConnect::DealCmd(KaSkb* skb) {
  const tagMsgHead head = skb->Head();
  if (head.nCmd == CMD_CANCEL_REQ) return CancelRequest(skb);
  const bool internal = head.nCmd == CMD_CONNECTION_ACCEPTED || head.nCmd == CMD_CONNECTION_CLOSED;
  // A packet that fails this test ends the session through the -1 return rather than being
  // ignored.
  if (!internal && !CheckedBeforeCipherRule(head.nCmd) && head.nFlag != 1 && head.nFlag != 3) {
    WriteLog(1, "KsConnect::DealCmd,recv not crypt packet,%s", PeerText().c_str());
    return -1;
  }
  switch (head.nCmd) {
    case CMD_CONNECTION_ACCEPTED:
      return SendKeyChallenge();
    case CMD_CONNECTION_CLOSED:
      return -2;
    case CMD_GET_TIME:
      return AnswerTime();
    case 281:
    case 711:
    case 715:
      // Tile requests and the map source list are for logged-in sessions;
      // before login they are ignored without a word.
      if (login_kind_ == 0) return 0;
      // Once logged in, these commands fall through and are logged as unsupported like any other.
      [[fallthrough]];
    default:
      WriteLog(1, "CConnection::DealCmd,unsupport cmd,nCmd=%d,%s,%s", head.nCmd, PeerText().c_str(),
               user_name_.c_str());
      return 0;
  }
}

int KsConnect::SendKeyChallenge() {
  tagKeyChallenge challenge{};
  MakeChallengeChars(challenge.szChars);
  challenge.nSlot = SlotOf(Socket());
  challenge.nTime = static_cast<int32_t>(Now());
  uint8_t key[kIdeaKeySize];
  DeriveKey(challenge.szChars, key);
  // The key is installed before the challenge goes out (itself unenciphered, flag 0), so an
  // enciphered packet that answers it already finds the key set.
  SetKey(key);
  login_time_ = Now();
  SendReply(this, 0, 0, CMD_KEY_CHALLENGE, 0, &challenge, sizeof challenge, 0);
  return 0;
}

int KsConnect::AnswerTime() {
  uint32_t now = Now();
  SendReply(this, kFlagEnciphered, 0, CMD_GET_TIME_REPLY, 0, &now, sizeof now, 0);
  return 0;
}

int KsConnect::CancelRequest(const KaSkb* skb) {
  // Exactly 12 bytes hold the reply code, its request id and an unused field; any other length
  // closes the connection.
  if (skb->MsgLen() != 12) {
    WriteLog(1, "CConnection::DealCmd,err,CMD_CANCEL_REQ");
    return -1;
  }
  int32_t fields[3];
  std::memcpy(fields, skb->Body(), sizeof fields);
  // Only the low 16 bits of the first field are kept as the reply code.
  CancelReply(static_cast<uint16_t>(fields[0]), fields[1]);
  SendReply(this, kFlagEnciphered, 0, CMD_CANCEL_REPLY, 0, nullptr, 0, 0);
  return 0;
}
