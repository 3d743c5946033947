/*
 * Maps each command code the database side serves to its handler function, using one constant
 * table kept in strictly ascending code order. A compile-time check enforces that order, and the
 * order is what lets FindDbHandler binary-search the table. The same handler can sit under several
 * codes, such as the console and client list commands. DbHandlerCodes returns the codes in table
 * order, so the list is ascending and holds no duplicates.
 */
#include "db/db_handlers.h"

#include <algorithm>
#include <iterator>

#include "protocol/command_codes.h"

namespace {

// One code-to-function pair; several rows hold the same function, for example HandleGroupList
// under both the console and client group-list codes.
struct HandlerRow {
  uint16_t cmd;
  DbHandler handler;
};

// Sorted by command code.
constexpr HandlerRow kHandlers[] = {
    {CMD_GET_SRV_MSG, HandleGetSrvMsg},
    {CMD_SEND_FND_MSG, HandleSendFndMsg},
    {CMD_ADMIN_GROUP_LIST, HandleGroupList},
    {CMD_ADMIN_USER_LIST, HandleUserList},
    {CMD_ADMIN_SAVE_GROUP, HandleSaveGroup},
    {CMD_ADMIN_SAVE_USER, HandleSaveUser},
    {CMD_ADMIN_DELETE_GROUPS, HandleDeleteGroups},
    {CMD_ADMIN_DELETE_USER, HandleDeleteUsers},
    {CMD_ADMIN_GET_USER_LOGIN_LIMIT, HandleReadDeviceList},
    {CMD_ADMIN_GET_USER_STA, HandleGetTrackingSettings},
    {CMD_ADMIN_SET_USER_STA, HandleSetTrackingSettings},
    {CMD_ADMIN_GET_USER_STA_ALL, HandleGetTrackingSettings},
    {CMD_ADMIN_GET_LATEST_STA, HandleLatestPositions},
    {CMD_ADMIN_GET_USER_HISTORY_STA, HandlePositionHistory},
    {CMD_ADMIN_UNREAD_MSGS, HandleUnreadServerMsgs},
    {CMD_ADMIN_SET_MSGS_READ, HandleSetServerMsgsRead},
    {CMD_ADMIN_READ_DETAIL, HandleReadDetail},
    {CMD_ADMIN_WRITE_DETAIL, HandleWriteDetail},
    {CMD_ADMIN_DB_SELF_TEST, HandleSelfTest},
    {CMD_GET_FND_EXT_MSG, HandleGetFndExtMsg},
    {CMD_GET_OBJ_GROUP_INFO, HandleGetObjGroupInfo},
    {CMD_GET_OBJ_GROUP_DATA, HandleGetObjGroupData},
    {CMD_GET_OBJ_DATA, HandleGetObjData},
    {CMD_SET_OBJ_GROUP_DATA, HandleSetObjGroupData},
    {CMD_SET_OBJ_DATA, HandleSetObjData},
    {CMD_UPDATE_OBJ_GROUP_SUM, HandleUpdateObjGroupSum},
    {CMD_GET_OBJ_DATA_HDR_LIST, HandleGetObjHeaderList},
    {CMD_DEL_OBJ, HandleDeleteObjects},
    {CMD_GET_SRV_OBJ_LIMIT, HandleGetObjLimit},
    {CMD_GET_OBJ_ATTA_DATA, HandleGetAttaData},
    {CMD_SET_OBJ_ATTA_DATA, HandleSetAttaData},
    {CMD_GET_OBJ_ATTA_LIST, HandleGetAttaList},
    {CMD_SET_OBJ_ATTA_LIST, HandleSetAttaList},
    {CMD_DEL_OBJ_ATTA, HandleDeleteAtta},
    {CMD_GET_OBJ_ATTA_SHARE, HandleGetAttaShares},
    {CMD_SET_OBJ_ATTA_SHARE, HandleSetAttaShares},
    {CMD_DEL_OBJ_ATTA_SHARE, HandleDeleteAttaShares},
    {CMD_GET_USER_OBJ_SHARE, HandleGetGroupShares},
    {CMD_SET_USER_OBJ_SHARE, HandleSetGroupShare},
    {CMD_DEL_USER_OBJ_SHARE, HandleDeleteGroupShares},
    {CMD_GET_OBJ_SHARE_LIST, HandleGetSharedGroups},
    {CMD_SET_OBJ_SHARE_DATA, HandleSetObjData},
    {CMD_SET_OBJ_SHARE_GROUP, HandleSetObjGroupData},
    {CMD_GET_USER_OBJ_PATH, HandleGetObjPath},
    {CMD_GROUP_LIST, HandleGroupList},
    {CMD_LOGIN, HandleUserLogin},
    {CMD_COMP_CHG_PWD, HandleChangePassword},
    {CMD_USER_LIST, HandleUserList},
    {CMD_COMP_SET_SRV_MSG_READ, HandleSetSrvMsgRead},
    {CMD_COMP_SEND_STA, HandleStorePosition},
    {CMD_COMP_SEND_STA_HISTORY, HandleTrackUpload},
    {CMD_COMP_GET_HISTORY_FND_MSG, HandleGetHistoryFndMsg},
    {CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM, HandleSetAutoSyncTime},
};

// Runs at compile time; using >= rejects equal neighbours as well, so a row added out of place or
// a repeated code stops the build instead of making lookups silently miss.
constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kHandlers); ++i)
    if (kHandlers[i - 1].cmd >= kHandlers[i].cmd) return false;
  return true;
}
static_assert(Sorted(), "handler rows are sorted by command code, each code once");

}  // namespace

DbHandler FindDbHandler(uint16_t cmd) {
  // With the (row, code) comparator, lower_bound returns the first row whose cmd is not less than
  // `cmd`, a logarithmic search that is valid only because the table is sorted.
  auto row = std::lower_bound(std::begin(kHandlers), std::end(kHandlers), cmd,
                              [](const HandlerRow& r, uint16_t c) { return r.cmd < c; });
  // For a code absent from the table, lower_bound lands on the next larger row or on the end, so
  // the equality test is needed to return null rather than a neighbour's handler.
  return row != std::end(kHandlers) && row->cmd == cmd ? row->handler : nullptr;
}

std::vector<uint16_t> DbHandlerCodes() {
  std::vector<uint16_t> codes;
  // Copies in table order, which the static_assert guarantees is ascending.
  for (const HandlerRow& row : kHandlers) codes.push_back(row.cmd);
  return codes;
}
