// The command table: one row per request code, the only place that says who
// may send a command, what it must look like and where it runs.
//
// The session's dispatch, its gates and the read-only filter of the
// administrator console read these rows; the database side and the session
// serve the rows routed to them, and a start-up check compares the handlers
// with the table.
//
// Dispatch in short. A console (login kind 1) may send the rows with
// kSenderAdmin; its refusals of the read-only filter come first. Any other
// session: rows checked before the cipher rule go straight to their gate;
// every other row must arrive enciphered (else the connection closes); a
// code without a row, or a row the session's login kind may not send, is
// ignored (logged as unsupported, or silently where the row says so).
#pragma once
#include <cstdint>
#include <vector>

#include "protocol/readonly_levels.h"
// Who may send a row: one bit per login kind, and one for a session that has
// not logged in.
constexpr uint8_t kSenderAdmin = 1;      // login kind 1
constexpr uint8_t kSenderAnonymous = 2;  // login kind 2
constexpr uint8_t kSenderUser = 4;       // login kind 4
constexpr uint8_t kSenderNotLoggedIn = 8;
constexpr uint8_t kSenderClients = kSenderAnonymous | kSenderUser | kSenderNotLoggedIn;
constexpr uint8_t kSenderAnyone = kSenderAdmin | kSenderClients;

// The sender bit of a login kind.
uint8_t SenderBit(int login_kind);

enum class CipherRule : uint8_t {
  kInternal,      // made by the engine, never on the wire
  kBeforeCipher,  // gate checked before the cipher rule; plain packets pass
  kEnciphered,    // a plain packet closes the connection
};

enum class LengthRule : uint8_t { kAny, kAtLeast, kExactly, kBetween };

// What the gate's log line is formatted with.
enum class LineArgs : uint8_t {
  kNone,
  kLength,         // the body length
  kLengthMinimum,  // the body length, then the row's length
  kLengthAndMyId,  // the body length, then my id (long long)
};

// A session whose kind may not send the row.
enum class Refusal : uint8_t {
  kUnsupported,  // logged as an unsupported command, no reply
  kSilent,       // ignored without a log line
};

// What a failed gate (length or login) does.
enum class GateFailure : uint8_t {
  kClose,   // log the row's line and close the connection
  kIgnore,  // ignore silently, connection kept
};

enum class ReadOnlyClass : uint8_t {
  kRead,      // read-only consoles may send it
  kWrite,     // changes stored data or sends as a user: refused with 164
  kRealtime,  // refused at read-only level 2
};

enum class Runs : uint8_t {
  kSession,             // answered by the session on its command thread
  kSessionAndDatabase,  // the session handles it and hands part of it over (user logins, position reports)
  kDatabase,            // handed to the database side
  kMapData,             // answered with the map-data thread's tile
};

struct CommandRow {
  uint16_t code;
  const char* name;
  uint16_t reply;  // 0: no reply, or a reply the row's handler chooses
  uint8_t senders;
  Refusal refusal;
  bool needs_my_id;  // "logged in": the session's my id is not 0
  CipherRule cipher;
  LengthRule length_rule;
  int32_t length;      // the length of kAtLeast, kExactly, or the lower bound of kBetween
  int32_t length_max;  // the upper bound of kBetween
  GateFailure on_gate_failure;
  const char* gate_line;  // logged (level 1) when the gate fails and closes
  LineArgs gate_line_args;
  const char* length_line;  // when set, the length is checked first and this line logged (with the length)
  ReadOnlyClass read_only;
  Runs runs;
};

// The row of `code`, or null.
const CommandRow* FindCommand(uint16_t code);
// Every row, in code order.
const std::vector<CommandRow>& CommandRows();

// The reply code of a request: its row's, else the code plus one.
uint16_t ReplyCode(uint16_t code);

// Whether a session of `login_kind` may send the row.
bool MaySend(const CommandRow& row, int login_kind);

// The gate of a row: body length and the login rule.
struct GateVerdict {
  bool passed = true;
  const char* line = nullptr;  // what to log when it fails (null: nothing)
  LineArgs args = LineArgs::kNone;
};
GateVerdict CheckGate(const CommandRow& row, int32_t length, bool logged_in);

// Whether a console of read-only `level` (1 or 2) is refused the row.
bool RefusedReadOnly(const CommandRow& row, int level);
