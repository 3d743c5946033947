// The database side of the server: two DbWorker objects, each with its
// own MySQL connection and MysqlDbThread, serving the sessions' requests
// from the engine's database queue.
//
// A session hands a request over by building a DbRequest, pausing its
// connection and submitting the request to the service's queue
// (Session::HandOverToDb). A database thread takes the request and runs it
// in one frame (DbWorker::DealCmd): it finds the handler (db/db_handlers.h),
// runs it without any slot lock, locks the session again through
// LockWaitingSession, which fails when the session went away meanwhile (the
// command then ends silently), and hands it the reply; the session clears
// the token and resumes its packet handling.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/service_settings.h"
#include "db/attachment_spool.h"
#include "db/db_effects.h"
#include "db/db_worker.h"
#include "db/mysql_connection.h"
#include "session/db_request.h"

class Session;
class SessionContext;

class DbService : public DbQueue, public DbEffects {
 public:
  explicit DbService(SessionContext* context);
  ~DbService();

  // Clears the first-failure notice, sets the status to "starting" and, when
  // a host is set, starts both threads.
  void StartDbThreads(const DatabaseSettings& settings);
  // Ends both threads; safe while commands run (the current one finishes).
  void StopDbThreads();
  // The engine clears the notice when it starts.
  void ClearFirstFailure() { first_failure_ = 0; }
  // True for the first failed connect since the last clear.
  bool TakeFirstFailure(int result) { return first_failure_.exchange(result) == 0; }

  SessionContext& context() { return *context_; }
  // A failed connect: the status, its text, and the notice to consoles.
  void ReportConnectFailure(int result, const std::string& client_error);
  void SetStatus(int32_t status);
  // Requests waiting for a database thread.
  size_t QueueLength();
  // What the database handlers do to other sessions and shared state
  // (db/db_effects.h). The caller holds no slot lock.
  void BroadcastToAdmins(uint16_t cmd, int32_t param, const void* body, size_t length) override;
  void BroadcastToAdminsByLevel(uint16_t cmd, int32_t param, const void* body, const void* read_only_body,
                                size_t length) override;
  void SendToSession(int sock, int32_t serial, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                     size_t length) override;
  // Detached jobs end (their stop flag set) and are waited for by
  // StopDbThreads; they use the settings of the last StartDbThreads.
  bool RunDetached(DetachedJob job) override;
  bool IsOnline(int64_t id) override;
  bool SendToUser(int64_t id, uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                  size_t length) override;
  void BroadcastToAdminsWithFlags(uint16_t cmd, uint8_t flags, int32_t param, const void* body,
                                  size_t length) override;
  void WriteRunLog(const std::string& line) override;
  std::string MachineCodeText(uint64_t code) override;
  SettingsTextCodec Codec() override;
  std::vector<uint8_t> ClientState() override;
  AttachmentSpool& Attachments() override { return attachments_; }
  // Where uploads wait; set before StartDbThreads.
  void SetAttachmentFolder(const std::string& folder) { attachments_.SetFolder(folder); }
  // Seconds without a command before the connection is pinged.
  int HealthSeconds() const { return health_seconds_; }

  // The request queue: refused while no database thread is connected or
  // when kQueueLimit requests wait. Safe to call from any thread.
  bool Submit(DbRequest request) override;
  // The oldest request, waiting up to `timeout_ms`; nothing on timeout.
  std::optional<DbRequest> WaitRequest(int timeout_ms);
  static constexpr size_t kQueueLimit = 131070;

 private:
  SessionContext* context_;
  std::unique_ptr<DbWorker> managers_[2];
  std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<DbRequest> queue_;
  std::atomic<int> first_failure_{0};
  // The detached jobs and the settings their connections use.
  void StopDetachedJobs();
  std::mutex jobs_lock_;
  std::vector<std::thread> jobs_;
  std::atomic<bool> jobs_stop_{false};
  DatabaseSettings settings_{};
  int health_seconds_;
  AttachmentSpool attachments_;
};
