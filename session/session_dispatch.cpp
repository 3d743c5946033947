// Dispatch of one packet by its row of the command table, and the table of
// the commands the session answers itself.
#include <ctime>
#include <optional>

#include "foundation/diag_log.h"
#include "foundation/latency_histogram.h"
#include "net/packet_codec.h"
#include "net/slot_table.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "session/context_services.h"
#include "session/session.h"
#include "session/session_handler.h"

namespace {

bool Enciphered(const PacketHeader& head) {
  return head.nFlag == kFlagEnciphered || head.nFlag == (kFlagEnciphered | kFlagCompressed);
}

void LogGateFailure(const GateVerdict& verdict, int32_t length, const CommandRow& row, int64_t my_id) {
  if (!verdict.line) return;
  switch (verdict.args) {
    case LineArgs::kNone:
      WriteLog(kLogError, "%s", verdict.line);
      break;
    case LineArgs::kLength:
      WriteLog(kLogError, verdict.line, length);
      break;
    case LineArgs::kLengthMinimum:
      WriteLog(kLogError, verdict.line, length, row.length);
      break;
    case LineArgs::kLengthAndMyId:
      WriteLog(kLogError, verdict.line, length, static_cast<long long>(my_id));
      break;
  }
}

}  // namespace

std::vector<uint16_t> Session::HandlerCodes() {
  return SessionHandlerCodes();
}

int Session::DealCmd(Packet* skb) {
  const PacketHeader head = skb->Head();
  const CommandRow* row = FindCommand(head.nCmd);
  const int login_kind = identity_.login_kind;
  if (login_kind == kLoginAdmin) return DealAdminCmd(row, skb);
  if (row && row->cipher == CipherRule::kBeforeCipher) return DealRow(*row, skb);
  const bool internal = row && row->cipher == CipherRule::kInternal;
  if (!internal && !Enciphered(head)) {
    WriteLog(kLogError, "KsConnect::DealCmd,recv not crypt packet,%s", PeerText().c_str());
    return -1;
  }
  if (!row || !MaySend(*row, login_kind)) return Unsupported(row, skb);
  return DealRow(*row, skb);
}

// The read-only filter comes first; a console may send only the rows marked
// for it.
int Session::DealAdminCmd(const CommandRow* row, Packet* skb) {
  if (row && RefusedReadOnly(*row, identity_.readonly_level)) {
    SendReply(this, kFlagEnciphered, 0, CMD_READONLY_REFUSED, 0, nullptr, 0, 0);
    return 0;
  }
  if (!row || !MaySend(*row, kLoginAdmin)) return Unsupported(row, skb);
  return DealRow(*row, skb);
}

int Session::DealRow(const CommandRow& row, Packet* skb) {
  GateVerdict verdict = CheckGate(row, skb->MsgLen(), identity_.my_id != 0);
  if (!verdict.passed) {
    LogGateFailure(verdict, skb->MsgLen(), row, identity_.my_id);
    return row.on_gate_failure == GateFailure::kClose ? -1 : 0;
  }
  if (row.runs == Runs::kDatabase) return HandOverPacket(skb);
  return RunHandler(row, skb);
}

// The handler reads the packet and the session as it stands; its effects
// apply only while the session is still there.
int Session::RunHandler(const CommandRow& row, Packet* skb) {
  SessionHandler handler = FindSessionHandler(row.code);
  if (!handler) return Unsupported(&row, skb);
  const PacketHeader head = skb->Head();
  SessionRequest request;
  request.cmd = head.nCmd;
  request.param = head.nParam;
  request.body = skb->Body();
  request.length = skb->MsgLen();
  request.session = &identity_;
  request.positions = &positions_;
  request.sock = Socket();
  request.slot = SlotOf(Socket());
  request.peer_address = PeerAddress();
  request.peer = PeerText();
  request.now = static_cast<uint32_t>(time(nullptr));
  // A user login handed to the database side is timed there, up to its reply.
  std::optional<LatencyTimer> timer;
  if (head.nCmd == CMD_LOGIN)
    timer.emplace(RequestLatency(TimedRequest::kLogin), [this] { return wait_token_ == 0; });
  else if (head.nCmd == CMD_GET_TIME)
    timer.emplace(RequestLatency(TimedRequest::kTimeQuery));
  ContextServices services(context_, Socket(), session_serial_);
  SessionEffects effects;
  const int result = handler(request, services, effects);
  if (result != kSessionGoesOn) return result;
  return Apply(effects);
}

// A code without a row, a row this session may not send, or one without a
// handler: ignored, logged unless the row tells clients to stay silent.
int Session::Unsupported(const CommandRow* row, Packet* skb) {
  const int login_kind = identity_.login_kind;
  const bool silent = row && row->refusal == Refusal::kSilent && login_kind != kLoginAdmin;
  if (silent && !MaySend(*row, login_kind)) return 0;
  const uint16_t cmd = skb->Head().nCmd;
  if (login_kind == kLoginAdmin)
    WriteLog(kLogError, "KsConnect::DealAdminCmd,unsupport cmd,nCmd=%d,%s", cmd, identity_.user_name.c_str());
  else
    WriteLog(kLogError, "CConnection::DealCmd,unsupport cmd,nCmd=%d,%s,%s", cmd, PeerText().c_str(),
             identity_.user_name.c_str());
  return 0;
}

// A refused hand-over (database side not connected) leaves the request
// unanswered.
int Session::HandOverPacket(Packet* skb) {
  const PacketHeader head = skb->Head();
  HandOverToDb(head.nCmd, head.nParam, skb->Body(), skb->MsgLen());
  return 0;
}
