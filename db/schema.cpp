/*
 * Makes sure the server's fixed tables exist on the connected database. SchemaTables keeps one
 * static list of tables, each with the statements that build it. EnsureSchema reads the current
 * table names with "show tables" and hands them to CreateMissingTables. CreateMissingTables then
 * runs, for each listed table whose name is not among them, that table's statements in order.
 * Nothing here drops or alters a table that already exists.
 */
#include "db/schema.h"

#include "db/mysql_connection.h"
#include "db/sql_runner.h"

const std::vector<SchemaTable>& SchemaTables() {
  // A function-local static: the list is built on the first call and the same vector is returned
  // afterwards. In each entry the create table statement comes first, and the index statements
  // follow it, since they need the table to exist.
  static const std::vector<SchemaTable> tables = {
      {"user",
       {"create table user (id int primary key, groupid int not null, name char(32) not null, passwd "
        "char(20) not "
        "null, tel char(20) not null, secflag tinyint not null, authflag tinyint not null, staflag tinyint "
        "not null, "
        "ctime int unsigned not null, unitcnt int not null, loginlimit char(255) not null)",
        "create UNIQUE index idx_user_name on user (name)"}},
      {"user_detail", {"create table user_detail (id int primary key, detail char(255) not null)"}},
      {"user_sta_set",
       {"create table user_sta_set (id int primary key, llgetday int not null, llgetinterval int not null, "
        "llsaveday "
        "int not null, llshowflag int not null, llshowtrack int not null, llcircle int unsigned not null, "
        "llline int "
        "unsigned not null, lllinealpha int not null, llshownick int not null)"}},
      {"user_sta",
       {"create table user_sta (id int not null, lltime int unsigned not null, lng double not null, lat "
        "double not "
        "null, alt int not null, isgcj02 int not null, diff int not null, primary key(id, lltime))"}},
      {"ugroup",
       {"create table ugroup (id int auto_increment primary key, parentid int not null, name char(32) not "
        "null, "
        "secflag tinyint not null, staflag tinyint not null)",
        "create UNIQUE index idx_ugroup_name on ugroup (name)"}},
      {"obj_atta",
       {"create table obj_atta(oid bigint primary key, ref int not null, ctime int unsigned not null, "
        "lasttime int "
        "unsigned not null, datalen int not null, rcvlen int not null, rcvok int not null, data mediumblob "
        "not null)",
        "create index idx_obj_atta_tm on obj_atta(ref, lasttime)"}},
      {"user_atta",
       {"create table user_atta(userid bigint not null, oid bigint not null, mtime int not null, name "
        "char(100) not "
        "null, extname char(100) not null, datalen int not null, primary key(userid, oid))"}},
      {"user_atta_info",
       {"create table user_atta_info(userid bigint primary key, atta_cnt int not null, atta_size int not "
        "null)"}},
      {"user_atta_share",
       {"create table user_atta_share(userid bigint not null, fndid bigint not null, shareflag int not null, "
        "primary "
        "key(userid, fndid))"}},
      {"user_objgrp_share",
       {"create table user_objgrp_share(userid bigint not null, uoid bigint not null, fndid bigint not null, "
        "shareflag int not null, primary key(userid, uoid, fndid))",
        "create index idx_user_objgrp_share on user_objgrp_share(userid, fndid, uoid)"}},
      {"msgnew",
       {"create table msgnew(msgid bigint auto_increment primary key, ownerid bigint not null, senderid "
        "bigint not "
        "null, type int not null, time int unsigned not null, msg text not null, exttype int not null, "
        "extsize int "
        "not null, extzip int not null, extorgsize int not null, msgver int not null, readflag int not null)",
        "create index idx_msgnew_oid on msgnew(ownerid, time)",
        "create index idx_msgnew_sid on msgnew(senderid, time)",
        "create index idx_msgnew_tm on msgnew(time)"}},
      {"msgext",
       {"create table msgext(msgid bigint not null, ownerid bigint not null, time int unsigned not null, "
        "extzip int "
        "not null, extsize int not null, extorgsize int not null, msgb mediumblob)",
        "create UNIQUE index idx_msgext_id on msgext(msgid)", "create index idx_msgext_tm on msgext(time)"}},
  };
  return tables;
}

void CreateMissingTables(MysqlConnection& db, const std::vector<std::string>& existing) {
  for (const SchemaTable& table : SchemaTables()) {
    bool present = false;
    // The scan does not stop at a match (|= keeps going). So each of the 12 listed tables costs up
    // to 100 string compares, however early its name appears.
    for (size_t i = 0; i < existing.size() && i < 100; ++i) present |= existing[i] == table.name;
    if (present) continue;
    // A failed create is not reported. EnsureSchema still returns true, and the table's later
    // index statements are run anyway.
    for (const char* statement : table.statements) db.Query(statement);
  }
}

bool EnsureSchema(MysqlConnection& db) {
  std::vector<std::string> existing;
  {
    // The block ends this SqlRows' lifetime before CreateMissingTables sends its statements on the
    // same connection.
    SqlRows tables(db, "show tables");
    if (!tables) return false;
    // "show tables" gives one column per row, the table name, which is what the names are compared
    // against.
    for (const SqlRow& row : tables) existing.push_back(row.Str(0, 255));
  }
  CreateMissingTables(db, existing);
  // True means only that the names could be read, not that every missing table was created.
  return true;
}
