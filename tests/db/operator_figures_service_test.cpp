// What the operator sees of the database side of a real server: user logins
// and database round trips timed on /metrics, and attachment uploads that a
// full disk refuses, told once on standard error, in the run log and on
// /metrics until a write works again. The upload folder lies on a small
// tmpfs of its own (mounting it needs root, which the test machine has).
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "crypto/content_id.h"
#include "db/schema.h"
#include "db_server_helpers.h"
#include "metrics_client.h"
#include "protocol/attachment_records.h"
#include "session_client.h"

namespace {

// The same machine code registers the account and goes with every login below.
constexpr uint64_t kPc = 0x0303030303030303ull;

// The search restarts one character past each match, so overlaps count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class OperatorFiguresTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // The pid gives each run its own block of ten user ids, from 2000000 up to 2499990.
    base_ = 2000000 + (getpid() % 50000) * 10;
    disk_ = server_.dir() + "/disk";
    std::filesystem::create_directories(disk_);
    // A 1 MiB tmpfs lets FillDisk run out of space in a few writes without touching the real disk.
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << "mounting a 1 MiB tmpfs needs root: " << strerror(errno);
    mounted_ = true;
    metrics_port_ = ServerProcess::FreePort();
    // The attachment folder lies inside the small mount, so uploads hit the full disk.
    server_.AddSettings(DatabaseSettingsJson(config_) + ", \"MetricsPort\": " +
                        std::to_string(metrics_port_) + ", \"AttaTmpPath\": \"" + disk_ + "/atta\"");
    ASSERT_TRUE(server_.Start()) << server_.Stderr();
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    ASSERT_TRUE(AddUserAccount(db_, base_, Name(), kPc)) << db_.Error();
    ASSERT_TRUE(LogInUserWhenDatabaseIsUp(user_, server_.port(), Name(), base_, kPc)) << "no user login";
  }
  void TearDown() override {
    // The server stops first, so no open upload file keeps the mount busy for umount.
    server_.Stop();
    if (mounted_) umount(disk_.c_str());
    db_.Query("delete from user where id=" + std::to_string(base_));
    // Every content id made by UniqueFile is removed from obj_atta.
    for (int64_t oid : oids_) db_.Query("delete from obj_atta where oid=" + std::to_string(oid));
  }
  std::string Name() const { return "figures" + std::to_string(base_); }

  // A file no other test run uploads.
  std::vector<uint8_t> UniqueFile(size_t size) {
    // The fill byte is the number of files made so far. The first 8 bytes are base_ plus a
    // steady-clock reading, so the content id differs across runs and calls.
    std::vector<uint8_t> bytes(size, uint8_t(oids_.size()));
    const int64_t stamp = base_ + std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes.data(), &stamp, sizeof stamp);
    oids_.push_back(ContentId63(bytes.data(), bytes.size()));
    return bytes;
  }
  // One upload piece; the answer's status, -99 without one.
  int32_t Piece(const std::vector<uint8_t>& file, int32_t offset, int32_t length) {
    tagAttaHead q{};
    // The id is taken over the whole file, so every piece of one file names the same attachment.
    q.oid = ContentId63(file.data(), file.size());
    q.datalen = uint32_t(file.size());
    q.offset = offset;
    q.length = length;
    std::vector<uint8_t> body(sizeof q);
    std::memcpy(body.data(), &q, sizeof q);
    // The body is the fixed head followed by just the slice [offset, offset+length).
    body.insert(body.end(), file.begin() + offset, file.begin() + offset + length);
    if (!user_.Send(CMD_SET_OBJ_ATTA_DATA, 0, body.data(), body.size())) return -99;
    auto reply = user_.ReceiveCmd(CMD_SET_OBJ_ATTA_DATA_REPLY);
    return reply ? reply->head.nParam : -99;
  }
  void FillDisk() {
    const std::string filler = disk_ + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(65536, 'f');
    // The loop writes 64 KiB blocks until write stops returning a positive count; the assert then
    // requires that the stop came from ENOSPC.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
  }

  int base_ = 0;
  std::string disk_;
  bool mounted_ = false;
  uint16_t metrics_port_ = 0;
  std::vector<int64_t> oids_;
  ServerProcess server_;
  KmClient user_;
};

TEST_F(OperatorFiguresTest, UserLoginsAndDatabaseRoundTripsAreTimed) {
  const std::string before = FetchMetricsWhenUp(metrics_port_);
  const LatencySamples logins = Latency(before, "login"), trips = Latency(before, "database");
  // The fixture's own login already produced one sample of each.
  ASSERT_GE(logins.count, 1);  // the fixture's own
  ASSERT_GE(trips.count, 1);
  KmClient more[2];
  for (KmClient& client : more) {
    ASSERT_TRUE(client.Connect("127.0.0.1", server_.port()));
    LoginRequest request;
    request.name = Name();
    request.password = "pw";
    request.prove_digest = false;
    request.machine_code = kPc;
    request.pc_flag = 1;
    request.user_id = base_;
    EXPECT_EQ(LogIn(client, request).result, 1);
  }
  const std::string after = FetchMetrics(metrics_port_);
  const LatencySamples logins_after = Latency(after, "login"), trips_after = Latency(after, "database");
  // Two more logins add exactly two login samples. Each login makes at least one database round
  // trip, so trips grow by at least two.
  EXPECT_EQ(logins_after.count - logins.count, 2);
  EXPECT_GE(trips_after.count - trips.count, 2);
  for (const LatencySamples* s : {&logins_after, &trips_after}) {
    // There are 17 buckets, and they are cumulative: the counts never fall, and the last bucket
    // holds every sample.
    ASSERT_EQ(s->buckets.size(), 17u);
    for (size_t i = 1; i < s->buckets.size(); ++i) EXPECT_LE(s->buckets[i - 1], s->buckets[i]);
    EXPECT_EQ(s->buckets.back(), s->count);
    EXPECT_GT(s->sum, 0);
  }
  EXPECT_GT(logins_after.sum, logins.sum);
}

TEST_F(OperatorFiguresTest, AnUploadAFullDiskRefusesIsToldOnceUntilWritesWorkAgain) {
  EXPECT_EQ(Sample(FetchMetricsWhenUp(metrics_port_), "kmap_attachment_failing"), 0);
  ASSERT_NO_FATAL_FAILURE(FillDisk());
  // Each of three fresh files has its first piece refused while the disk is full.
  for (int i = 0; i < 3; ++i) {
    const std::vector<uint8_t> file = UniqueFile(40000);
    EXPECT_EQ(Piece(file, 0, 20000), kAttaPieceRefused) << i;
  }
  const std::string full = FetchMetrics(metrics_port_);
  EXPECT_EQ(Sample(full, "kmap_attachment_failing"), 1);
  // The failure counter counts each refused write, while the gauge only says failing or not.
  EXPECT_EQ(Sample(full, "kmap_attachment_write_failures_total"), 3);

  // Freeing the filler lets both pieces be taken. The gauge returns to 0, but the counter keeps
  // its 3.
  std::filesystem::remove(disk_ + "/filler");
  const std::vector<uint8_t> file = UniqueFile(40000);
  EXPECT_EQ(Piece(file, 0, 20000), kAttaPieceTaken);
  EXPECT_EQ(Piece(file, 20000, 20000), kAttaPieceTaken);
  const std::string again = FetchMetrics(metrics_port_);
  EXPECT_EQ(Sample(again, "kmap_attachment_failing"), 0);
  EXPECT_EQ(Sample(again, "kmap_attachment_write_failures_total"), 3);

  const std::string failing = "Attachment uploads cannot be written to " + disk_ + "/atta (";
  const std::string cleared = "Attachment uploads are written to " + disk_ + "/atta again (3 write(s) failed";
  const std::string err = server_.Stderr(), log = server_.RunLog();
  // Three failures still produce a single failing message and a single cleared message. Standard
  // error carries the service prefix, and the run log carries the bare text.
  EXPECT_EQ(Count(err, "KMapService: " + failing), 1u) << err;
  EXPECT_EQ(Count(err, "KMapService: " + cleared), 1u) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_EQ(Count(log, failing), 1u) << log;
  EXPECT_EQ(Count(log, cleared), 1u) << log;
}

}  // namespace
