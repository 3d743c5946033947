// Session: the session on one connection.
//
// A session starts not logged in, answers the key challenge, and becomes an
// administrator, an anonymous map client or a user through the login
// command. DealCmd routes every packet by its row of the command table
// (protocol/command_table.h): the row's senders, gate and cipher rule decide
// whether it runs, and the row says where: in the session, by its handler
// function (session/session_handler.h), whose effects the session applies,
// or on the database side, handed over through HandOverToDb.
//
// Thread rule: as Connection, every member runs under the connection's slot
// lock. Code that visits other sessions releases the own slot lock first and
// re-checks afterwards that the slot still holds this session.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net/connection.h"
#include "session/db_request.h"
#include "session/session_state.h"

class SessionContext;
struct CommandRow;
struct SessionEffects;

class Session : public Connection {
 public:
  explicit Session(SessionContext* context);
  ~Session() override;

  int DealCmd(Packet* skb) override;
  // Logged in as anything: lifts the engine's pre-login bounds.
  bool PastLogin() const override { return identity_.login_kind != 0; }
  // The end of the session, whatever ended it (see session.cpp): the count
  // of its kind goes down, its map entry goes if still its own, and then
  // the offline notice; then the connection closes.
  void Close() override;

  // Session state read by the database side and the administrator lists.
  const SessionIdentity& Identity() const { return identity_; }
  int LoginKind() const { return identity_.login_kind; }
  int32_t SessionSerial() const { return session_serial_; }
  const uint8_t* Key() const { return identity_.key; }

  // Non-zero while a database request is in flight: the token it carries.
  int32_t WaitToken() const { return wait_token_; }
  // The database side's common end, under the slot lock: applies the reply,
  // sends its packets, clears the token and resumes packet handling.
  void FinishDbRequest(const DbReply& reply);
  // What a successful user login sets.
  void TakeUserLogin(const UserLoginGrant& grant);
  // Another login of user `presence_id` took its map entry over: the
  // session keeps its connection, loses its identity and is told with 704.
  // Nothing happens when it no longer is that user.
  void LoseLogin(int64_t presence_id);

  // The codes the session answers itself, for the start-up check.
  static std::vector<uint16_t> HandlerCodes();

 private:
  // Dispatch by the command table (session_dispatch.cpp).
  int DealAdminCmd(const CommandRow* row, Packet* skb);
  int DealRow(const CommandRow& row, Packet* skb);
  int RunHandler(const CommandRow& row, Packet* skb);
  int Unsupported(const CommandRow* row, Packet* skb);
  int HandOverPacket(Packet* skb);

  // What a handler recorded, applied in order (session.cpp).
  int Apply(SessionEffects& effects);
  void ApplyState(const SessionEffects& effects);
  // Builds the database request, pauses the connection and submits it;
  // false (nothing submitted, not paused) while the database side is not
  // connected.
  bool HandOverToDb(uint16_t cmd, int32_t param, const uint8_t* body, int32_t length);
  // A session is counted once, under its current kind.
  void BecomeKind(int kind);
  std::string IdText() const;

  SessionContext* context_;
  SessionIdentity identity_;
  PositionRules positions_;
  int32_t session_serial_ = 0;
  int32_t wait_token_ = 0;
};
