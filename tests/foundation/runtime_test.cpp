/*
 * Tests the foundation runtime pieces one at a time: the MD5 digest in one call and in pieces, the
 * random id pool, IPv4 text formatting, the logging allocator, the masked diagnostic log under
 * concurrent writers, and the event-based lock. The allocator and log tests first point the
 * diagnostic log at a temporary folder named after the process with SetDiagLogPath. They then
 * write, read the file back, and remove the folder. The lock tests rely on the lock being released
 * by a thread that does not hold it, and on repeated releases collapsing into one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "foundation/event_lock.h"
#include "foundation/ipv4.h"
#include "crypto/md5.h"
#include "crypto/random_id.h"

namespace {

// Renders n bytes as lowercase hex, two characters per byte, so a 16-byte digest becomes a
// 32-character string that can be compared with the expected text.
std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  // Room for two hex digits plus the terminating NUL that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST(Md5, Rfc1321Suite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each text is digested twice, once whole and once split at its midpoint, so the one-shot
  // function and the Update/Final path must give the same digest.
  for (auto& [text, hex] : cases) {
    uint8_t d[16];
    Md5Digest(text, strlen(text), d);
    EXPECT_EQ(Hex(d, 16), hex) << text;
    Md5 incremental;  // the same digest fed in two pieces
    // For an odd length the second piece is one byte longer. For the empty text both pieces are
    // empty, so Update is also called with length zero.
    size_t half = strlen(text) / 2;
    incremental.Update(text, half);
    incremental.Update(text + half, strlen(text) - half);
    incremental.Final(d);
    EXPECT_EQ(Hex(d, 16), hex) << text;
  }
}

TEST(RandomId, NeverNegativeAndChanging) {
  uint8_t seed[4] = {1, 2, 3, 4};
  // The pool is seeded before any id is drawn.
  MixRandomPool(seed);
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    int64_t id = NextRandomId();
    EXPECT_GE(id, 0);
    seen.insert(id);
  }
  // A set that holds 1000 entries means no id repeated among the 1000 draws.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ipv4, FormatsBothByteOrders) {
  // FormatIpv4 takes the address in network byte order, hence htonl, while Ipv4Text takes the
  // host-order value. Both print the most significant octet first.
  EXPECT_EQ(FormatIpv4(htonl(0x7F000001)), "127.0.0.1");
  EXPECT_EQ(Ipv4Text(0xC0A80A01), "192.168.10.1");
  EXPECT_EQ(Ipv4Text(0), "0.0.0.0");
}

TEST(Alloc, FailedReallocKeepsOldBlockAndLogs) {
  // The process id in the folder name keeps test runs in parallel from sharing one log file.
  auto dir = std::filesystem::temp_directory_path() / ("kmap_alloc_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string log = (dir / "diag.txt").string();
  SetDiagLogPath(log);
  char* block = static_cast<char*>(KmMalloc(16));
  ASSERT_NE(block, nullptr);
  strcpy(block, "still here");
  // An impossible size fails without touching the old block.
  EXPECT_EQ(KmRealloc(block, size_t(1) << 62), nullptr);
  EXPECT_STREQ(block, "still here");
  KmFree(block);
  // Freeing null is accepted.
  KmFree(nullptr);
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // The first log line is a bracketed timestamp, two spaces, then the failure record with the
  // requested size.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\]  MemAllocError,size=\d+,relloc=1)")))
      << line;
  std::getline(in, line);
  EXPECT_EQ(line, "");  // the format's own line feed leaves an empty line
  std::filesystem::remove_all(dir);
}

TEST(WriteLog, MaskFiltersAndConcurrentLinesStayWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("kmap_log_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string log = (dir / "diag.txt").string();
  SetDiagLogPath(log);
  WriteLog(kLogInfo, "hidden %d", 1);
  WriteLog(kLogSql, "hidden %d", 2);
  // Info and SQL entries are filtered out by the mask, so the file is not even created.
  EXPECT_FALSE(std::filesystem::exists(log));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each line carries a 100-character payload, so bytes from different threads mixed into one
      // line would break the whole-line pattern checked below.
      for (int i = 0; i < 200; ++i) WriteLog(kLogError, "thread=%d,line=%d,%s", t, i, std::string(100, 'x').c_str());
    });
  for (auto& th : threads) th.join();
  std::ifstream in(log);
  std::regex whole(R"(\[[^\]]+\]  thread=\d,line=\d+,x{100})");
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
  // 4 threads times 200 lines. A lost or merged line changes this count.
  EXPECT_EQ(lines, 800);
  std::filesystem::remove_all(dir);
}

TEST(EventLock, ReleasedByAnotherThreadAndNotRecursive) {
  EventLock lock;
  lock.Lock();
  // TryLock fails even for the thread that already holds the lock, so the lock is not recursive.
  EXPECT_FALSE(lock.TryLock());  // a second take blocks, even from the holder
  // A thread that never took the lock may release it.
  std::thread other([&] { lock.Unlock(); });
  other.join();
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
  lock.Unlock();  // setting a signalled event keeps one signal
  EXPECT_TRUE(lock.TryLock());
  // After the two releases only one TryLock succeeds.
  EXPECT_FALSE(lock.TryLock());
  lock.Unlock();
}

TEST(EventLock, SerialisesWriters) {
  EventLock lock;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // The guard holds the lock for exactly one increment and releases it when the loop body
        // ends.
        EventLockGuard g(lock);
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  // Any increment lost to an unserialised read-modify-write would leave fewer than 4 × 10000.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
