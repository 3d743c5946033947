// The position handlers against the private test database: storing reports
// and uploaded tracks, the tracking settings, latest positions and history.
#include <gtest/gtest.h>

#include <cmath>

#include "client/messages.h"
#include "codec/testing/record_encoder.h"
#include "handler_fixture.h"
#include "protocol/command_codes.h"

namespace {

constexpr int64_t kUser = 4711;

// Report drives the position report handler as a logged-in user, and Admin sends a command as the
// admin console. AddPositions bypasses the handlers and seeds user_sta directly. Stored counts a
// user's rows, so a test can compare what the handlers kept.
class PositionHandlers : public DbHandlerTest {
 protected:
  DbReply Report(uint32_t time, double lat = 30.5, double lng = 114.25) {
    // The fixed altitude 88, diff -3 and GCJ-02 flag true are the values the first test reads back
    // as alt, diff and isgcj02 = 1.
    std::vector<uint8_t> body = MakePositionReport(lat, lng, 88, -3, time, true);
    return Run(Request(CMD_COMP_SEND_STA, body.data(), body.size(), kUser, kLoginUser));
  }
  // Positions at these times, one statement.
  void AddPositions(int64_t id, uint32_t first, int count, uint32_t step = 1) {
    // Values are batched at most 10000 rows per insert, so 65535 rows take seven statements. Times
    // run first, first + step, and so on: AddPositions(kUser, 1000, 3, 10) inserts 1000, 1010 and
    // 1020. Every row has longitude 114.5, latitude 30.5 and altitude 7, which the history test
    // checks.
    for (int done = 0; done < count;) {
      std::string sql = "insert into user_sta values ";
      for (int i = 0; i < 10000 && done < count; ++i, ++done)
        sql += (i ? ",(" : "(") + std::to_string(id) + "," + std::to_string(first + uint32_t(done) * step) +
               ",114.5,30.5,7,0,0)";
      // ASSERT_TRUE here only leaves this helper; a test calling it goes on after a failed insert
      // unless it checks for a fatal failure.
      ASSERT_TRUE(db_.Query(sql)) << db_.Error();
    }
  }
  int64_t Stored(int64_t id) {
    return Number("select count(*) from user_sta where id=" + std::to_string(id));
  }
  DbReply Admin(uint16_t cmd, const std::vector<uint8_t>& body) {
    return Run(Request(cmd, body.data(), body.size(), kAdminMyId, kLoginAdmin));
  }
};

TEST_F(PositionHandlers, ReportIsStoredAndADuplicateTimeStillAnswered) {
  DbReply first = Report(1700000000);
  ASSERT_EQ(first.packets.size(), 1u);
  EXPECT_EQ(first.packets[0].cmd, CMD_COMP_SEND_STA_REPLY);
  EXPECT_EQ(first.packets[0].param, 1);
  EXPECT_TRUE(first.packets[0].body.empty());

  // The same time with other coordinates still gets a reply, but the row count stays 1. The loop
  // below therefore sees only the first report's values.
  DbReply duplicate = Report(1700000000, 1.0, 2.0);
  ASSERT_EQ(duplicate.packets.size(), 1u) << "the client is answered even when the key rejects the row";
  EXPECT_EQ(Stored(kUser), 1);

  SqlRows rows(db_, "select lltime,lng,lat,alt,isgcj02,diff from user_sta where id=4711");
  for (const SqlRow& row : rows) {
    EXPECT_EQ(row.Int64(0), 1700000000);
    EXPECT_DOUBLE_EQ(std::stod(row.Str(1)), 114.25) << "longitude comes from offset 8";
    EXPECT_DOUBLE_EQ(std::stod(row.Str(2)), 30.5);
    EXPECT_EQ(row.Int(3), 88);
    EXPECT_EQ(row.Int(4), 1);
    EXPECT_EQ(row.Int(5), -3);
  }
}

// Times rise by one second from 1600000000, and the altitude is 100 + i % 50. The point at
// 1600000001 therefore has altitude 101, which the loop checks after the deltas are decoded.
codec::testing::TrackSpec Track(int points, uint16_t version, uint8_t coordinate_system) {
  codec::testing::TrackSpec spec;
  spec.version = version;
  spec.coordinate_system = coordinate_system;
  spec.name = "upload";
  spec.points.with_times = true;
  spec.points.altitude = codec::testing::AltitudeForm::kDeltas;
  for (int i = 0; i < points; ++i)
    spec.points.points.push_back(
        {30.0 + i * 1e-5, 114.0 - i * 1e-5, 1600000000u + uint32_t(i), uint32_t(100 + i % 50)});
  return spec;
}

TEST_F(PositionHandlers, TrackUploadStoresEveryPoint) {
  const struct {
    const char* what;
    int points;
    uint16_t version;
    uint8_t coordinate_system;
    int isgcj02;
  } cases[] = {
      {"the longest point list, GCJ-02", 65535, 103, 0, 1},
      {"version 101 is GCJ-02", 3, 101, 0, 1},
      {"another datum", 3, 102, 1, 0},
  };
  // The user is incremented before each case, so the cases store under 5001, 5002 and 5003 and
  // never count each other's rows.
  int64_t user = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++user;
    std::vector<uint8_t> track = codec::testing::EncodeTrack(Track(c.points, c.version, c.coordinate_system));
    DbReply reply = Run(Request(CMD_COMP_SEND_STA_HISTORY, track.data(), track.size(), user, kLoginUser));
    ASSERT_EQ(reply.packets.size(), 1u);
    EXPECT_EQ(reply.packets[0].cmd, CMD_COMP_SEND_STA_HISTORY_REPLY);
    EXPECT_EQ(reply.packets[0].param, 1);
    const std::string id = std::to_string(user);
    // Every point is stored, including the 65535-point list. The isgcj02 column follows the
    // version and coordinate system as listed in the cases, and diff is always 0.
    EXPECT_EQ(Stored(user), c.points);
    EXPECT_EQ(Number("select count(*) from user_sta where id=" + id +
                     " and isgcj02=" + std::to_string(c.isgcj02) + " and diff=0"),
              c.points);
    EXPECT_EQ(Number("select min(lltime) from user_sta where id=" + id), 1600000000);
    EXPECT_EQ(Number("select alt from user_sta where id=" + id + " and lltime=1600000001"), 101);
  }
}

TEST_F(PositionHandlers, UploadThatIsNoTrackIsIgnored) {
  std::vector<uint8_t> track = codec::testing::EncodeTrack(Track(3, 103, 0));
  track[2] = 200;  // lowest reader version too new
  // An empty body, three arbitrary bytes, and a valid track with a raised version field. Each ends
  // with no reply packet, and none stores a row.
  const std::vector<std::vector<uint8_t>> uploads = {{}, {1, 2, 3}, track};
  for (const auto& upload : uploads) {
    DbReply reply = Run(Request(CMD_COMP_SEND_STA_HISTORY, upload.data(), upload.size(), kUser, kLoginUser));
    EXPECT_TRUE(reply.packets.empty());
  }
  EXPECT_EQ(Stored(kUser), 0);
}

// Every settings field gets a distinct nonzero value, so a field dropped or moved in the round
// trip changes the memcmp result. newest, oldest and count stay zero because they are statistics
// the read fills in.
tagStaSettings Settings(int32_t id, int32_t saveday) {
  tagStaSettings s{};
  s.id = id;
  s.llgetday = 9;
  s.llshowflag = 1;
  s.llshownick = 1;
  s.llshowtrack = 77;
  s.llgetinterval = 30;
  s.llsaveday = saveday;
  s.llline = 0xFF00FF00u;
  s.llcircle = 0x80000001u;
  s.lllinealpha = 128;
  return s;
}

std::vector<uint8_t> Bytes(const tagStaSettings& s) {
  // The request body is the struct's raw in-memory bytes, sizeof(tagStaSettings) long.
  const auto* p = reinterpret_cast<const uint8_t*>(&s);
  return {p, p + sizeof s};
}

TEST_F(PositionHandlers, SettingsWriteAndReadBack) {
  // Positions at 1000, 1010 and 1020 give the statistics expected after the read: oldest 1000,
  // newest 1020, count 3.
  AddPositions(kUser, 1000, 3, 10);
  DbReply written = Admin(CMD_ADMIN_SET_USER_STA, Bytes(Settings(kUser, 365)));
  ASSERT_EQ(written.packets.size(), 1u);
  EXPECT_EQ(written.packets[0].cmd, CMD_ADMIN_SET_USER_STA_REPLY);
  EXPECT_EQ(written.packets[0].param, 1);
  // The write reply's body holds the id of the user just written, and one change notice goes out
  // to the consoles.
  EXPECT_EQ(Records<int32_t>(written.packets[0]), std::vector<int32_t>{int32_t(kUser)});
  ASSERT_EQ(effects_.broadcasts.size(), 1u);
  EXPECT_EQ(effects_.broadcasts[0].cmd, CMD_ADMIN_STA_CHANGED);

  int32_t id = int32_t(kUser);
  // The read request is just the 4-byte user id.
  DbReply read = Admin(CMD_ADMIN_GET_USER_STA, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&id),
                                                                    reinterpret_cast<uint8_t*>(&id) + 4));
  ASSERT_EQ(read.packets.size(), 1u);
  EXPECT_EQ(read.packets[0].cmd, CMD_ADMIN_GET_USER_STA_REPLY);
  auto records = Records<tagStaSettings>(read.packets[0]);
  ASSERT_EQ(records.size(), 1u);
  tagStaSettings expected = Settings(kUser, 365);
  expected.newest = 1020;
  expected.oldest = 1000;
  expected.count = 3;
  EXPECT_EQ(std::memcmp(&records[0], &expected, sizeof expected), 0) << "every field survives the round trip";

  // 143 without a body: every user's settings, without statistics.
  Admin(CMD_ADMIN_SET_USER_STA, Bytes(Settings(kUser + 1, 1)));
  // Two users now have settings, so param is 2. This reply uses the change-notice command and
  // every record's count is 0.
  DbReply all = Admin(CMD_ADMIN_GET_USER_STA_ALL, {});
  ASSERT_EQ(all.packets.size(), 1u);
  EXPECT_EQ(all.packets[0].cmd, CMD_ADMIN_STA_CHANGED);
  EXPECT_EQ(all.packets[0].param, 2);
  for (const tagStaSettings& s : Records<tagStaSettings>(all.packets[0])) EXPECT_EQ(s.count, 0);

  // A user without settings still gets a record with the id alone.
  id = 31337;
  // A user with no settings row still gets exactly one record, zero in every field but the id.
  DbReply none = Admin(CMD_ADMIN_GET_USER_STA, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&id),
                                                                    reinterpret_cast<uint8_t*>(&id) + 4));
  ASSERT_EQ(none.packets.size(), 1u);
  EXPECT_EQ(none.packets[0].param, 1);
  tagStaSettings only_id{};
  only_id.id = 31337;
  auto lone = Records<tagStaSettings>(none.packets[0]);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(std::memcmp(&lone[0], &only_id, sizeof only_id), 0);
}

TEST_F(PositionHandlers, SaveDayMinusOnePurgesAndBroadcastsZero) {
  AddPositions(kUser, 1000, 5);
  AddPositions(kUser + 1, 1000, 2);
  // kPurgePositions deletes only this user's positions and stores llsaveday 0. The single
  // broadcast shows llsaveday 0 and keeps the other fields, such as llshowtrack 77.
  DbReply reply = Admin(CMD_ADMIN_SET_USER_STA, Bytes(Settings(kUser, kPurgePositions)));
  ASSERT_EQ(reply.packets.size(), 1u);
  EXPECT_EQ(Stored(kUser), 0);
  EXPECT_EQ(Stored(kUser + 1), 2) << "other users keep their positions";
  EXPECT_EQ(Number("select llsaveday from user_sta_set where id=4711"), 0);
  ASSERT_EQ(effects_.broadcasts.size(), 1u);
  EXPECT_EQ(effects_.broadcasts[0].param, 1);
  auto broadcast = effects_.broadcasts[0].body;
  ASSERT_EQ(broadcast.size(), sizeof(tagStaSettings));
  tagStaSettings shown;
  std::memcpy(&shown, broadcast.data(), sizeof shown);
  EXPECT_EQ(shown.llsaveday, 0);
  EXPECT_EQ(shown.llshowtrack, 77);
}

TEST_F(PositionHandlers, LatestPositionsByMinutes) {
  const uint32_t newest = 1700000000;
  // 10 minutes before the newest exactly, just after it, and the newest.
  for (uint32_t t : {newest - 700, newest - 600, newest - 599, newest - 1, newest}) AddPositions(kUser, t, 1);
  const struct {
    int32_t minutes;
    std::vector<uint32_t> times;
  } cases[] = {
      {0, {newest}},
      {-5, {newest}},
      {10, {newest - 599, newest - 1, newest}},  // the bound itself is left out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    DbReply reply = Admin(CMD_ADMIN_GET_LATEST_STA, MakeLatestStaRequest(int32_t(kUser), c.minutes));
    ASSERT_EQ(reply.packets.size(), 1u);
    const ReplyPacket& p = reply.packets[0];
    EXPECT_EQ(p.cmd, CMD_COMP_SEND_STA);
    // The latest-position reply is sent enciphered and compressed, and its param and header count
    // both equal the number of points.
    EXPECT_EQ(p.flags, kFlagEnciphered | kFlagCompressed);
    EXPECT_EQ(p.param, int32_t(c.times.size()));
    tagLatestStaHeader header;
    ASSERT_GE(p.body.size(), sizeof header);
    std::memcpy(&header, p.body.data(), sizeof header);
    EXPECT_EQ(header.id, kUser);
    EXPECT_EQ(header.count, int32_t(c.times.size()));
    std::vector<uint32_t> times;
    for (const tagPositionPoint& point : ParsePoints(p.body, sizeof header)) times.push_back(point.lltime);
    // The times are sorted before comparing, so the order of points in the reply is not part of
    // the check.
    std::sort(times.begin(), times.end());
    EXPECT_EQ(times, c.times);
  }
  // A user with no stored positions gets no packet at all, not an empty list.
  EXPECT_TRUE(Admin(CMD_ADMIN_GET_LATEST_STA, MakeLatestStaRequest(999, 10)).packets.empty())
      << "a user without positions gets no answer";
}

TEST_F(PositionHandlers, HistoryBoundsAreExclusive) {
  // Both bounds are exclusive: 100..104 returns 101 to 103. Equal or reversed bounds still get a
  // reply, with zero points.
  AddPositions(kUser, 100, 5);  // 100 .. 104
  const struct {
    uint32_t from, to;
    std::vector<uint32_t> times;
  } cases[] = {
      {100, 104, {101, 102, 103}},
      {99, 105, {100, 101, 102, 103, 104}},
      {102, 102, {}},
      {104, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    std::vector<uint8_t> request = MakeHistoryStaRequest(kUser, c.from, c.to);
    // Byte 20 is changed to show that the whole request is echoed byte for byte at the head of the
    // reply, before the points.
    request[20] = 0xAB;  // echoed bytes
    DbReply reply = Admin(CMD_ADMIN_GET_USER_HISTORY_STA, request);
    ASSERT_EQ(reply.packets.size(), 1u);
    const ReplyPacket& p = reply.packets[0];
    EXPECT_EQ(p.cmd, CMD_ADMIN_GET_USER_HISTORY_STA_REPLY);
    EXPECT_EQ(p.param, int32_t(c.times.size()));
    ASSERT_GE(p.body.size(), request.size());
    EXPECT_TRUE(std::equal(request.begin(), request.end(), p.body.begin())) << "the request heads the reply";
    std::vector<uint32_t> times;
    for (const tagPositionPoint& point : ParsePoints(p.body, request.size())) {
      times.push_back(point.lltime);
      EXPECT_DOUBLE_EQ(point.lng, 114.5);
      EXPECT_DOUBLE_EQ(point.lat, 30.5);
      EXPECT_EQ(point.alt, 7);
    }
    EXPECT_EQ(times, c.times);
  }
}

TEST_F(PositionHandlers, HistoryIsCappedToTheOldestPointsThatFit) {
  // Twenty more points than the cap are stored from time 1000. The first reply carries the oldest
  // kMaxHistoryPoints, 1000 through 1000 + kMaxHistoryPoints - 1, and its body plus digest must
  // fit kMaxMsgLen.
  const int total = int(kMaxHistoryPoints) + 20;
  AddPositions(kUser, 1000, total);
  DbReply reply = Admin(CMD_ADMIN_GET_USER_HISTORY_STA, MakeHistoryStaRequest(kUser, 0, 0xFFFFFFFFu));
  ASSERT_EQ(reply.packets.size(), 1u);
  const ReplyPacket& p = reply.packets[0];
  EXPECT_EQ(p.param, int32_t(kMaxHistoryPoints));
  EXPECT_LE(p.body.size() + kDigestSize, size_t(kMaxMsgLen)) << "the reply must fit the largest body";
  std::vector<tagPositionPoint> points = ParsePoints(p.body, sizeof(tagHistoryStaRequest));
  ASSERT_EQ(points.size(), kMaxHistoryPoints);
  EXPECT_EQ(points.front().lltime, 1000u);
  EXPECT_EQ(points.back().lltime, 1000u + kMaxHistoryPoints - 1);

  // Asking again from the last time received returns the rest.
  DbReply rest =
      Admin(CMD_ADMIN_GET_USER_HISTORY_STA, MakeHistoryStaRequest(kUser, points.back().lltime, 0xFFFFFFFFu));
  ASSERT_EQ(rest.packets.size(), 1u);
  // The from bound is exclusive, so asking from the last time received skips it and returns
  // exactly the 20 remaining points.
  EXPECT_EQ(rest.packets[0].param, 20);
}

}  // namespace
