// Session: the session on one connection.
//
// A session starts not logged in, answers the key challenge, and becomes an
// administrator, an anonymous map client or a user through the login
// command. DealCmd routes every packet by its row of the command table
// (protocol/command_table.h): the row's senders, gate and cipher rule decide
// whether it runs, and the row says where: in the session (its handler), or
// on the database side, handed over through HandOverToDb.
//
// Thread rule: as Connection, every member runs under the connection's slot
// lock. Code that visits other sessions releases the own slot lock first and
// re-checks afterwards that the slot still holds this session.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net/connection.h"
#include "protocol/login_record.h"
#include "session/db_request.h"

class SessionContext;
struct CommandRow;

class Session : public Connection {
 public:
  explicit Session(SessionContext* context);
  ~Session() override;

  int DealCmd(Packet* skb) override;
  // Logged in as anything: lifts the engine's pre-login bounds.
  bool PastLogin() const override { return login_kind_ != 0; }
  // The end of the session, whatever ended it (see session.cpp): the count
  // of its kind goes down, its map entry goes if still its own, and then
  // the offline notice; then the connection closes.
  void Close() override;

  // Session state read by the database side and the administrator lists.
  int LoginKind() const { return login_kind_; }
  int ReadonlyLevel() const { return readonly_level_; }
  int64_t MyId() const { return my_id_; }
  int64_t PresenceId() const { return presence_id_; }
  uint64_t MachineCode() const { return machine_code_; }
  const std::string& UserName() const { return user_name_; }
  uint32_t LoginTime() const { return login_time_; }
  int32_t SessionSerial() const { return session_serial_; }
  const uint8_t* Key() const { return key_; }

  // Builds the database request, pauses the connection and submits it;
  // false (nothing submitted, not paused) while the database side is not
  // connected.
  bool HandOverToDb(uint16_t cmd, int32_t param, const uint8_t* body, int32_t length);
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
  uint8_t PcFlag() const { return pc_flag_; }
  uint16_t ClientDesc2() const { return client_desc2_; }
  int32_t LastCmd() const { return last_cmd_; }
  uint32_t LastCmdTime() const { return last_cmd_time_; }

 private:
  // Dispatch by the command table (session_dispatch.cpp).
  int DealAdminCmd(const CommandRow* row, Packet* skb);
  int DealRow(const CommandRow& row, Packet* skb);
  int Unsupported(const CommandRow* row, Packet* skb);
  int HandOverPacket(Packet* skb);

 public:
  // A command the session answers itself. The table of them is in
  // session_dispatch.cpp; every one is a row of the command table.
  using Handler = int (Session::*)(Packet*);
  static Handler FindHandler(uint16_t code);
  // The codes the session answers itself, for the start-up check.
  static std::vector<uint16_t> HandlerCodes();

 private:
  struct HandlerEntry {
    uint16_t code;
    Handler handler;
  };
  static const std::vector<HandlerEntry>& Handlers();

  int SendKeyChallenge(Packet* skb);
  int AnswerTime(Packet* skb);
  int CancelRequest(Packet* skb);

  // Login (command 701) and the end of the session (command 2).
  int Login(Packet* skb);
  int AdminLogin(const tagLogin& login, uint64_t received_code, const std::string& id_text);
  int AnonymousLogin(const tagLogin& login, const std::string& id_text);
  int UserLogin(const Packet* skb, const std::string& name, const std::string& id_text);
  void BecomeKind(int kind);
  int EndSession(Packet* skb);

  int PositionReport(Packet* skb);
  void ForwardToAdmins(const uint8_t* body, int32_t length, uint16_t cmd, int32_t param);

  int ElevationTile(Packet* skb);
  int Tile(Packet* skb);
  int MapSources(Packet* skb);
  int AdminSettings(Packet* skb);

  // The console's commands answered in the session (admin_commands.cpp).
  int WriteMapSettings(Packet* skb);
  int WriteDbSettings(Packet* skb);
  int WriteLoginMap(Packet* skb);
  int ListAdmins(Packet* skb);
  int ListUsers(Packet* skb);
  int ActAsUser(Packet* skb);
  int ReadRunLog(Packet* skb);
  void RecordLastCommand(uint16_t cmd);
  // Relays to other sessions (admin_relays.cpp).
  int RelayRealtimeCommand(Packet* skb);
  int RelayRealtimeData(Packet* skb);
  int RelayNotice(Packet* skb);
  // Program upgrade (program_upgrade.cpp).
  int UploadProgram(Packet* skb);
  int InstallProgram(Packet* skb);

  std::string IdText() const;

  SessionContext* context_;
  int login_kind_ = 0;
  int readonly_level_ = 0;
  int64_t my_id_ = 0;
  int64_t presence_id_ = 0;
  uint64_t machine_code_ = 0;
  uint16_t client_desc1_ = 0;
  uint16_t client_desc2_ = 0;
  uint8_t pc_flag_ = 0;
  std::string user_name_;
  uint32_t login_time_ = 0;
  int32_t session_serial_ = 0;
  int32_t last_cmd_ = 0;
  uint32_t last_cmd_time_ = 0;
  uint8_t key_[kIdeaKeySize] = {};

  int32_t wait_token_ = 0;

  int32_t store_interval_ = 0;
  uint32_t last_stored_time_ = 0;
  uint8_t last_stored_report_[40] = {};
  bool forward_live_ = false;
  int32_t forwarded_value_ = 0;
};
