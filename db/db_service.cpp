/*
 * Runs the database service: two DbWorker threads drain a bounded request queue filled by Submit
 * and emptied by WaitRequest. Detached jobs each open their own MySQL connection with the settings
 * stored by the last StartDbThreads. The DbEffects methods forward handlers' pushes, logs and
 * lookups to the SessionContext. StopDbThreads stops and joins the detached jobs before the
 * workers.
 */
#include "db/db_service.h"

#include <cstdlib>
#include <cstring>

#include "db/db_handlers.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "foundation/run_log.h"
#include "i18n/localization.h"
#include "net/engine.h"
#include "protocol/command_codes.h"
#include "protocol/readonly_levels.h"
#include "protocol/server_state.h"
#include "session/locked_session.h"
#include "session/session.h"
#include "session/session_broadcast.h"
#include "session/session_context.h"

// ---- DbService ----

DbService::DbService(SessionContext* context) : context_(context) {
  // Registers as the context's database queue before any worker exists, so the context points at
  // this object for its whole lifetime.
  context->SetDbQueue(this);
  const char* env = std::getenv("KMAP_DB_HEALTH_SECONDS");  // tests shorten the idle check
  // atoi gives 0 for a missing or non-numeric value, so "5" yields 5 while "0", "-3" or "abc" keep
  // the 60-second default.
  health_seconds_ = env && std::atoi(env) > 0 ? std::atoi(env) : 60;
  InitMysqlLibrary();
  // Both workers are built here but run only after StartDbThreads.
  for (int i = 0; i < 2; ++i) managers_[i] = std::make_unique<DbWorker>(this, i);
}

DbService::~DbService() {
  StopDbThreads();
}

void DbService::StartDbThreads(const DatabaseSettings& settings) {
  first_failure_ = 0;
  {
    // RunDetached reads settings_ under jobs_lock_, so it is written under the same lock.
    std::lock_guard<std::mutex> hold(jobs_lock_);
    settings_ = settings;
  }
  SetStatus(kDbStatusStarting);
  context_->SetDbStatusText("");
  // An empty host leaves the status at "starting" with no thread running, and RunDetached refuses
  // jobs while it stays empty.
  if (!settings.host[0]) return;
  for (auto& manager : managers_) manager->Start(settings);
}

void DbService::StopDbThreads() {
  StopDetachedJobs();
  for (auto& manager : managers_) manager->Stop();
}

void DbService::StopDetachedJobs() {
  std::vector<std::thread> jobs;
  {
    std::lock_guard<std::mutex> hold(jobs_lock_);
    // The threads are taken out under the lock so the joins below run without holding it. Setting
    // jobs_stop_ makes RunDetached refuse new jobs and signals running jobs, which receive this
    // flag.
    jobs.swap(jobs_);
    jobs_stop_ = true;
  }
  for (std::thread& job : jobs) job.join();
  // Cleared after every join so jobs can be started again later.
  jobs_stop_ = false;
}

bool DbService::RunDetached(DetachedJob job) {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  if (jobs_stop_ || !settings_.host[0]) return false;
  // The copy fixes the connection settings at submit time, even if StartDbThreads changes
  // settings_ later.
  DatabaseSettings settings = settings_;
  // Finished threads stay in jobs_ until StopDetachedJobs joins them.
  jobs_.emplace_back([this, settings, job = std::move(job)] {
    MysqlConnection db;
    if (!db.Connect(settings.host, settings.user, settings.password, kDatabaseName)) {
      WriteLog(kLogError, "KsDbService::RunDetached,connect failed(%s)", db.Error().c_str());
      return;
    }
    job(db, jobs_stop_);
  });
  return true;
}

bool DbService::Submit(DbRequest request) {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    // At 131070 waiting requests the request is logged and refused; the caller must handle false.
    if (queue_.size() >= kQueueLimit) {
      WriteLog(kLogError, "KsDbService::Submit,queue full,%zu", queue_.size());
      return false;
    }
    queue_.push_back(std::move(request));
  }
  queue_ready_.notify_one();
  return true;
}

std::optional<DbRequest> DbService::WaitRequest(int timeout_ms) {
  std::unique_lock<std::mutex> hold(queue_lock_);
  // The predicate also covers spurious wakeups and a request queued before the wait began; a
  // timeout with the queue still empty yields nothing.
  if (!queue_ready_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty(); }))
    return std::nullopt;
  DbRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

size_t DbService::QueueLength() {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return queue_.size();
}

void DbService::SetStatus(int32_t status) {
  context_->db_status = status;
}

void DbService::ReportConnectFailure(int result, const std::string& client_error) {
  std::string text;
  // -1, -2 and -4 get localized texts. Any other result, such as -3 or -100, shows the client
  // library's error cut to 255 characters, while the raw result becomes the status.
  switch (result) {
    case -1:
      text = Text("UTF8_CONN_FAILED");
      break;
    case -2:
      text = Format("UTF8_MYSQL_ERR_DATABASE", kDatabaseName);
      break;
    case -4:
      text = Format("UTF8_MYSQL_ERR_TABLE", "");
      break;
    default:
      text = client_error.substr(0, 255);
      break;
  }
  SetStatus(result);
  context_->SetDbStatusText(text);
}

void DbService::BroadcastToAdmins(uint16_t cmd, int32_t param, const void* body, size_t length) {
  context_->pushes().ToKinds(kLoginAdmin, -1, cmd, param, body, int32_t(length));
}

void DbService::BroadcastToAdminsByLevel(uint16_t cmd, int32_t param, const void* body,
                                         const void* read_only_body, size_t length) {
  Engine* engine = context_->engine();
  for (int sock : context_->registry().AdminSockets()) {
    LockedSession admin{engine, sock};
    // A lock that fails, or that finds a session that is not an administrator, is skipped.
    // Consoles above kReadOnlyOff get read_only_body, which must have the same length.
    if (admin && admin->LoginKind() == kLoginAdmin)
      SendReply(admin.get(), kFlagEnciphered, 0, cmd, param,
                admin->Identity().readonly_level > kReadOnlyOff ? read_only_body : body, int32_t(length), 0);
  }
}

void DbService::SendToSession(int sock, int32_t serial, uint16_t cmd, uint8_t flags, int32_t param,
                              const void* body, size_t length) {
  // The packet is sent only when the socket locks with this serial; otherwise it is dropped with
  // no result reported.
  if (LockedSession session{context_->engine(), sock, serial})
    SendReply(session.get(), flags, 0, cmd, param, body, int32_t(length), 0);
}

bool DbService::IsOnline(int64_t id) {
  return context_->pushes().IsOnline(id);
}

// The push router locks one slot, the recipient's, or sends the packet to
// the node where the recipient is logged in.
bool DbService::SendToUser(int64_t id, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                           size_t length) {
  return context_->pushes().ToUser(id, cmd, flags, param, body, int32_t(length));
}

void DbService::BroadcastToAdminsWithFlags(uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                                           size_t length) {
  context_->pushes().ToKinds(kLoginAdmin, -1, cmd, param, body, int32_t(length), flags);
}

void DbService::WriteRunLog(const std::string& line) {
  // Passing the line as a "%s" argument keeps any percent signs in it from being read as format
  // directives.
  context_->run_log().Write("%s", line.c_str());
}

std::string DbService::MachineCodeText(uint64_t code) {
  return context_->MachineCodeText(code);
}

SettingsTextCodec DbService::Codec() {
  return context_->Codec();
}

std::vector<uint8_t> DbService::ClientState() {
  return ClientServerState(context_->State());
}
