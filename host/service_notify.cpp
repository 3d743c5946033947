/*
 * Forwards the service's lifecycle to systemd as sd_notify state strings, each carrying a STATUS
 * line for `systemctl status`. Events go either to the journal, at notice priority under the
 * program's identifier, or to standard output.
 */
#include "host/service_notify.h"

#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cstdio>

#include "host/program_replace.h"

void ServiceNotifier::Starting() {
  Send("STATUS=Starting the server");
}

void ServiceNotifier::Running(unsigned port) {
  // READY=1 and the status travel in one message, so the unit turns active with the port already
  // shown.
  Send("READY=1\nSTATUS=Running, listening on port " + std::to_string(port));
}

void ServiceNotifier::Stopping() {
  Send("STOPPING=1\nSTATUS=Stopping the server");
}

void ServiceNotifier::Failed(const std::string& reason) {
  Send("STATUS=Start failed: " + reason);
}

// Without NOTIFY_SOCKET sd_notify returns 0 and sends nothing, which is
// what a foreground run wants.
void ServiceNotifier::Send(const std::string& state) {
  sd_notify(0, state.c_str());
}

void ReportServiceEvent(bool to_journal, const std::string& text) {
  if (!to_journal) {
    printf("%s\n", text.c_str());
    fflush(stdout);
    return;
  }
  sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", LOG_NOTICE, "SYSLOG_IDENTIFIER=%s",
                  kProgramFileName, nullptr);
}
