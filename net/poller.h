// Poller: the readiness registrations of every socket and the epoll sets.
//
// One epoll set per receive worker; a socket belongs to the set of its slot
// (slot modulo the number of sets). Each slot has a registration: the socket
// number, the interest bits watched and a generation. A fresh registration
// takes a new generation, which travels with every readiness the set
// reports; readiness of an earlier socket with the same number therefore no
// longer matches and is ignored (StillWanted).
//
// An eventfd in every set ends every worker's wait at stop (Wake).
//
// Locks: the registrations are guarded by striped leaf locks (taken while a
// slot lock may be held, nothing taken under them); the epoll calls that
// change a registration run under its stripe lock.
#pragma once
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// What the receive workers watch a socket for.
enum class Interest : uint8_t {
  kNone = 0,
  kRead = 1,   // readable (the peer sent, closed or reset)
  kWrite = 2,  // writable again after a send the socket did not take whole
};
constexpr Interest operator|(Interest a, Interest b) {
  return Interest(uint8_t(a) | uint8_t(b));
}
constexpr Interest operator&(Interest a, Interest b) {
  return Interest(uint8_t(a) & uint8_t(b));
}
constexpr bool Has(Interest set, Interest bits) {
  return (set & bits) != Interest::kNone;
}

// How Poller::Change alters a socket's interest bits.
enum class InterestChange { kAdd, kRemove };

// One readiness reported by an epoll set.
struct Readiness {
  Interest bits;
  int sock;
  uint32_t generation;  // of the registration it was reported for
};

class Poller {
 public:
  // Readiness entries taken from a set by one Wait.
  static constexpr int kMaxReady = 1024;

  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Clears every registration; the wake descriptor and the epoll sets
  // (`workers` of them, 0 one per core the process may run on, at most 256) are made the first
  // time and kept. False when one could not be made. Before the threads
  // start.
  bool Open(int workers);
  int SetCount() const { return static_cast<int>(fds_.size()); }

  // Adds or removes interest bits of `sock`; registers it on its first bit,
  // removes it from its set with its last. Callers hold the socket's slot
  // lock, except the receive worker handing a writable socket over. No
  // effect before Open, or when removing from a socket not registered.
  void Change(InterestChange change, int sock, Interest bits);
  // The interest bits registered for `sock` (diagnostics and tests).
  Interest InterestBits(int sock);
  // Whether `ready` still describes the socket's live registration and that
  // registration still wants `bit`. Any thread.
  bool StillWanted(const Readiness& ready, Interest bit);

  // Waits up to 500 ms on epoll set `set` and fills `ready` (events has
  // room for kMaxReady). The worker of that set only.
  int Wait(int set, epoll_event* events, std::vector<Readiness>* ready);
  // Ends every current and future Wait at once (stop); DrainWake re-arms
  // them (start).
  void Wake();
  void DrainWake();

 private:
  struct Registration {
    int sock = -1;
    Interest bits = Interest::kNone;
    bool in_poll = false;
    uint32_t generation = 0;
  };
  static constexpr int kStripes = 256;

  std::mutex& StripeOf(int slot) { return stripes_[slot % kStripes]; }
  int SetOf(int slot) const { return fds_[size_t(slot) % fds_.size()]; }

  std::unique_ptr<Registration[]> registrations_;  // one per slot, under its stripe lock
  std::mutex stripes_[kStripes];
  std::atomic<uint32_t> generation_counter_{0};
  std::vector<int> fds_;  // one epoll set per worker
  int wake_fd_ = -1;
};
