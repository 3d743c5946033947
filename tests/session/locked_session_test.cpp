// LockedSession: it holds the slot lock exactly while it holds a session
// (the one asked for), and lets it go once: when destroyed, when unlocked
// early, or never when empty; a move hands the lock over.
#include "session/locked_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "foundation/run_log.h"
#include "net/engine.h"
#include "session/session.h"
#include "session/session_context.h"

namespace {

// True when the calling thread holds no slot lock: the engine runs the
// action at once only then (else once the last lock goes).
bool HoldsNoSlotLock() {
  auto ran = std::make_shared<bool>(false);
  Engine::WhenSlotsReleased([ran] { *ran = true; });
  return *ran;
}

struct OtherConnection : Connection {
  int DealCmd(Packet*) override { return 0; }
};

class LockedSessionTest : public ::testing::Test {
 protected:
  LockedSessionTest()
      : log_(RunLogSettings{
            (std::filesystem::temp_directory_path() / "kmap_locked_session_test.log").string(), 1}),
        engine_([] { return nullptr; }),
        context_(&engine_, &log_, nullptr) {}

  void SetUp() override {
    ASSERT_TRUE(engine_.Prepare());
    session_sock_ = Enter(session_ = new Session(&context_));
    other_sock_ = Enter(new OtherConnection);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, spare_), 0);  // a socket whose slot is empty
  }
  void TearDown() override {
    for (int sock : {session_sock_, other_sock_}) {
      engine_.LockSlot(sock);
      engine_.SlotConnection(sock)->Close();
      engine_.UnlockSlot(sock);
    }
    for (int fd : peers_) close(fd);
    close(spare_[0]);
    close(spare_[1]);
    std::filesystem::remove(log_.path());
  }
  int Enter(Connection* connection) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peers_.push_back(fds[1]);
    connection->Attach(&engine_, fds[0], 0x0100007F);
    engine_.LockSlot(fds[0]);
    engine_.SetSlot(fds[0], connection);
    engine_.UnlockSlot(fds[0]);
    return fds[0];
  }

  RunLog log_;
  Engine engine_;
  SessionContext context_;
  Session* session_ = nullptr;
  int session_sock_ = -1, other_sock_ = -1;
  int spare_[2] = {-1, -1};
  std::vector<int> peers_;
};

TEST_F(LockedSessionTest, HoldsTheLockOnlyWhileItHoldsTheSessionAskedFor) {
  const int32_t serial = session_->SessionSerial();
  struct Case {
    const char* what;
    LockedSession (*lock)(Engine*, int sock, int32_t serial);
    bool on_session;  // else on the slot holding another connection class, or an empty slot
    bool holds;
  } cases[] = {
      {"any session", [](Engine* e, int s, int32_t) { return LockedSession(e, s); }, true, true},
      {"its serial", [](Engine* e, int s, int32_t n) { return LockedSession(e, s, n); }, true, true},
      {"a serial moved on", [](Engine* e, int s, int32_t n) { return LockedSession(e, s, n + 1); }, true,
       false},
      {"not waiting for that token",
       [](Engine* e, int s, int32_t) { return LockedSession::Waiting(e, s, 5); }, true, false},
      {"waiting for none (token 0)",
       [](Engine* e, int s, int32_t) { return LockedSession::Waiting(e, s, 0); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      LockedSession locked = c.lock(&engine_, session_sock_, serial);
      EXPECT_EQ(bool(locked), c.holds);
      EXPECT_EQ(locked.get(), c.holds ? session_ : nullptr);
      EXPECT_EQ(HoldsNoSlotLock(), !c.holds);
    }
    EXPECT_TRUE(HoldsNoSlotLock());
  }
  // A slot with another kind of connection, and an empty slot, hold no session.
  for (int sock : {other_sock_, spare_[0]}) {
    LockedSession locked(&engine_, sock);
    EXPECT_FALSE(locked);
    EXPECT_TRUE(HoldsNoSlotLock());
  }
}

TEST_F(LockedSessionTest, MoveHandsTheLockOverAndUnlockReleasesItOnce) {
  LockedSession first(&engine_, session_sock_);
  ASSERT_TRUE(first);
  LockedSession second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), session_);
  EXPECT_FALSE(HoldsNoSlotLock());
  LockedSession third;
  third = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_FALSE(HoldsNoSlotLock());
  third.Unlock();
  EXPECT_FALSE(third);
  EXPECT_TRUE(HoldsNoSlotLock());
  third.Unlock();  // nothing more to release
  // The slot is free for the next one.
  LockedSession again(&engine_, session_sock_, session_->SessionSerial());
  EXPECT_TRUE(again);
}

// For a caller that holds the slot lock itself: the session only while it
// is the same one, and the lock stays as it was.
TEST_F(LockedSessionTest, InLockedSlotChecksWithoutTakingTheLock) {
  engine_.LockSlot(session_sock_);
  EXPECT_EQ(LockedSession::InLockedSlot(&engine_, session_sock_, session_->SessionSerial()), session_);
  EXPECT_EQ(LockedSession::InLockedSlot(&engine_, session_sock_, session_->SessionSerial() + 1), nullptr);
  EXPECT_FALSE(HoldsNoSlotLock());
  engine_.UnlockSlot(session_sock_);
  EXPECT_TRUE(HoldsNoSlotLock());
}

}  // namespace
