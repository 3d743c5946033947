// The attachment store's rows (obj_atta): one per distinct file, keyed by
// its content id, with the upload state and, once complete, the file.
#pragma once
#include <cstdint>

#include "db/mysql_connection.h"
#include "protocol/attachment_records.h"

// Fills ref, ctime, lasttime, datalen, rcvlen and rcvok of `head` from the
// row of head.oid. False when there is no row or the statement fails
// (logged): either way the attachment counts as absent.
bool GetObjAttaInfo(MysqlConnection& db, tagAttaHead& head);
