// ContextServices: SessionServices for one session's command, over the
// server's SessionContext. Made on the command thread with the session's
// slot locked, for the length of one handler call.
#pragma once
#include "session/session_handler.h"

class ContextServices : public SessionServices {
 public:
  // `sock` and `serial` name the session whose command runs: the one whose
  // slot is released and taken again around visits to other sessions.
  ContextServices(SessionContext* context, int sock, int32_t serial)
      : context_(context), sock_(sock), serial_(serial) {}

  LoginSettings Login() override { return context_->Login(); }
  SessionContext::AccessRules Access() override { return context_->Access(); }
  ServedMaps Served() override { return context_->Served(); }
  tagServerState State() override { return context_->State(); }
  std::string MachineCodeText(uint64_t code) override { return context_->MachineCodeText(code); }
  bool HasMachine(uint64_t code) override { return context_->registry().HasMachine(code); }
  std::vector<MapClientEntry> Machines() override { return context_->registry().Machines(); }
  std::optional<SessionRegistry::UserSession> FindUser(int64_t presence_id) override {
    return context_->registry().FindUser(presence_id);
  }
  bool OnlineElsewhere(int64_t presence_id) override {
    return context_->pushes().OnlineElsewhere(presence_id);
  }
  bool InCluster() override { return context_->pushes().cluster() != nullptr; }
  std::vector<int> SocketsOfKinds(int kind_mask) override {
    return context_->registry().SocketsOfKinds(kind_mask);
  }
  bool CopySessions(const std::vector<int>& socks, int kind_mask, std::vector<SessionCopy>* out) override;
  bool WithOwnSlotReleased(const std::function<void()>& work) override;
  bool EndSession(const tagEndSession& target, bool* ended) override;
  ServerControl* control() override { return context_->control(); }
  RunLog& run_log() override { return context_->run_log(); }

 private:
  SessionContext* context_;
  int sock_;
  int32_t serial_;
};
