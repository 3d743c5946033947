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
// 131: creates or updates an account with its device list (at most ten
// codes); 132 goes to every administrator, without the password for
// read-only consoles.
DbReply HandleSaveUser(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 135: deletes the listed accounts and their detail records; 136 goes to
// every administrator.
DbReply HandleDeleteUsers(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 137: an account's device list (138).
DbReply HandleReadDeviceList(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 175: starts the self-test on a thread of its own; 175 answers when it ends.
DbReply HandleSelfTest(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 741: the requesting user's automatic synchronisation time; no reply.
DbReply HandleSetAutoSyncTime(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// Positions (position_handlers.cpp).
// 725: stores a live report the session let through its store interval; 726.
DbReply HandleStorePosition(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 727: stores every point of an uploaded track; 728, none when it is no track.
DbReply HandleTrackUpload(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 139 (reply 140) and 143 (reply 144): tracking settings of one or all users.
DbReply HandleGetTrackingSettings(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 141: writes tracking settings (llsaveday -1 purges the user's positions);
// 144 to every administrator, 142 to the requester.
DbReply HandleSetTrackingSettings(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 145: the latest positions of a user (reply 725).
DbReply HandleLatestPositions(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 147: a user's positions between two times (148), oldest first, capped.
DbReply HandlePositionHistory(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// Friend messages (message_handlers.cpp).
// 31: stores a message, pushes 24 to the recipient (or every administrator
// for 9999) and answers 32.
DbReply HandleSendFndMsg(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 23: the requester's messages since the request's parameter, one 24 each.
DbReply HandleGetSrvMsg(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 263: a message extension, as a parted 264 the client can cancel.
DbReply HandleGetFndExtMsg(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 723: marks one of the requester's messages read; no reply.
DbReply HandleSetSrvMsgRead(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 729: the messages between the requester and another user, one 730 each.
DbReply HandleGetHistoryFndMsg(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 165: unread messages to the server per sender (166).
DbReply HandleUnreadServerMsgs(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 167: marks a sender's messages to the server read; no reply.
DbReply HandleSetServerMsgsRead(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// The object store (db/object_*_command*.cpp); `owner` below is the user
// whose tree a request addresses, the requester unless the request names
// another. Another owner's tree is reached only as far as its grants go
// (db/object_share.h); a refusal ends without a reply. A write, move or
// delete runs in one transaction: when a statement fails, nothing of the
// request stays and no reply is sent.
// 329: group records, in request order (330).
DbReply HandleGetObjGroupInfo(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 331: a group's member list (332).
DbReply HandleGetObjGroupData(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 333: object headers and payloads, in replies of about 100,000 bytes (334).
DbReply HandleGetObjData(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 335 and 403: writes a group in one of the write modes (336, 404).
DbReply HandleSetObjGroupData(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 337 and 399: writes, restores or moves objects (338, 400).
DbReply HandleSetObjData(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 339: recounts an object's group totals and carries its checksum up; no reply.
DbReply HandleUpdateObjGroupSum(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 341: headers of a group page or of listed ids (342); the request record
// alone in any other mode.
DbReply HandleGetObjHeaderList(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 343: deletes objects and groups, empties the recycle group or erases the tree (344).
DbReply HandleDeleteObjects(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 347: usage figures (348); creates the object tables when they are missing.
DbReply HandleGetObjLimit(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 405: the folder path of a group (406).
DbReply HandleGetObjPath(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// Sharing (db/share_commands.cpp): grants are always the requester's own;
// a grant sent with flag 0 is stored as 128 ("no access") and shown as 0.
// 383: the requester's attachment grants (384).
DbReply HandleGetAttaShares(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 385: grants or changes attachment grants (386).
DbReply HandleSetAttaShares(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 387: revokes attachment grants (388).
DbReply HandleDeleteAttaShares(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 391: the friends of one of the requester's groups (392).
DbReply HandleGetGroupShares(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 393: grants a group (never the root) to a friend (394).
DbReply HandleSetGroupShare(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 395: revokes a group's grants for the listed friends (396).
DbReply HandleDeleteGroupShares(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 397: the groups an owner shares with the requester, or the requester's
// own shared groups (398).
DbReply HandleGetSharedGroups(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// Attachments (db/attachment_*.cpp), stored once per content id.
// 359: a piece of an attachment, with its status (360).
DbReply HandleGetAttaData(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 361: a piece of an upload (362); cleans up unreferenced files first.
DbReply HandleSetAttaData(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 363: an attachment list, the requester's or a granting owner's (364).
DbReply HandleGetAttaList(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 365: adds a complete file to a list, or renames its entry (366).
DbReply HandleSetAttaList(const DbRequest& request, MysqlConnection& db, DbEffects& effects);
// 367: removes entries from a list (368).
DbReply HandleDeleteAtta(const DbRequest& request, MysqlConnection& db, DbEffects& effects);

// The handler of `cmd`, or null when the database side does not serve it.
DbHandler FindDbHandler(uint16_t cmd);
// Every command code with a handler, ascending.
std::vector<uint16_t> DbHandlerCodes();
