// The database handlers: one plain function per command the database side
// serves, and the registry that finds them by command code.
//
// A handler runs on a database thread with no slot lock held. It reads the
// request as the session handed it over, runs its statements on `db`, does
// whatever concerns other sessions through `effects`, and returns what the
// requester receives. The frame around it (DbWorker::DealCmd) checks that the
// requester still waits, hands it the reply and resumes it.
#pragma once
#include <cstdint>
#include <vector>

#include "db/db_effects.h"
#include "db/mysql_connection.h"
#include "session/db_request.h"

using DbHandler = DbReply (*)(const DbRequest&, MysqlConnection&, DbEffects&);

// 701: user login verification. On success the reply carries the grant, 702
// with result 1 and the user record, then the client state block (714).
DbReply HandleUserLogin(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 717: the requesting user's password; 718 when stored.
DbReply HandleChangePassword(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 125 (console) and 449 (client): every group; the reply code is cmd + 1.
DbReply HandleGroupList(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 127 (console) and 721 (client): every user with its detail values and
// online flag; the reply code is cmd + 1.
DbReply HandleUserList(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 129: creates (id 0) or renames a group; 130 goes to every administrator.
DbReply HandleSaveGroup(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 133: deletes the listed groups that are empty; 134 goes to every administrator.
DbReply HandleDeleteGroups(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 171: reads a user detail record (172).
DbReply HandleReadDetail(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 173: writes a user detail record, keeping its synchronisation time (174).
DbReply HandleWriteDetail(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 741: the requesting user's automatic synchronisation time; no reply.
DbReply HandleSetAutoSyncTime(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// The handler of `cmd`, or null when the database side does not serve it.
DbHandler FindDbHandler(uint16_t cmd);
// Every command code with a handler, ascending.
std::vector<uint16_t> DbHandlerCodes();
