/*
 * Spreads socket interest over one or more epoll sets chosen per slot, with a per-slot
 * registration (socket, bits, generation, membership) guarded by the slot's stripe lock. Change()
 * turns add and remove requests into epoll add, modify or delete; each entry carries socket and
 * generation, which Wait() unpacks into Readiness records and StillWanted() checks against the
 * current registration. An eventfd in every set lets Wake() end all waits, and DrainWake() empties
 * it.
 */
#include "net/poller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "foundation/usable_cores.h"
#include "net/slot_table.h"

namespace {

constexpr uint64_t kWakeToken = ~uint64_t{0};
constexpr int kPollTimeoutMs = 500;

// Generation in the upper 32 bits, socket in the lower, matching how Wait() splits them.
uint64_t PollData(int sock, uint32_t generation) {
  return uint64_t{generation} << 32 | uint32_t(sock);
}

uint32_t PollEvents(Interest bits) {
  uint32_t events = 0;
  if (Has(bits, Interest::kRead)) events |= EPOLLIN;
  if (Has(bits, Interest::kWrite)) events |= EPOLLOUT;
  return events;
}

}  // namespace

Poller::~Poller() {
  for (int fd : fds_) close(fd);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool Poller::Open(int workers) {
  registrations_ = std::make_unique<Registration[]>(kSlotCount);
  if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  if (!fds_.empty()) return true;
  int sets = workers > 0 ? workers : UsableCores();
  // One set per worker, or per usable core when workers is not positive, kept between 1 and 256.
  sets = std::clamp(sets, 1, 256);
  for (int i = 0; i < sets; ++i) {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return false;
    // The wake descriptor is in every set: one write at stop ends every
    // worker's wait.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    epoll_ctl(fd, EPOLL_CTL_ADD, wake_fd_, &ev);
    fds_.push_back(fd);
  }
  return true;
}

void Poller::Change(InterestChange change, int sock, Interest bits) {
  if (!registrations_) return;
  int slot = SlotOf(sock);
  std::lock_guard<std::mutex> guard(StripeOf(slot));
  Registration& reg = registrations_[slot];
  const bool add = change == InterestChange::kAdd;
  // The slot holds another socket number that shares it: a removal does nothing, an addition takes
  // the slot over with an empty registration.
  if (reg.sock != sock) {
    if (!add) return;
    reg = Registration{};
    reg.sock = sock;
  }
  Interest next = add ? (reg.bits | bits) : Interest(uint8_t(reg.bits) & ~uint8_t(bits));
  const bool watched = next != Interest::kNone;
  // Nothing to do when the bits stay the same and the epoll membership already matches them.
  if (next == reg.bits && reg.in_poll == watched) return;
  epoll_event ev{};
  ev.events = PollEvents(next);
  // With no bits left the socket leaves its set; a later addition registers it again under a new
  // generation.
  if (!watched) {
    epoll_ctl(SetOf(slot), EPOLL_CTL_DEL, sock, &ev);
    reg.in_poll = false;
  } else if (!reg.in_poll) {
    // A new generation for every fresh registration, so that readiness
    // reported for an earlier socket with the same number is recognised.
    reg.generation = generation_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    ev.data.u64 = PollData(sock, reg.generation);
    epoll_ctl(SetOf(slot), EPOLL_CTL_ADD, sock, &ev);
    reg.in_poll = true;
  } else {
    ev.data.u64 = PollData(sock, reg.generation);
    epoll_ctl(SetOf(slot), EPOLL_CTL_MOD, sock, &ev);
  }
  reg.bits = next;
}

Interest Poller::InterestBits(int sock) {
  int slot = SlotOf(sock);
  std::lock_guard<std::mutex> guard(StripeOf(slot));
  const Registration& reg = registrations_[slot];
  return reg.sock == sock ? reg.bits : Interest::kNone;
}

// Readiness is stale when the slot now holds another socket, the socket has left its set or was
// registered again since (another generation), or the bit was removed.
bool Poller::StillWanted(const Readiness& ready, Interest bit) {
  int slot = SlotOf(ready.sock);
  std::lock_guard<std::mutex> guard(StripeOf(slot));
  const Registration& reg = registrations_[slot];
  return reg.sock == ready.sock && reg.in_poll && reg.generation == ready.generation && Has(reg.bits, bit);
}

int Poller::Wait(int set, epoll_event* events, std::vector<Readiness>* ready) {
  ready->clear();
  int n = epoll_wait(fds_[size_t(set)], events, kMaxReady, kPollTimeoutMs);
  if (n <= 0) return n;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[i];
    if (ev.data.u64 == kWakeToken) continue;
    Interest bits = Interest::kNone;
    // Hang-up and error count as both readable and writable, so whichever side is watched sees the
    // failure.
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) bits = bits | Interest::kRead;
    if (ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) bits = bits | Interest::kWrite;
    ready->push_back({bits, int(uint32_t(ev.data.u64)), uint32_t(ev.data.u64 >> 32)});
  }
  return static_cast<int>(ready->size());
}

void Poller::Wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

void Poller::DrainWake() {
  uint64_t drain;
  // The eventfd is non-blocking, so the loop ends at the first read that finds the counter empty.
  while (read(wake_fd_, &drain, sizeof drain) > 0) {
  }
}
