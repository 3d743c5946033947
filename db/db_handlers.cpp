#include "db/db_handlers.h"

#include <algorithm>
#include <iterator>

namespace {

struct HandlerRow {
  uint16_t cmd;
  DbHandler handler;
};

// Sorted by command code.
constexpr HandlerRow kHandlers[] = {
    {125, HandleGroupList},    {127, HandleUserList},        {129, HandleSaveGroup},
    {133, HandleDeleteGroups}, {171, HandleReadDetail},      {173, HandleWriteDetail},
    {449, HandleGroupList},    {701, HandleUserLogin},       {717, HandleChangePassword},
    {721, HandleUserList},     {741, HandleSetAutoSyncTime},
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
