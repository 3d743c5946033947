#include "db/db_service.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "db/db_handlers.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "protocol/server_state.h"
#include "foundation/diag_log.h"
#include "i18n/localization.h"
#include "foundation/run_log.h"
#include "net/k_event.h"
#include "net/engine.h"
#include "session/session.h"
#include "session/session_broadcast.h"
#include "session/session_context.h"
#include "protocol/command_codes.h"

namespace {

constexpr const char* kDatabase = "kasrv";
constexpr int kQueueWaitMs = 100;  // how soon an idle thread notices a stop
constexpr int kMaxTablesCompared = 100;

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// The client library's error for a failed connect, as the status knows it.
// A refused TCP connection is 2003 on some client libraries and 2002 on
// MariaDB's; both mean the server could not be reached.
int ConnectFailureCode(unsigned error) {
  switch (error) {
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR: return -1;
    case ER_BAD_DB_ERROR: return -2;
    case ER_ACCESS_DENIED_ERROR: return -3;
    default: return -100;
  }
}

}  // namespace

// ---- DbService ----

DbService::DbService(SessionContext* context) : context_(context) {
  context->SetDbQueue(this);
  const char* env = std::getenv("KMAP_DB_HEALTH_SECONDS");  // tests shorten the idle check
  health_seconds_ = env && std::atoi(env) > 0 ? std::atoi(env) : 60;
  InitMysqlLibrary();
  for (int i = 0; i < 2; ++i) managers_[i] = std::make_unique<DbWorker>(this, i);
}

DbService::~DbService() { StopDbThreads(); }

void DbService::StartDbThreads(const DatabaseSettings& settings) {
  first_failure_ = 0;
  {
    std::lock_guard<std::mutex> hold(jobs_lock_);
    settings_ = settings;
  }
  SetStatus(kDbStatusStarting);
  context_->SetDbStatusText("");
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
    jobs.swap(jobs_);
    jobs_stop_ = true;
  }
  for (std::thread& job : jobs) job.join();
  jobs_stop_ = false;
}

bool DbService::RunDetached(DetachedJob job) {
  std::lock_guard<std::mutex> hold(jobs_lock_);
  if (jobs_stop_ || !settings_.host[0]) return false;
  DatabaseSettings settings = settings_;
  jobs_.emplace_back([this, settings, job = std::move(job)] {
    MysqlConnection db;
    if (!db.Connect(settings.host, settings.user, settings.password, kDatabase)) {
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
  if (!queue_ready_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty(); }))
    return std::nullopt;
  DbRequest request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void DbService::SetStatus(int32_t status) { context_->db_status = status; }

void DbService::ReportConnectFailure(int result, const std::string& client_error) {
  std::string text;
  switch (result) {
    case -1: text = Text("UTF8_CONN_FAILED"); break;
    case -2: text = Format("UTF8_MYSQL_ERR_DATABASE", kDatabase); break;
    case -4: text = Format("UTF8_MYSQL_ERR_TABLE", ""); break;
    default: text = client_error.substr(0, 255); break;
  }
  SetStatus(result);
  context_->SetDbStatusText(text);
}

void DbService::BroadcastToAdmins(uint16_t cmd, int32_t param, const void* body, size_t length) {
  SendToSessions(context_->engine(), context_->registry().AdminSockets(), -1, 1, cmd, param, body, int32_t(length));
}

void DbService::BroadcastToAdminsByLevel(uint16_t cmd, int32_t param, const void* body, const void* read_only_body,
                                         size_t length) {
  Engine* engine = context_->engine();
  for (int sock : context_->registry().AdminSockets()) {
    auto* admin = static_cast<Session*>(engine->LockSlotGetConnection(sock));
    if (!admin) continue;
    if (admin->LoginKind() == kLoginAdmin)
      SendReply(admin, kFlagEnciphered, 0, cmd, param, admin->ReadonlyLevel() > 0 ? read_only_body : body,
                int32_t(length), 0);
    engine->UnlockSlot(sock);
  }
}

void DbService::SendToSession(int sock, int32_t serial, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                              size_t length) {
  Engine* engine = context_->engine();
  auto* session = static_cast<Session*>(engine->LockSlotGetConnection(sock));
  if (!session) return;
  if (session->SessionSerial() == serial) SendReply(session, flags, 0, cmd, param, body, int32_t(length), 0);
  engine->UnlockSlot(sock);
}

void DbService::NotifyPresence(int64_t id, uint8_t status, int except_sock) {
  std::array<uint8_t, 32> body = PresenceBody(id, status);
  SendToSessions(context_->engine(), context_->registry().AdminAndUserSockets(), except_sock, kLoginAdmin | kLoginUser, CMD_PRESENCE, 0,
                 body.data(), int32_t(body.size()));
}

// Locks one slot at a time: the previous session's.
void DbService::TakeOverPreviousLogin(int64_t id) {
  auto previous = context_->registry().FindUser(id);
  if (!previous) return;
  Engine* engine = context_->engine();
  if (auto* old = static_cast<Session*>(engine->LockSlotGetConnection(previous->sock))) {
    if (old->SessionSerial() == previous->serial) {
      old->ClearUserIdentity();
      SendReply(old, kFlagEnciphered, 0, CMD_LOGGED_IN_ELSEWHERE, 0, nullptr, 0, 0);
    }
    engine->UnlockSlot(previous->sock);
  }
  context_->registry().RemoveUser(id);
}

bool DbService::IsOnline(int64_t id) { return context_->registry().FindUser(id).has_value(); }

void DbService::WriteRunLog(const std::string& line) { context_->run_log().Write("%s", line.c_str()); }

std::string DbService::MachineCodeText(uint64_t code) { return context_->MachineCodeText(code); }

SettingsTextCodec DbService::Codec() { return context_->Codec(); }

std::vector<uint8_t> DbService::ClientState() { return ClientServerState(context_->State()); }

// ---- DbWorker: thread and connection ----

DbWorker::DbWorker(DbService* service, int index) : service_(service), index_(index) {}

DbWorker::~DbWorker() { Stop(); }

void DbWorker::Start(const DatabaseSettings& settings) {
  Stop();
  host_ = settings.host;
  user_ = settings.user;
  password_ = settings.password;
  stop_ = false;
  thread_ = std::thread(&DbWorker::ThreadMain, this);
}

// The thread notices the flag within one queue wait; a command in progress
// finishes first, so no queue or slot lock is left held.
void DbWorker::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  db_.Close();
  connected_ = false;
}

int DbWorker::CreateDb() {
  RunLog& log = service_->context().run_log();
  log.Write("Start connecting to mysql server, srvIP=%s", host_.c_str());
  if (!db_.Connect(host_, user_, password_, kDatabase)) {
    std::string error = db_.Error();
    int result = ConnectFailureCode(db_.Errno());
    WriteLog(kLogError, "KsDbManager::CreateDb,mysql_real_connect failed(%s),thread exit", error.c_str());
    log.Write("fail to connect Mysql,error: %s", error.c_str());
    if (service_->TakeFirstFailure(result)) service_->BroadcastToAdmins(CMD_ADMIN_DB_CONNECT_FAILED, result, nullptr, 0);
    return result;
  }
  db_.Query("set global max_allowed_packet = 1024 * 1024 * 16");  // needs a privilege; failure is fine
  SqlRows tables(db_, "show tables");
  if (!tables) {
    std::string error = db_.Error();
    WriteLog(kLogError, "KsDbManager::CreateDb,mysql_real_connect failed(%s),thread exit", error.c_str());
    log.Write("KsDbManager::CreateDb,mysql_real_connect failed(%s),thread exit", error.c_str());
    return -4;
  }
  std::vector<std::string> existing;
  for (const SqlRow& row : tables) {
    if (int(existing.size()) >= kMaxTablesCompared) break;
    existing.push_back(row.Str(0, 255));
  }
  CreateMissingTables(db_, existing);
  log.Write("Success to Connect mysql server");
  connected_ = true;
  return 0;
}

void DbWorker::ThreadMain() {
  int result = CreateDb();
  if (result < 0) {
    service_->ReportConnectFailure(result, db_.Error());
    db_.Close();
    return;
  }
  service_->SetStatus(kDbStatusConnected);
  Engine* engine = service_->context().engine();
  last_activity_ = Now();
  while (!stop_ && engine->Running() && db_.IsOpen()) {
    if (std::optional<DbRequest> request = service_->WaitRequest(kQueueWaitMs)) {
      DealCmd(std::move(*request));
      last_activity_ = Now();
      continue;
    }
    if (Now() - last_activity_ > uint32_t(service_->HealthSeconds())) HealthCheck();
  }
  WriteLog(kLogInfo, "MysqlDbThread,thread exit");
}

void DbWorker::HealthCheck() {
  if (!db_.Ping()) {
    RunLog& log = service_->context().run_log();
    WriteLog(kLogInfo, "MysqlDbThread,ping mysql server error");
    log.Write("Error, Mysql server has gone away, try to reconnect");
    db_.Close();
    if (CreateDb() < 0)
      log.Write("Error, Mysql server has gone away, reconnect error");
    else
      log.Write("Mysql server has gone away, reconnect OK");
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  last_activity_ = Now();
}

// ---- DbWorker: the common frame ----

Session* DbWorker::GetKeepConnection(int sock, int32_t token) {
  Engine* engine = service_->context().engine();
  auto* session = static_cast<Session*>(engine->LockSlotGetConnection(sock));
  if (session && session->WaitToken() == token) return session;
  if (session) engine->UnlockSlot(sock);
  WriteLog(kLogError, "KsDbManager::GetKeepConnection,connection already be released");
  return nullptr;
}

bool DbWorker::StillWaiting(const DbRequest& request) {
  if (!GetKeepConnection(request.sock, request.token)) return false;
  service_->context().engine()->UnlockSlot(request.sock);
  return true;
}

// The frame every request runs in: the handler's statements run with no
// slot lock held; the reply reaches the session only while it still waits
// for this request.
void DbWorker::DealCmd(DbRequest request) {
  if (!StillWaiting(request)) return;
  WriteLog(kLogSql, "CDbSrv::DealCmd,%d,%d", request.cmd, request.sock);
  request.now = Now();
  DbReply reply;
  if (DbHandler handler = FindDbHandler(request.cmd))
    reply = handler(request, db_, *service_);
  else
    WriteLog(kLogError, "KsDbManager::DealCmd,%d", request.cmd);
  Session* session = GetKeepConnection(request.sock, request.token);
  if (!session) return;
  WriteLog(kLogInfo, "KsDbManager::DealCmd,%d,%d", request.cmd, request.sock);
  session->FinishDbRequest(reply);
  service_->context().engine()->UnlockSlot(request.sock);
}
