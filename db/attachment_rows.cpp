/*
 * Copies one obj_atta row's bookkeeping columns into `head`, keyed by head.oid; its oid and any
 * field the query does not name keep their values.
 */
#include "db/attachment_rows.h"

#include "db/object_tables.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"

bool GetObjAttaInfo(MysqlConnection& db, tagAttaHead& head) {
  SqlRows rows(db, SqlFormat("select ref,ctime,lasttime,datalen,rcvlen,rcvok from obj_atta where oid=%lld",
                             static_cast<long long>(head.oid)));
  if (!rows) {
    WriteLog(kLogError, "CDbSrv::GetObjAttaInfo Error,MYSQL_QUERY,%s", db.Error().c_str());
    return false;
  }
  // Only the first row is used, and the function returns at once; with no row the loop never runs
  // and the function returns false.
  for (const SqlRow& row : rows) {
    head.ref = row.Int(0);
    head.ctime = uint32_t(row.Int64(1));
    head.lasttime = uint32_t(row.Int64(2));
    head.datalen = uint32_t(row.Int64(3));
    head.rcvlen = uint32_t(row.Int64(4));
    head.rcvok = row.Int(5);
    return true;
  }
  return false;
}
