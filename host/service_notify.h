// What the service tells systemd and the journal.
//
// ServiceNotifier sends the readiness protocol (sd_notify) when systemd
// started this process with a notification socket, and does nothing
// otherwise. Report writes an operator-visible failure line to the journal
// when the process runs as the service, else to standard output.
#pragma once
#include <string>

class ServiceNotifier {
 public:
  // Start pending: the unit stays "activating" until Running.
  void Starting();
  // The server has started: systemd marks the unit active.
  void Running(unsigned port);
  // Stop pending, reported when the stop request arrives.
  void Stopping();
  // Start failed: the status text says why.
  void Failed(const std::string& reason);

 private:
  void Send(const std::string& state);
};

// `to_journal` plays the event-log flag: the journal for the service, the
// standard output for anything else.
void ReportServiceEvent(bool to_journal, const std::string& text);
