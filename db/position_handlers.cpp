// Positions: storing live reports and uploaded tracks, the tracking
// settings of the console, and its latest-positions and history queries.
#include <mysqld_error.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/object_codec.h"
#include "db/db_handlers.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "protocol/command_codes.h"
#include "protocol/position_records.h"

namespace {

constexpr const char* kPointColumns = "select lltime,lng,lat,alt,isgcj02,diff from user_sta where id=";

template <typename Record>
Record RequestRecord(const DbRequest& r) {
  Record record{};
  std::memcpy(&record, r.data(), std::min(sizeof record, size_t(r.length())));
  return record;
}

// A second report in the same second is rejected by the primary key; the
// result is ignored, as the client is answered either way.
// False when the statement failed; a second report of the same second fails
// on the primary key.
bool StorePosition(MysqlConnection& db, int64_t id, uint32_t time, double lng, double lat, int32_t alt,
                   int32_t isgcj02, int32_t diff) {
  char sql[256];
  snprintf(sql, sizeof sql,
           "insert into user_sta(id,lltime,lng,lat,alt,isgcj02,diff) values(%lld,%u,%lf,%lf,%d,%d,%d)",
           static_cast<long long>(id), time, lng, lat, alt, isgcj02, diff);
  return db.Query(sql);
}

// Points of a "select lltime,lng,lat,alt,isgcj02,diff" result.
tagPositionPoint PointOf(const SqlRow& row) {
  tagPositionPoint p{};
  p.lltime = uint32_t(row.Int64(0));
  p.lng = std::strtod(row.Text(1) ? row.Text(1) : "0", nullptr);
  p.lat = std::strtod(row.Text(2) ? row.Text(2) : "0", nullptr);
  p.alt = row.Int(3);
  p.isgcj02 = uint8_t(row.Int(4));
  p.diff = row.Int(5);
  return p;
}

void AppendBytes(std::vector<uint8_t>& out, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + length);
}

std::string IdText(int32_t id) {
  return std::to_string(id);
}

}  // namespace

// The session checked the store interval before it handed the report over.
// 726 tells the client the report is kept: it is sent when the row was
// stored or was already there (a duplicate time), never when the statement
// failed otherwise (a lost database connection), so the client can send the
// report again.
DbReply HandleStorePosition(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const auto report = RequestRecord<tagPositionReport>(r);
  if (!StorePosition(db, r.my_id, report.time, report.lng, report.lat, report.alt, report.isgcj02,
                     report.diff) &&
      db.Errno() != ER_DUP_ENTRY) {
    WriteLog(kLogError, "KsDbManager::DealCmd,CMD_COMP_SEND_STA,%s", db.Error().c_str());
    return {};
  }
  DbReply reply;
  reply.Add(CMD_COMP_SEND_STA_REPLY, kFlagEnciphered, 1);
  return reply;
}

// The upload is one track record; every point becomes a position, the store
// interval does not apply. A payload that is not a track gets no answer.
DbReply HandleTrackUpload(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  codec::PayloadContainer container(codec::kTypeTrack,
                                    std::span<const uint8_t>(r.data(), size_t(r.length())));
  codec::DecodedObject object;
  if (codec::DecodeObject(container, 0, &object) <= 0) return {};
  const codec::TrackRecord* track = object.As<codec::TrackRecord>();
  if (!track) return {};
  const int32_t isgcj02 = track->IsGcj02() ? 1 : 0;
  for (const codec::TrackPoint& p : track->points.points)
    StorePosition(db, r.my_id, p.time, p.longitude, p.latitude, int32_t(p.altitude), isgcj02, 0);
  DbReply reply;
  reply.Add(CMD_COMP_SEND_STA_HISTORY_REPLY, kFlagEnciphered, 1);
  return reply;
}

// 139 and 143 (the second form may come without a body): one record per
// user with settings; a single user's record also carries the statistics of
// the stored positions. A user without settings still gets a record holding
// only the id.
DbReply HandleGetTrackingSettings(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  int32_t id = kAllUsers;
  if (r.length() >= 4) std::memcpy(&id, r.data(), sizeof id);
  std::string sql =
      "select "
      "id,llgetday,llgetinterval,llsaveday,llshowflag,llshowtrack,llcircle,llline,lllinealpha,llshownick "
      "from user_sta_set";
  if (id > 0) sql += " where id=" + IdText(id);
  SqlRows rows(db, sql);
  if (!rows) return {};
  std::vector<tagStaSettings> records;
  for (const SqlRow& row : rows) {
    tagStaSettings s{};
    s.id = row.Int(0);
    s.llgetday = uint8_t(row.Int(1));
    s.llgetinterval = row.Int(2);
    s.llsaveday = row.Int(3);
    s.llshowflag = uint8_t(row.Int(4));
    s.llshowtrack = row.Int(5);
    s.llcircle = uint32_t(row.Int64(6));
    s.llline = uint32_t(row.Int64(7));
    s.lllinealpha = row.Int(8);
    s.llshownick = uint8_t(row.Int(9));
    records.push_back(s);
  }
  if (id > 0 && !records.empty()) {
    tagStaSettings& s = records.front();
    s.newest = uint32_t(DoAndGetSqlRowNum(db, "select max(lltime) from user_sta where id=" + IdText(id)));
    s.oldest = uint32_t(DoAndGetSqlRowNum(db, "select min(lltime) from user_sta where id=" + IdText(id)));
    if (s.newest > 0)
      s.count = DoAndGetSqlRowNum(db, "select count(lltime) from user_sta where id=" + IdText(id));
  }
  if (records.empty()) {
    tagStaSettings only_id{};
    only_id.id = id;
    records.push_back(only_id);
  }
  DbReply reply;
  reply.Add(r.cmd == CMD_ADMIN_GET_USER_STA ? CMD_ADMIN_GET_USER_STA_REPLY : CMD_ADMIN_STA_CHANGED,
            kFlagEnciphered, int32_t(records.size()), records.data(),
            records.size() * sizeof(tagStaSettings));
  return reply;
}

// Every console learns of the change (144, even when the statement failed);
// the requester is told whether it was stored (142).
DbReply HandleSetTrackingSettings(const DbRequest& r, MysqlConnection& db, DbEffects& effects) {
  auto s = RequestRecord<tagStaSettings>(r);
  const bool purge = s.llsaveday == kPurgePositions;
  if (purge) s.llsaveday = 0;
  char sql[1024];
  snprintf(
      sql, sizeof sql,
      "insert into user_sta_set(id,llgetday,llgetinterval,llsaveday,llshowflag,llshowtrack,llcircle,llline,"
      "lllinealpha,llshownick) values(%d,%d,%d,%d,%d,%d,%u,%u,%d,%d) ON DUPLICATE KEY UPDATE llgetday=%d,"
      "llgetinterval=%d,llsaveday=%d,llshowflag=%d,llshowtrack=%d,llcircle=%u,llline=%u,lllinealpha=%d,"
      "llshownick=%d",
      s.id, s.llgetday, s.llgetinterval, s.llsaveday, s.llshowflag, s.llshowtrack, s.llcircle, s.llline,
      s.lllinealpha, s.llshownick, s.llgetday, s.llgetinterval, s.llsaveday, s.llshowflag, s.llshowtrack,
      s.llcircle, s.llline, s.lllinealpha, s.llshownick);
  int32_t stored = 1;
  if (!db.Query(sql)) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,CMD_ADMIN_SET_USER_STA,strSql=[%s],%s", sql, db.Error().c_str());
    stored = 0;
  }
  if (purge) db.Query("delete from user_sta where id=" + IdText(s.id));
  effects.BroadcastToAdmins(CMD_ADMIN_STA_CHANGED, 1, &s, sizeof s);
  DbReply reply;
  reply.Add(CMD_ADMIN_SET_USER_STA_REPLY, kFlagEnciphered, stored, &s.id, sizeof s.id);
  return reply;
}

// Minutes 0: the positions at the newest time; otherwise those after
// `minutes` before it. No positions, no answer.
DbReply HandleLatestPositions(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const auto request = RequestRecord<tagLatestStaRequest>(r);
  const uint32_t last =
      uint32_t(DoAndGetSqlRowNum(db, "select max(lltime) from user_sta where id=" + IdText(request.id)));
  if (last == 0) return {};
  char condition[64];
  if (request.minutes > 0)
    snprintf(condition, sizeof condition, " and lltime>%u", uint32_t(last - uint32_t(request.minutes) * 60u));
  else
    snprintf(condition, sizeof condition, " and lltime=%u", last);
  SqlRows rows(db, kPointColumns + IdText(request.id) + condition);
  if (!rows) return {};
  std::vector<tagPositionPoint> points;
  for (const SqlRow& row : rows) points.push_back(PointOf(row));
  tagLatestStaHeader header{request.id, int32_t(points.size()), 0};
  std::vector<uint8_t> body;
  AppendBytes(body, &header, sizeof header);
  AppendBytes(body, points.data(), points.size() * sizeof(tagPositionPoint));
  DbReply reply;
  reply.Add(CMD_COMP_SEND_STA, kFlagEnciphered | kFlagCompressed, int32_t(points.size()), body.data(),
            body.size());
  return reply;
}

// Both bounds are exclusive. A reply holds at most kMaxHistoryPoints points,
// the oldest of the range: a console that gets a full reply asks again from
// the time of its last point, which the exclusive lower bound leaves out.
DbReply HandlePositionHistory(const DbRequest& r, MysqlConnection& db, DbEffects&) {
  const auto request = RequestRecord<tagHistoryStaRequest>(r);
  char sql[256];
  snprintf(sql, sizeof sql, "%s%lld and lltime>%u and lltime<%u order by lltime limit %zu", kPointColumns,
           static_cast<long long>(request.id), request.from, request.to, kMaxHistoryPoints);
  SqlRows rows(db, sql);
  if (!rows) {
    WriteLog(kLogSql, "KsDbManager::DealCmd,CMD_ADMIN_GET_USER_HISTORY_STA,strSql=[%s],%s", sql,
             db.Error().c_str());
    return {};
  }
  std::vector<uint8_t> body;
  AppendBytes(body, &request, sizeof request);
  int32_t n = 0;
  for (const SqlRow& row : rows) {
    tagPositionPoint p = PointOf(row);
    AppendBytes(body, &p, sizeof p);
    ++n;
  }
  DbReply reply;
  reply.Add(CMD_ADMIN_GET_USER_HISTORY_STA_REPLY, kFlagEnciphered | kFlagCompressed, n, body.data(),
            body.size());
  return reply;
}
