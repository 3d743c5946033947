// The poller on its own: interest bits, and readiness reported for a
// registration that has since changed (stale) is recognised.
#include "net/poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// Each test runs on a poller opened once and a socket pair; fds_[0] is the socket that is watched,
// and a byte written to fds_[1] makes it readable.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(poller_.Open(1));
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // One wait on the only set; the readiness reported for our socket.
  std::vector<Readiness> Ready() {
    // The wait uses a timeout of 0, so it reports only readiness that is already pending and never
    // blocks the test.
    std::vector<epoll_event> events(Poller::kMaxReady);
    std::vector<Readiness> ready;
    poller_.Wait(0, events.data(), &ready);
    return ready;
  }

  Poller poller_;
  int fds_[2];
};

TEST_F(PollerTest, InterestBitsAddAndRemove) {
  struct Step {
    InterestChange change;
    Interest bits;
    Interest after;
  };
  // Steps run in order, each from the state the previous one left: removing a bit that was never
  // added changes nothing, adding kWrite a second time is a duplicate that leaves kRead | kWrite,
  // and removing both bits returns to kNone.
  const Step steps[] = {
      {InterestChange::kRemove, Interest::kRead, Interest::kNone},  // not registered: nothing
      {InterestChange::kAdd, Interest::kRead, Interest::kRead},
      {InterestChange::kAdd, Interest::kWrite, Interest::kRead | Interest::kWrite},
      {InterestChange::kAdd, Interest::kWrite, Interest::kRead | Interest::kWrite},
      {InterestChange::kRemove, Interest::kRead, Interest::kWrite},
      {InterestChange::kRemove, Interest::kRead | Interest::kWrite, Interest::kNone},
  };
  int i = 0;
  for (const Step& s : steps) {
    poller_.Change(s.change, fds_[0], s.bits);
    EXPECT_EQ(poller_.InterestBits(fds_[0]), s.after) << "step " << i++;
  }
}

// Readiness carries the generation of the registration it was reported
// for: once the socket's registration has changed, it no longer counts.
TEST_F(PollerTest, StaleReadinessIsIgnored) {
  // `after` runs once the readiness has been captured, so ready[0] still carries the generation of
  // the registration as it was when reported.
  struct Case {
    const char* name;
    void (*after)(Poller&, int sock);  // what happens between report and check
    Interest asked;
    bool wanted;
  };
  // Removing and adding again starts a new registration, so the old report is stale even though
  // the socket number is the same; adding a bit keeps the live registration, so kRead is still
  // wanted.
  const Case cases[] = {
      {"live registration", [](Poller&, int) {}, Interest::kRead, true},
      {"bit not watched", [](Poller&, int) {}, Interest::kWrite, false},
      {"interest removed",
       [](Poller& p, int sock) { p.Change(InterestChange::kRemove, sock, Interest::kRead); }, Interest::kRead,
       false},
      {"registered again (the number reused)",
       [](Poller& p, int sock) {
         p.Change(InterestChange::kRemove, sock, Interest::kRead);
         p.Change(InterestChange::kAdd, sock, Interest::kRead);
       },
       Interest::kRead, false},
      {"another bit added to the live registration",
       [](Poller& p, int sock) { p.Change(InterestChange::kAdd, sock, Interest::kWrite); }, Interest::kRead,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh socket pair per case, so the byte and the registration of the previous case do not
    // carry over.
    TearDown();
    SetUp();
    poller_.Change(InterestChange::kAdd, fds_[0], Interest::kRead);
    ASSERT_EQ(write(fds_[1], "x", 1), 1);
    std::vector<Readiness> ready = Ready();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].sock, fds_[0]);
    EXPECT_TRUE(Has(ready[0].bits, Interest::kRead));
    c.after(poller_, fds_[0]);
    EXPECT_EQ(poller_.StillWanted(ready[0], c.asked), c.wanted);
    // Clears both bits so the next case begins with the socket not registered.
    poller_.Change(InterestChange::kRemove, fds_[0], Interest::kRead | Interest::kWrite);
  }
}

TEST_F(PollerTest, ARegistrationAgainReportsUnderItsNewGeneration) {
  // The byte written below is never read, so the socket is still readable when the second wait
  // comes after the registration has changed.
  poller_.Change(InterestChange::kAdd, fds_[0], Interest::kRead);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  std::vector<Readiness> first = Ready();
  ASSERT_EQ(first.size(), 1u);
  poller_.Change(InterestChange::kRemove, fds_[0], Interest::kRead);
  poller_.Change(InterestChange::kAdd, fds_[0], Interest::kRead);
  std::vector<Readiness> second = Ready();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].generation, first[0].generation);
  EXPECT_FALSE(poller_.StillWanted(first[0], Interest::kRead));
  EXPECT_TRUE(poller_.StillWanted(second[0], Interest::kRead));
}

TEST_F(PollerTest, WakeEndsTheWaitAndReportsNothing) {
  // Wake ends the wait without a socket being reported; DrainWake afterwards consumes the wake so
  // that it does not end a later wait as well.
  poller_.Wake();
  EXPECT_TRUE(Ready().empty());
  poller_.DrainWake();
}

}  // namespace
