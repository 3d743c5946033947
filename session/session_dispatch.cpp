// Dispatch of one packet by its row of the command table, and the table of
// the commands the session answers itself.
#include <algorithm>
#include <iterator>

#include "foundation/diag_log.h"
#include "net/packet_codec.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "session/session.h"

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

const std::vector<Session::HandlerEntry>& Session::Handlers() {
  static const std::vector<HandlerEntry> handlers = {
      {CMD_CONNECTION_ACCEPTED, &Session::SendKeyChallenge},
      {CMD_CONNECTION_CLOSED, &Session::EndSession},
      {CMD_GET_TIME, &Session::AnswerTime},
      {CMD_ADMIN_GET_SETTINGS, &Session::AdminSettings},
      {CMD_ADMIN_SET_MAP_SETTINGS, &Session::WriteMapSettings},
      {CMD_ADMIN_SET_DB_SETTINGS, &Session::WriteDbSettings},
      {CMD_ADMIN_SET_LOGIN_MAP, &Session::WriteLoginMap},
      {CMD_ADMIN_LIST_ADMINS, &Session::ListAdmins},
      {CMD_ADMIN_LIST_USERS, &Session::ListUsers},
      {CMD_ADMIN_ACT_AS_USER, &Session::ActAsUser},
      {CMD_ADMIN_READ_RUN_LOG, &Session::ReadRunLog},
      {CMD_ADMIN_REALTIME_CMD, &Session::RelayRealtimeCommand},
      {CMD_ADMIN_REALTIME_DATA, &Session::RelayRealtimeData},
      {CMD_ADMIN_REALTIME_DATA2, &Session::RelayRealtimeData},
      {CMD_ADMIN_UPLOAD_PROGRAM, &Session::UploadProgram},
      {CMD_ADMIN_INSTALL_PROGRAM, &Session::InstallProgram},
      {CMD_ADMIN_NOTICE, &Session::RelayNotice},
      {CMD_CANCEL_REQ, &Session::CancelRequest},
      {CMD_GET_ELEVATION_TILE, &Session::ElevationTile},
      {CMD_LOGIN, &Session::Login},
      {CMD_GET_TILE, &Session::Tile},
      {CMD_GET_MAP_SOURCES, &Session::MapSources},
      {CMD_COMP_SEND_STA, &Session::PositionReport},
  };
  return handlers;
}

Session::Handler Session::FindHandler(uint16_t code) {
  for (const HandlerEntry& entry : Handlers())
    if (entry.code == code) return entry.handler;
  return nullptr;
}

std::vector<uint16_t> Session::HandlerCodes() {
  std::vector<uint16_t> codes;
  for (const HandlerEntry& entry : Handlers()) codes.push_back(entry.code);
  return codes;
}

int Session::DealCmd(Packet* skb) {
  const PacketHeader head = skb->Head();
  const CommandRow* row = FindCommand(head.nCmd);
  if (login_kind_ == kLoginAdmin) return DealAdminCmd(row, skb);
  if (row && row->cipher == CipherRule::kBeforeCipher) return DealRow(*row, skb);
  const bool internal = row && row->cipher == CipherRule::kInternal;
  if (!internal && !Enciphered(head)) {
    WriteLog(kLogError, "KsConnect::DealCmd,recv not crypt packet,%s", PeerText().c_str());
    return -1;
  }
  if (!row || !MaySend(*row, login_kind_)) return Unsupported(row, skb);
  return DealRow(*row, skb);
}

// The read-only filter comes first; a console may send only the rows marked
// for it.
int Session::DealAdminCmd(const CommandRow* row, Packet* skb) {
  if (row && RefusedReadOnly(*row, readonly_level_)) {
    SendReply(this, kFlagEnciphered, 0, CMD_READONLY_REFUSED, 0, nullptr, 0, 0);
    return 0;
  }
  if (!row || !MaySend(*row, kLoginAdmin)) return Unsupported(row, skb);
  return DealRow(*row, skb);
}

int Session::DealRow(const CommandRow& row, Packet* skb) {
  GateVerdict verdict = CheckGate(row, skb->MsgLen(), my_id_ != 0);
  if (!verdict.passed) {
    LogGateFailure(verdict, skb->MsgLen(), row, my_id_);
    return row.on_gate_failure == GateFailure::kClose ? -1 : 0;
  }
  if (row.runs == Runs::kDatabase) return HandOverPacket(skb);
  Handler handler = FindHandler(row.code);
  if (!handler) return Unsupported(&row, skb);
  return (this->*handler)(skb);
}

// A code without a row, a row this session may not send, or one without a
// handler: ignored, logged unless the row tells clients to stay silent.
int Session::Unsupported(const CommandRow* row, Packet* skb) {
  const bool silent = row && row->refusal == Refusal::kSilent && login_kind_ != kLoginAdmin;
  if (silent && !MaySend(*row, login_kind_)) return 0;
  const uint16_t cmd = skb->Head().nCmd;
  if (login_kind_ == kLoginAdmin)
    WriteLog(kLogError, "KsConnect::DealAdminCmd,unsupport cmd,nCmd=%d,%s", cmd, UserName().c_str());
  else
    WriteLog(kLogError, "CConnection::DealCmd,unsupport cmd,nCmd=%d,%s,%s", cmd, PeerText().c_str(),
             user_name_.c_str());
  return 0;
}

// A refused hand-over (database side not connected) leaves the request
// unanswered.
int Session::HandOverPacket(Packet* skb) {
  const PacketHeader head = skb->Head();
  HandOverToDb(head.nCmd, head.nParam, skb->Body(), skb->MsgLen());
  return 0;
}
