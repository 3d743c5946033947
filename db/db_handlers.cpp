#include "db/db_handlers.h"
#include "protocol/command_codes.h"

#include <algorithm>
#include <iterator>

namespace {

struct HandlerRow {
  uint16_t cmd;
  DbHandler handler;
};

// Sorted by command code.
constexpr HandlerRow kHandlers[] = {
    {CMD_ADMIN_GROUP_LIST, HandleGroupList},
    {CMD_ADMIN_USER_LIST, HandleUserList},
    {CMD_ADMIN_SAVE_GROUP, HandleSaveGroup},
    {CMD_ADMIN_DELETE_GROUPS, HandleDeleteGroups},
    {CMD_ADMIN_READ_DETAIL, HandleReadDetail},
    {CMD_ADMIN_WRITE_DETAIL, HandleWriteDetail},
    {CMD_GROUP_LIST, HandleGroupList},
    {CMD_LOGIN, HandleUserLogin},
    {CMD_COMP_CHG_PWD, HandleChangePassword},
    {CMD_USER_LIST, HandleUserList},
    {CMD_COMP_SET_USER_AUTO_SYNC_LAST_TM, HandleSetAutoSyncTime},
};

constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kHandlers); ++i)
    if (kHandlers[i - 1].cmd >= kHandlers[i].cmd) return false;
  return true;
}
static_assert(Sorted(), "handler rows are sorted by command code, each code once");

}  // namespace

DbHandler FindDbHandler(uint16_t cmd) {
  auto row = std::lower_bound(std::begin(kHandlers), std::end(kHandlers), cmd,
                              [](const HandlerRow& r, uint16_t c) { return r.cmd < c; });
  return row != std::end(kHandlers) && row->cmd == cmd ? row->handler : nullptr;
}

std::vector<uint16_t> DbHandlerCodes() {
  std::vector<uint16_t> codes;
  for (const HandlerRow& row : kHandlers) codes.push_back(row.cmd);
  return codes;
}
