/*
 * Builds the command table once and answers questions about single commands from it. Each row
 * starts from Base defaults. Gated, Client or Admin then shape it, and chained Row setters refine
 * it. BuildRows sorts the rows by code so that FindCommand can binary-search them. The session
 * code asks ReplyCode for the reply code, MaySend whether the sender may send the command,
 * CheckGate for the length and login check and its log line, and RefusedReadOnly whether a
 * read-only session must be refused. Every function reads the same static table, which is built on
 * the first call to CommandRows.
 */
#include "protocol/command_table.h"

#include <algorithm>

#include "protocol/admin_records.h"
#include "protocol/command_codes.h"

namespace {

using L = LengthRule;
using RO = ReadOnlyClass;

// Gate lines shared by several rows.
constexpr const char* kObjLine = "KsConnect::DealCmd,err,CMD_GET_OBJ_";
// Shared by the server-message and friend-message rows, so a failure of either logs this same
// line.
constexpr const char* kFndMsgLine = "KsConnect::DealCmd,err,CMD_SEND_FND_MSG";
constexpr const char* kAttaDataLine = "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA";
// Used only as a length line: CheckGate pairs it with LineArgs::kLengthMinimum, so the %d receives
// the length.
constexpr const char* kAttaLengthLine = "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_DATA,len=%d";
constexpr const char* kAttaShareLine = "KsConnect::DealCmd,err,CMD_GET_OBJ_ATTA_SHARE";
constexpr const char* kSetUserShareLine = "KsConnect::DealCmd,err,CMD_SET_USER_OBJ_SHARE";
constexpr const char* kShareDataLine = "KsConnect::DealCmd,err,CMD_SET_OBJ_SHARE_DATA";

// A row builder: each kind of row starts from its own defaults.
struct Row {
  // Each setter writes into r and returns the builder, so calls chain; a later call to the same
  // setter overwrites an earlier one.
  CommandRow r;

  // max is read only by the kBetween rule; the other rules ignore it, so it defaults to 0.
  Row& Length(LengthRule rule, int32_t length, int32_t max = 0) {
    r.length_rule = rule;
    r.length = length;
    r.length_max = max;
    return *this;
  }
  // This line is logged when the length fails on a row without a length line, or when a login is
  // needed and missing.
  Row& Line(const char* line, LineArgs args = LineArgs::kNone) {
    r.gate_line = line;
    r.gate_line_args = args;
    return *this;
  }
  // Gives length failures a line of their own, which CheckGate picks before the gate line.
  Row& LengthFirst(const char* line) {
    r.length_line = line;
    return *this;
  }
  Row& LoggedIn() {
    r.needs_my_id = true;
    return *this;
  }
  // Replaces the whole sender mask rather than adding bits. For example, Client sets
  // kSenderClients, and a following Senders(kSenderAnonymous | kSenderUser) narrows it.
  Row& Senders(uint8_t senders, Refusal refusal = Refusal::kUnsupported) {
    r.senders = senders;
    r.refusal = refusal;
    return *this;
  }
  Row& ReadOnly(ReadOnlyClass c) {
    r.read_only = c;
    return *this;
  }
  Row& Cipher(CipherRule rule) {
    r.cipher = rule;
    return *this;
  }
  Row& RunsIn(Runs runs) {
    r.runs = runs;
    return *this;
  }
  // Shorthand for rows that run on the database side.
  Row& Db() { return RunsIn(Runs::kDatabase); }
};

// The defaults let anyone send and need no login. The body is enciphered and may have any length,
// a gate failure closes the session, there are no log lines, the row reads only and runs in the
// session. The initializer is positional, so its order must follow the field order of CommandRow.
CommandRow Base(uint16_t code, const char* name, uint16_t reply) {
  return CommandRow{code,
                    name,
                    reply,
                    kSenderAnyone,
                    Refusal::kUnsupported,
                    false,
                    CipherRule::kEnciphered,
                    L::kAny,
                    0,
                    0,
                    GateFailure::kClose,
                    nullptr,
                    LineArgs::kNone,
                    nullptr,
                    RO::kRead,
                    Runs::kSession};
}

// The message, object, share, attachment and cancel rows: any logged-in
// session (consoles included), checked before the cipher rule, handed to the
// database side.
Row Gated(uint16_t code, const char* name, uint16_t reply) {
  // Every gated row needs a logged-in session, is checked before the cipher rule, and runs on the
  // database side. Each caller only adds its length rule, line and write class.
  Row row{Base(code, name, reply)};
  return row.Cipher(CipherRule::kBeforeCipher).LoggedIn().Db();
}

// The client commands of the session switch.
Row Client(uint16_t code, const char* name, uint16_t reply) {
  // Client rows differ from Base only in the sender mask; each row then adds its own rules.
  Row row{Base(code, name, reply)};
  return row.Senders(kSenderClients);
}

// The console's own commands: a failed length check is ignored silently.
Row Admin(uint16_t code, const char* name, uint16_t reply) {
  Row row{Base(code, name, reply)};
  // A console length failure still fails the gate, but CheckGate clears the line, so nothing is
  // named in the log.
  row.r.on_gate_failure = GateFailure::kIgnore;
  return row.Senders(kSenderAdmin);
}

std::vector<CommandRow> BuildRows() {
  // The order of the rows here does not matter, because they are sorted below. Each code must
  // appear once: std::sort is not stable, so for a repeated code it is unspecified which row
  // FindCommand returns. Rows with reply 0 rely on ReplyCode's fallback to code plus one.
  const Row rows[] = {
      // Engine-made and shared by every session.
      Row{Base(CMD_CONNECTION_ACCEPTED, "connection accepted", CMD_KEY_CHALLENGE)}
          .Cipher(CipherRule::kInternal)
          .Senders(kSenderNotLoggedIn),
      Row{Base(CMD_CONNECTION_CLOSED, "connection closed", 0)}.Cipher(CipherRule::kInternal),
      Row{Base(CMD_GET_TIME, "time query", CMD_GET_TIME_REPLY)},
      Row{Base(CMD_CANCEL_REQ, "CMD_CANCEL_REQ", CMD_CANCEL_REPLY)}
          .Cipher(CipherRule::kBeforeCipher)
          .Length(L::kExactly, 12)
          .Line("CConnection::DealCmd,err,CMD_CANCEL_REQ"),

      // Messages.
      Gated(CMD_GET_SRV_MSG, "CMD_GET_SRV_MSG", CMD_SRV_MSG).Line(kFndMsgLine),
      Gated(CMD_SEND_FND_MSG, "CMD_SEND_FND_MSG", CMD_SEND_FND_MSG_REPLY)
          .Line(kFndMsgLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_FND_EXT_MSG, "CMD_GET_FND_EXT_MSG", CMD_GET_FND_EXT_MSG_REPLY)
          .Length(L::kExactly, 32)
          .Line("KsConnect::DealCmd,err,CMD_GET_FND_EXT_MSG"),
      Gated(CMD_COMP_SET_SRV_MSG_READ, "CMD_COMP_SET_SRV_MSG_READ", 0)
          .Length(L::kExactly, 8)
          .Line("KsConnect::DealCmd,err,CMD_COMP_SET_SRV_MSG_READ")
          .ReadOnly(RO::kWrite),
      Gated(CMD_COMP_GET_HISTORY_FND_MSG, "CMD_COMP_GET_HISTORY_FND_MSG", CMD_COMP_GET_HISTORY_FND_MSG_REPLY)
          .Length(L::kExactly, 56)
          .Line("KsConnect::DealCmd,err,CMD_COMP_GET_HISTORY_FND_MSG"),

      // Object store.
      Gated(CMD_GET_OBJ_GROUP_INFO, "CMD_GET_OBJ_GROUP_INFO", CMD_GET_OBJ_GROUP_INFO_REPLY)
          .Length(L::kAtLeast, 8)
          .Line(kObjLine),
      Gated(CMD_GET_OBJ_GROUP_DATA, "CMD_GET_OBJ_GROUP_DATA", CMD_GET_OBJ_GROUP_DATA_REPLY)
          .Length(L::kAtLeast, 8)
          .Line(kObjLine),
      Gated(CMD_GET_OBJ_DATA, "CMD_GET_OBJ_DATA", CMD_GET_OBJ_DATA_REPLY)
          .Length(L::kAtLeast, 8)
          .Line(kObjLine),
      Gated(CMD_SET_OBJ_GROUP_DATA, "CMD_SET_OBJ_GROUP_DATA", CMD_SET_OBJ_GROUP_DATA_REPLY)
          .Length(L::kAtLeast, 152)
          .Line("KsConnect::DealCmd,err,CMD_SET_OBJ_GROUP_DATA")
          .ReadOnly(RO::kWrite),
      Gated(CMD_SET_OBJ_DATA, "CMD_SET_OBJ_DATA", CMD_SET_OBJ_DATA_REPLY)
          .Length(L::kAtLeast, 133)
          .Line("CConnection::DealCmd,err,CMD_SET_OBJ_DATA")
          .ReadOnly(RO::kWrite),
      Gated(CMD_UPDATE_OBJ_GROUP_SUM, "CMD_UPDATE_OBJ_GROUP_SUM", 0)
          .Length(L::kAtLeast, 8)
          .Line(kObjLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_OBJ_DATA_HDR_LIST, "CMD_GET_OBJ_DATA_HDR_LIST", CMD_GET_OBJ_DATA_HDR_LIST_REPLY)
          .Length(L::kAtLeast, 32)
          .Line("KsConnect::DealCmd,err,CMD_GET_OBJ_DATA_HDR_LIST"),
      Gated(CMD_DEL_OBJ, "CMD_DEL_OBJ", CMD_DEL_OBJ_REPLY)
          .Length(L::kAtLeast, 24)
          .Line("KsConnect::DealCmd,err,CMD_DEL_OBJ")
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_SRV_OBJ_LIMIT, "CMD_GET_SRV_OBJ_LIMIT", CMD_GET_SRV_OBJ_LIMIT_REPLY)
          .Line("KsConnect::DealCmd,err,CMD_GET_SRV_OBJ_LIMIT"),

      // Attachments and sharing.
      Gated(CMD_GET_OBJ_ATTA_DATA, "CMD_GET_OBJ_ATTA_DATA", CMD_GET_OBJ_ATTA_DATA_REPLY)
          .Length(L::kAtLeast, 48)
          .LengthFirst(kAttaLengthLine)
          .Line(kAttaDataLine),
      Gated(CMD_SET_OBJ_ATTA_DATA, "CMD_SET_OBJ_ATTA_DATA", CMD_SET_OBJ_ATTA_DATA_REPLY)
          .Length(L::kAtLeast, 48)
          .LengthFirst(kAttaLengthLine)
          .Line(kAttaDataLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_OBJ_ATTA_LIST, "CMD_GET_OBJ_ATTA_LIST", CMD_GET_OBJ_ATTA_LIST_REPLY).Line(kAttaDataLine),
      Gated(CMD_SET_OBJ_ATTA_LIST, "CMD_SET_OBJ_ATTA_LIST", CMD_SET_OBJ_ATTA_LIST_REPLY)
          .Line(kAttaDataLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_DEL_OBJ_ATTA, "CMD_DEL_OBJ_ATTA", CMD_DEL_OBJ_ATTA_REPLY)
          .Line(kAttaDataLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_OBJ_ATTA_SHARE, "CMD_GET_OBJ_ATTA_SHARE", CMD_GET_OBJ_ATTA_SHARE_REPLY)
          .Line(kAttaShareLine),
      Gated(CMD_SET_OBJ_ATTA_SHARE, "CMD_SET_OBJ_ATTA_SHARE", CMD_SET_OBJ_ATTA_SHARE_REPLY)
          .Line(kAttaShareLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_DEL_OBJ_ATTA_SHARE, "CMD_DEL_OBJ_ATTA_SHARE", CMD_DEL_OBJ_ATTA_SHARE_REPLY)
          .Line(kAttaShareLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_USER_OBJ_SHARE, "CMD_GET_USER_OBJ_SHARE", CMD_GET_USER_OBJ_SHARE_REPLY)
          .Length(L::kExactly, 16)
          .Line("KsConnect::DealCmd,err,CMD_GET_USER_OBJ_SHARE"),
      Gated(CMD_SET_USER_OBJ_SHARE, "CMD_SET_USER_OBJ_SHARE", CMD_SET_USER_OBJ_SHARE_REPLY)
          .Length(L::kExactly, 24)
          .Line(kSetUserShareLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_DEL_USER_OBJ_SHARE, "CMD_DEL_USER_OBJ_SHARE", CMD_DEL_USER_OBJ_SHARE_REPLY)
          .Length(L::kAtLeast, 16)
          .Line(kSetUserShareLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_OBJ_SHARE_LIST, "CMD_GET_OBJ_SHARE_LIST", CMD_GET_OBJ_SHARE_LIST_REPLY)
          .Length(L::kAtLeast, 8)
          .Line("KsConnect::DealCmd,err,CMD_GET_OBJ_SHARE_LIST"),
      Gated(CMD_SET_OBJ_SHARE_DATA, "CMD_SET_OBJ_SHARE_DATA", CMD_SET_OBJ_SHARE_DATA_REPLY)
          .Length(L::kAtLeast, 9)
          .Line(kShareDataLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_SET_OBJ_SHARE_GROUP, "CMD_SET_OBJ_SHARE_GROUP", CMD_SET_OBJ_SHARE_GROUP_REPLY)
          .Length(L::kAtLeast, 9)
          .Line(kShareDataLine)
          .ReadOnly(RO::kWrite),
      Gated(CMD_GET_USER_OBJ_PATH, "CMD_GET_USER_OBJ_PATH", CMD_GET_USER_OBJ_PATH_REPLY)
          .Length(L::kExactly, 16)
          .Line("KsConnect::DealCmd,err,CMD_GET_USER_OBJ_PATH")
          .ReadOnly(RO::kWrite),

      // The client commands of the session switch.
      Client(CMD_GET_ELEVATION_TILE, "elevation tile", CMD_GET_ELEVATION_TILE_REPLY)
          .Senders(kSenderAnonymous | kSenderUser, Refusal::kSilent)
          .RunsIn(Runs::kMapData),
      Client(CMD_GROUP_LIST, "group list", CMD_GROUP_LIST_REPLY).Senders(kSenderUser).Db(),
      Client(CMD_LOGIN, "login", CMD_LOGIN_REPLY)
          .Length(L::kBetween, 72, 172)
          .LengthFirst("KsConnect::DealCmd,pmh->nMsgLen!=sizeof(tagLogin),%d!=%d")
          .RunsIn(Runs::kSessionAndDatabase),  // user logins are verified on the database side
      Client(CMD_GET_TILE, "tile", CMD_GET_TILE_REPLY)
          .Senders(kSenderAnonymous | kSenderUser, Refusal::kSilent)
          .RunsIn(Runs::kMapData),
      Client(CMD_GET_MAP_SOURCES, "map source list", CMD_GET_MAP_SOURCES_REPLY)
          .Senders(kSenderAnonymous | kSenderUser, Refusal::kSilent),
      Client(CMD_COMP_CHG_PWD, "CMD_COMP_CHG_PWD", CMD_COMP_CHG_PWD_REPLY)
          .LoggedIn()
          .Length(L::kAtLeast, 16)
          .Line("KsConnect::DealCmd,CMD_COMP_CHG_PWD, pmh->nMsgLen=%d, myid=%lld", LineArgs::kLengthAndMyId)
          .Db(),
      Client(CMD_USER_LIST, "user list", CMD_USER_LIST_REPLY).Senders(kSenderUser).Db(),
      Client(CMD_COMP_SEND_STA, "CMD_COMP_SEND_STA", CMD_COMP_SEND_STA_REPLY)
          .LoggedIn()
          .Length(L::kExactly, 40)
          .Line("CConnection::DealCmd,err,CMD_COMP_SEND_STA")
          .RunsIn(Runs::kSessionAndDatabase),
      Client(CMD_COMP_SEND_STA_HISTORY, "CMD_COMP_SEND_STA_HISTORY", CMD_COMP_SEND_STA_HISTORY_REPLY)
          .LoggedIn()
          .Line("CConnection::DealCmd,err,CMD_COMP_SEND_STA_HISTORY")
          .Db(),
      Client(CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM, "CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM", 0)
          .LoggedIn()
          .Length(L::kExactly, 8)
          .Line("CConnection::DealCmd,err,CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM")
          .Db(),

      // The console's own commands.
      Admin(CMD_ADMIN_GET_SETTINGS, "read settings", CMD_ADMIN_GET_SETTINGS_REPLY),
      Admin(CMD_ADMIN_SET_MAP_SETTINGS, "write map-service settings", CMD_ADMIN_SET_MAP_SETTINGS_REPLY)
          .Length(L::kAtLeast, 4480)
          .ReadOnly(RO::kWrite),
      Admin(CMD_ADMIN_SET_DB_SETTINGS, "write database settings", CMD_ADMIN_SET_DB_SETTINGS_REPLY)
          .Length(L::kAtLeast, 172)
          .ReadOnly(RO::kWrite),
      Admin(CMD_ADMIN_SET_LOGIN_MAP, "write login map", CMD_ADMIN_SET_LOGIN_MAP_REPLY)
          .Length(L::kAtLeast, 4480)
          .ReadOnly(RO::kWrite),
      Admin(CMD_ADMIN_LIST_ADMINS, "list administrators", CMD_ADMIN_LIST_ADMINS_REPLY),
      Admin(CMD_ADMIN_LIST_USERS, "list users", CMD_ADMIN_LIST_USERS_REPLY),
      Admin(CMD_ADMIN_GROUP_LIST, "group list", CMD_ADMIN_GROUP_LIST_REPLY).Db(),
      Admin(CMD_ADMIN_USER_LIST, "user list", CMD_ADMIN_USER_LIST_REPLY).Db(),
      Admin(CMD_ADMIN_SAVE_GROUP, "group create or rename", CMD_ADMIN_GROUP_SAVED)
          .Length(L::kAtLeast, 80)
          .ReadOnly(RO::kWrite)
          .Db(),
      Admin(CMD_ADMIN_SAVE_USER, "user create or update", CMD_ADMIN_USER_SAVED)
          .Length(L::kAtLeast, 128)
          .ReadOnly(RO::kWrite)
          .Db(),
      Admin(CMD_ADMIN_DELETE_GROUPS, "group delete", CMD_ADMIN_GROUPS_DELETED)
          .Length(L::kAtLeast, 4)
          .ReadOnly(RO::kWrite)
          .Db(),
      Admin(CMD_ADMIN_DELETE_USER, "user delete", CMD_ADMIN_USERS_DELETED)
          .Length(L::kAtLeast, 4)
          .ReadOnly(RO::kWrite)
          .Db(),
      Admin(CMD_ADMIN_GET_USER_LOGIN_LIMIT, "CMD_ADMIN_GET_USER_LOGIN_LIMIT", CMD_ADMIN_USER_LOGIN_LIMIT)
          .Length(L::kAtLeast, 4)
          .Db(),
      Admin(CMD_ADMIN_GET_USER_STA, "CMD_ADMIN_GET_USER_STA", CMD_ADMIN_GET_USER_STA_REPLY)
          .Length(L::kAtLeast, 4)
          .Db(),
      Admin(CMD_ADMIN_SET_USER_STA, "CMD_ADMIN_SET_USER_STA", CMD_ADMIN_SET_USER_STA_REPLY)
          .Length(L::kExactly, 84)
          .ReadOnly(RO::kWrite)
          .Db(),
      Admin(CMD_ADMIN_GET_USER_STA_ALL, "CMD_ADMIN_GET_USER_STA_ALL", CMD_ADMIN_STA_CHANGED).Db(),
      Admin(CMD_ADMIN_GET_LATEST_STA, "latest positions", CMD_COMP_SEND_STA).Length(L::kExactly, 16).Db(),
      Admin(CMD_ADMIN_GET_USER_HISTORY_STA, "CMD_ADMIN_GET_USER_HISTORY_STA",
            CMD_ADMIN_GET_USER_HISTORY_STA_REPLY)
          .Length(L::kExactly, 32)
          .Db(),
      Admin(CMD_ADMIN_ACT_AS_USER, "act as a user", 0),
      Admin(CMD_ADMIN_READ_RUN_LOG, "read the run log", CMD_ADMIN_READ_RUN_LOG_REPLY).Length(L::kExactly, 96),
      Admin(CMD_ADMIN_REALTIME_CMD, "real-time command", CMD_USER_REALTIME_CMD)
          .Length(L::kAtLeast, 56)
          .ReadOnly(RO::kRealtime),
      Admin(CMD_ADMIN_REALTIME_DATA, "real-time data", CMD_USER_REALTIME_DATA)
          .Length(L::kAtLeast, 12)
          .ReadOnly(RO::kRealtime),
      Admin(CMD_ADMIN_REALTIME_DATA2, "real-time data", CMD_USER_REALTIME_DATA2)
          .Length(L::kAtLeast, 12)
          .ReadOnly(RO::kRealtime),
      Admin(CMD_ADMIN_UPLOAD_PROGRAM, "upload program piece", CMD_ADMIN_UPLOAD_PROGRAM_REPLY)
          .Length(L::kAtLeast, 16)
          .ReadOnly(RO::kWrite),
      Admin(CMD_ADMIN_INSTALL_PROGRAM, "install program", CMD_ADMIN_INSTALL_PROGRAM_REPLY)
          .ReadOnly(RO::kWrite),
      Admin(CMD_ADMIN_NOTICE, "notice to users", CMD_USER_NOTICE).ReadOnly(RO::kWrite),
      Admin(CMD_ADMIN_UNREAD_MSGS, "unread messages per sender", CMD_ADMIN_UNREAD_MSGS_REPLY).Db(),
      Admin(CMD_ADMIN_SET_MSGS_READ, "mark messages read", 0).ReadOnly(RO::kWrite).Db(),
      Admin(CMD_ADMIN_READ_DETAIL, "user detail read", CMD_ADMIN_READ_DETAIL_REPLY).Db(),
      Admin(CMD_ADMIN_WRITE_DETAIL, "user detail write", CMD_ADMIN_WRITE_DETAIL_REPLY)
          .ReadOnly(RO::kWrite)
          .Db(),
      Admin(CMD_ADMIN_DB_SELF_TEST, "database self-test", CMD_ADMIN_DB_SELF_TEST).ReadOnly(RO::kWrite).Db(),
      Admin(CMD_ADMIN_END_SESSION, "end a session", CMD_ADMIN_END_SESSION_REPLY)
          .Length(L::kExactly, sizeof(tagEndSession))
          .ReadOnly(RO::kWrite),
  };
  std::vector<CommandRow> table;
  // Only the finished CommandRow is kept; the builders go out of scope.
  for (const Row& row : rows) table.push_back(row.r);
  // Sorted ascending by code, which is the order FindCommand's lower_bound needs.
  std::sort(table.begin(), table.end(),
            [](const CommandRow& a, const CommandRow& b) { return a.code < b.code; });
  return table;
}

// For example, the login row (kBetween, 72 to 172) passes 72 and 172 and fails 71 and 173. The
// attachment data rows (kAtLeast 48) fail 47. A kExactly 12 row passes only 12.
bool LengthPasses(const CommandRow& row, int32_t length) {
  switch (row.length_rule) {
    case L::kAny:
      return true;
    case L::kAtLeast:
      return length >= row.length;
    case L::kExactly:
      return length == row.length;
    case L::kBetween:
      return length >= row.length && length <= row.length_max;
  }
  // Reached only for a rule value outside the listed ones, which then fails the length check.
  return false;
}

}  // namespace

const std::vector<CommandRow>& CommandRows() {
  // A function-local static is initialized once, and that initialization is thread-safe in C++11.
  // The sort therefore happens on the first call from any thread.
  static const std::vector<CommandRow> table = BuildRows();
  return table;
}

const CommandRow* FindCommand(uint16_t code) {
  const std::vector<CommandRow>& table = CommandRows();
  // Finds the first row whose code is not below `code`. The equality test below rejects a larger
  // neighbour, so an unknown code gives null.
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const CommandRow& row, uint16_t c) { return row.code < c; });
  return it != table.end() && it->code == code ? &*it : nullptr;
}

uint16_t ReplyCode(uint16_t code) {
  const CommandRow* row = FindCommand(code);
  // A missing row, or a row with reply 0, falls back to code plus one. For example,
  // CMD_COMP_SET_SRV_MSG_READ (723, reply 0) gives 724, and an unknown 5 gives 6. The sum is cast
  // to uint16_t, so 65535 wraps to 0.
  return row && row->reply ? row->reply : uint16_t(code + 1);
}

// An unknown login kind, including kLoginNone, maps to the not-logged-in bit rather than failing.
uint8_t SenderBit(int login_kind) {
  switch (login_kind) {
    case kLoginAdmin:
      return kSenderAdmin;
    case kLoginAnonymous:
      return kSenderAnonymous;
    case kLoginUser:
      return kSenderUser;
    default:
      return kSenderNotLoggedIn;
  }
}

bool MaySend(const CommandRow& row, int login_kind) {
  // For example, the tile rows allow only anonymous and user senders, so an administrator session
  // (kSenderAdmin) gets false.
  return (row.senders & SenderBit(login_kind)) != 0;
}

GateVerdict CheckGate(const CommandRow& row, int32_t length, bool logged_in) {
  // Only the two failing branches below change the verdict; a row that passes both checks returns
  // it as constructed.
  GateVerdict verdict;
  const bool length_ok = LengthPasses(row, length);
  // For example, CMD_GET_OBJ_ATTA_DATA with length 40 gets kAttaLengthLine and the length
  // arguments. With length 48 but no login, it falls to the branch below and gets kAttaDataLine. A
  // row without a length line reports both failures through its gate line and its own arguments.
  if (row.length_line && !length_ok) {  // the length is checked on its own first, and named in its line
    verdict.passed = false;
    verdict.line = row.length_line;
    verdict.args = LineArgs::kLengthMinimum;
  } else if (!length_ok || (row.needs_my_id && !logged_in)) {
    verdict.passed = false;
    verdict.line = row.gate_line;
    verdict.args = row.gate_line_args;
  }
  // Admin rows set kIgnore, so a failure keeps passed false but carries no line to log.
  if (!verdict.passed && row.on_gate_failure == GateFailure::kIgnore) verdict.line = nullptr;
  return verdict;
}

bool RefusedReadOnly(const CommandRow& row, int level) {
  // Levels at or below kReadOnlyOff refuse nothing, whatever the row's class.
  if (level <= kReadOnlyOff) return false;
  if (row.read_only == ReadOnlyClass::kWrite) return true;
  // Write rows are refused at every level above off. Real-time rows are refused only at exactly
  // kReadOnlyWithoutRealtime, and rows of the read class never are.
  return level == kReadOnlyWithoutRealtime && row.read_only == ReadOnlyClass::kRealtime;
}
