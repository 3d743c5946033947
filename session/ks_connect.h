// KsConnect: the session on one connection.
//
// This first form answers the engine's own commands and the commands every
// client needs before it logs in: the key challenge on connection accepted
// (1), the end of the session (2), the time query (3) and the cancel command
// (267). Every other command must come enciphered (or the connection is
// closed); tile and map-source requests before login are ignored, anything
// else is logged as unsupported and ignored.
//
// Thread rule: as KConnection, under the connection's slot lock.
#pragma once
#include <cstdint>
#include <string>

#include "net/k_connection.h"

class KsConnect : public KConnection {
 public:
  KsConnect();

  int DealCmd(KaSkb* skb) override;

  uint32_t LoginTime() const { return login_time_; }
  int32_t SessionSerial() const { return session_serial_; }

 private:
  int SendKeyChallenge();
  int AnswerTime();
  int CancelRequest(const KaSkb* skb);

  int login_kind_ = 0;  // 0 not logged in (login arrives with the login command)
  uint32_t login_time_ = 0;
  int32_t session_serial_ = 0;
  std::string user_name_;
};
