/*
 * Drives the management window: run mode, status line, button states and the install, remove,
 * start and stop actions. An action called with no answer may return a question in
 * DialogReply::ask; the page calls it again with Yes or No and only then does it act, so steps
 * before the question run on both calls and the run-log lines are kept to the first call by their
 * `!answer` test. ServiceControl handles the installed service, ServerWorker runs the server
 * inside this process in application mode, and the run mode is kept in the settings store.
 */
#include "console/main_dialog.h"

#include <cstdio>

#include "config/setting_values.h"
#include "i18n/localization.h"

namespace {

// Two texts joined the way the window's messages join them: "%s, %s".
std::string Both(const std::string& first, const std::string& second) {
  return first + ", " + second;
}

std::string SureTo(const char* action_key) {
  return Format("UTF8_FMT_SURE_TO_S", Text(action_key).c_str());
}

// The installed states that could be queried; kNotInstalled, kQueryFailed and kManagerUnavailable
// are not among them.
bool Exists(ServiceState state) {
  return state == ServiceState::kRunning || state == ServiceState::kStopped || state == ServiceState::kOther;
}

DialogReply Ask(std::string question, bool offer_delete_settings = false) {
  DialogReply reply;
  reply.ask = std::move(question);
  reply.offer_delete_settings = offer_delete_settings;
  return reply;
}

DialogReply Tell(std::string message) {
  DialogReply reply;
  reply.message = std::move(message);
  return reply;
}

}  // namespace

MainDialog::MainDialog(SettingsStore store, ServiceControl control, RunLog* run_log)
    : store_(store), control_(std::move(control)), run_log_(run_log), worker_(store) {}

void MainDialog::Open(bool upgrade_restart, bool application) {
  // The application flag overrides the stored mode; SetRunMode turns any value other than
  // kApplication into background service.
  SetRunMode(application ? kApplication : ReadInt(store_, "ServiceRunMode"));
  // Start is passed Yes in advance, so a running service is restarted without a question.
  if (upgrade_restart) Start(true);
}

void MainDialog::Close() {
  worker_.RequestStop();
  WriteInt(store_, "ServiceRunMode", run_mode_);
}

MainDialog::Buttons MainDialog::ButtonStates() const {
  // In background-service mode all four buttons are enabled; in application mode install and
  // remove are off and start and stop follow the in-process server.
  if (run_mode_ == kBackgroundService) return {true, true, true, true};
  const bool running = worker_.Running();
  return {false, false, !running, running};
}

std::string MainDialog::ServiceStateText(const ServiceStatus& status) {
  std::string text;
  // The first three states return at once without the version note; a stopped service older than
  // kInstalledServiceVersion shows its state and then the reinstall line.
  switch (status.state) {
    case ServiceState::kNotInstalled:
      return Text("UTF8_SRV_NO_INSTALL");
    case ServiceState::kQueryFailed:
      return Text("UTF8_UNKNOWN_ERR");
    case ServiceState::kManagerUnavailable:
      return Text("UTF8_OPEN_SRV_MGR_FAILED");
    case ServiceState::kRunning:
      text = Text("UTF8_SRV_RUNNING");
      break;
    case ServiceState::kStopped:
      text = Text("UTF8_SRV_INSTALLED_NO_RUNNING");
      // The failure reason is added only for a start failure, with the port-conflict text when
      // none was recorded.
      if (status.run_error == ServerWorker::kRunErrorStartFailed)
        text += "(" +
                (status.run_error_text.empty() ? Text("UTF8_LAST_ABORT_DUE_TO_PORT_CONFLICT")
                                               : status.run_error_text) +
                ")";
      break;
    case ServiceState::kOther:
      text = Text("UTF8_SRV_STATUS_UNKNOWN_RESTART_SYS");
      break;
  }
  if (status.version < kInstalledServiceVersion) text += "\n" + Text("UTF8_SRV_VER_LOW_REINSTALL");
  return text;
}

std::string MainDialog::StatusText() {
  std::string state;
  if (run_mode_ == kBackgroundService)
    state = ServiceStateText(control_.QueryState());
  else
    state = Text(worker_.Running() ? "UTF8_APP_MODE_SRV_STARTED" : "UTF8_APP_MODE_SRV_NO_START");
  // A start that failed in this process: its reason, as the service's state shows it.
  if (run_mode_ != kBackgroundService && !worker_.Running() && !worker_.LastError().empty())
    state += " (" + worker_.LastError() + ")";
  return Text("UTF8_CUR_STATE") + ": " + state;
}

DialogReply MainDialog::Install(Answer answer) {
  if (!answer) run_log_->Write("Install KMapService");
  const ServiceStatus status = control_.QueryState();
  // An existing service brings a question first; Yes removes it before the new install, No does
  // nothing.
  if (Exists(status.state)) {
    if (!answer) {
      if (status.state != ServiceState::kRunning) return Ask(SureTo("UTF8_REINSTALL_SRV") + "?");
      // A running service of an older version is offered as an upgrade rather than a reinstall.
      const char* action =
          status.version < kInstalledServiceVersion ? "UTF8_UPGRADE_SRV" : "UTF8_REINSTALL_SRV";
      return Ask(Both(Text("UTF8_SRV_RUNNING"), SureTo(action)) + "?");
    }
    if (!*answer) return {};
    control_.Remove();
  }
  // Install is told whether a graphical display is present, judged by DISPLAY or WAYLAND_DISPLAY
  // being set.
  if (!control_.Install(getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")))
    return Tell(Text("UTF8_INSTALLATION_FAILED"));
  // The run mode is stored only after a successful install.
  WriteInt(store_, "ServiceRunMode", run_mode_);
  return Tell(Format("UTF8_FMT_S_SUCCESSFULLY", Text("UTF8_INSTALL_SRV").c_str()));
}

void MainDialog::DeleteAllSettings() {
  // Every setting goes: the whole settings file.
  remove(store_.path().c_str());
}

DialogReply MainDialog::Remove(Answer answer, bool delete_settings) {
  if (!answer) run_log_->Write("Uninstall KMapService");
  const ServiceStatus status = control_.QueryState();
  // Not installed gets a message, never a question.
  if (status.state == ServiceState::kNotInstalled)
    return Tell(Both(Text("UTF8_SRV_NO_INSTALL"), Text("UTF8_NO_NEED_DEL")));
  if (!Exists(status.state)) return Tell(Both(Text("UTF8_DEL_FAILED"), Text("UTF8_SRV_QUERY_EXCEP")));
  if (!answer) {
    // The second argument puts the delete-settings check box on the question; its state comes back
    // in `delete_settings` with the answer.
    if (status.state == ServiceState::kRunning)
      return Ask(Both(Text("UTF8_SRV_RUNNING"), SureTo("UTF8_STOP_DEL_SRV")) + "?", true);
    return Ask(SureTo("UTF8_DEL_SRV") + "?", true);
  }
  if (!*answer) return {};
  // When removal fails, the settings and the executable are kept.
  if (!control_.Remove()) return Tell(Text("UTF8_DEL_FAILED"));
  if (delete_settings) DeleteAllSettings();
  const ServiceLayout& layout = control_.layout();
  // The service's executable under the layout's root is deleted last.
  remove(layout.UnderRoot(layout.ServiceExecutable()).c_str());
  return Tell(Text("UTF8_DEL_SUCCESSFULLY"));
}

DialogReply MainDialog::Start(Answer answer) {
  if (!answer) run_log_->Write("Start KMapService from application");
  if (run_mode_ == kApplication) {
    // The port must be free: an installed service that runs is stopped first, unasked.
    if (control_.QueryState().state == ServiceState::kRunning) control_.StartStop(true);
    std::string error;
    worker_.Run(&error);  // a failure shows in the status line and in RunError
    return {};
  }
  // Background mode: any in-process server is stopped before the installed service is started.
  worker_.RequestStop();
  const ServiceStatus status = control_.QueryState();
  if (status.state == ServiceState::kNotInstalled) return Tell(Text("UTF8_SRV_NO_INSTALL"));
  if (!Exists(status.state)) return Tell(Both(Text("UTF8_START_FAILED"), Text("UTF8_SRV_QUERY_EXCEP")));
  if (status.state == ServiceState::kRunning) {
    if (!answer) return Ask(Both(Text("UTF8_SRV_RUNNING"), SureTo("UTF8_RESTART_SRV")) + "?");
    if (!*answer) return {};
    // A running service is stopped here and then started below, which makes Yes a restart.
    control_.StartStop(true);
  }
  return Tell(Text(control_.StartStop(false) ? "UTF8_START_SUCCESSFULLY" : "UTF8_START_FAILED"));
}

DialogReply MainDialog::Stop(Answer answer) {
  // The line records a stop that goes ahead: written once the question is
  // answered Yes (or when none is asked), never for a No.
  const auto record = [this] { run_log_->Write("Stop KMapService from application"); };
  // The failure text is shared by the query-failure and stop-failure paths.
  const std::string stop_failed = Format("UTF8_FMT_S_FAILED", Text("UTF8_STOP_SRV").c_str());
  if (run_mode_ == kApplication) {
    // Application mode always asks first, whether or not the in-process server runs.
    if (!answer) return Ask(Both(Text("UTF8_APP_MODE_SRV_RUNNING"), SureTo("UTF8_STOP_SRV")) + "?");
    if (*answer) {
      record();
      worker_.RequestStop();
    }
    return {};
  }
  worker_.RequestStop();
  const ServiceStatus status = control_.QueryState();
  // Only a running service brings a question; for every other state the line is recorded and the
  // message follows at once.
  if (status.state == ServiceState::kRunning) {
    if (!answer) return Ask(Both(Text("UTF8_SRV_RUNNING"), SureTo("UTF8_STOP_SRV")) + "?");
    if (!*answer) return {};
  }
  record();
  switch (status.state) {
    case ServiceState::kNotInstalled:
      return Tell(Text("UTF8_SRV_NO_INSTALL"));
    case ServiceState::kStopped:
      return Tell(Text("UTF8_SRV_NO_START"));
    case ServiceState::kQueryFailed:
    case ServiceState::kManagerUnavailable:
      return Tell(Both(stop_failed, Text("UTF8_SRV_QUERY_EXCEP")));
    case ServiceState::kRunning:
    // kOther goes on to a stop attempt, as a running service does.
    case ServiceState::kOther:
      break;
  }
  if (control_.StartStop(true)) return Tell(Format("UTF8_FMT_S_SUCCESSFULLY", Text("UTF8_STOP_SRV").c_str()));
  return Tell(stop_failed);
}

bool MainDialog::ServerRunning() {
  if (run_mode_ == kApplication) return worker_.Running();
  return control_.QueryState().state == ServiceState::kRunning;
}

DialogReply MainDialog::LoginSettingsSaved(bool restart_needed) {
  // Without a needed restart nothing is logged or shown.
  if (!restart_needed) return {};
  run_log_->Write("Change service settings");
  // The restart message is shown only when a server runs in the current mode's sense.
  if (!ServerRunning()) return {};
  return Tell(Text("UTF8_CFG_MODIFY_NEED_RESTART_SRV"));
}
