// The console's settings writes and the program upgrade, as the server
// carries them out: each write goes to the settings store first (so that
// `KMapService config get` and the next start see it), then the live
// settings are reloaded from the store and what depends on them restarts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/login_settings.h"
#include "config/setting_values.h"
#include "host/program_replace.h"
#include "host/server.h"
#include "mapdata/map_table.h"
#include "protocol/command_codes.h"

namespace {

// Copies a fixed-size char field up to its first NUL, or all `size` bytes when no NUL is found, so
// a field filled to the brim without a terminator is never read past its end.
std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

// "%d %d" (map number, option) for every enabled entry, joined by ",".
std::string MapSelection(const tagServerState& block) {
  std::string selection;
  // Caps the count at the table's capacity so a larger nMapCount in the block cannot index beyond
  // mapTable; a negative count leaves the loop unrun and gives an empty selection.
  int count = std::min(block.nMapCount, int32_t(kMapTableMaxEntries));
  for (int i = 0; i < count; ++i) {
    MapTableEntry entry;
    // Entry i is copied out of the byte table at a stride of kMapTableEntrySize; for example,
    // entry 2 starts at byte 2 * kMapTableEntrySize.
    std::memcpy(&entry, block.mapTable + size_t(i) * kMapTableEntrySize, sizeof entry);
    if (!entry.enabled) continue;
    char pair[32];
    snprintf(pair, sizeof pair, "%d %d", entry.map_number, entry.option);
    // Entries join with a comma and no trailing separator: enabled map 5 with option 0 and map 7
    // with option 1 give "5 0,7 1".
    selection += (selection.empty() ? "" : ",") + std::string(pair);
  }
  return selection;
}

std::vector<MapClientEntry> UsableMachines(const std::vector<MapClientEntry>& machines) {
  std::vector<MapClientEntry> usable;
  for (MapClientEntry m : machines) {
    // Entries with machine code 0 are dropped, and each kept name gets a NUL in its last byte so
    // the list formatter always sees a terminated string.
    if (m.machine_code == 0) continue;
    m.name[sizeof m.name - 1] = 0;
    usable.push_back(m);
  }
  return usable;
}

}  // namespace

void Server::WriteMapServiceSettings(const tagServerState& block,
                                     const std::vector<MapClientEntry>& machines) {
  // Applies the settings on this node first, then packs the block followed by every machine entry
  // into one record; OnClusterPush unpacks it in the same order. With 3 machines the record is
  // sizeof block + 3 * sizeof(MapClientEntry) bytes.
  ApplyMapServiceSettings(block, machines);
  std::vector<uint8_t> record(sizeof block + machines.size() * sizeof(MapClientEntry));
  std::memcpy(record.data(), &block, sizeof block);
  if (!machines.empty())
    std::memcpy(record.data() + sizeof block, machines.data(), machines.size() * sizeof(MapClientEntry));
  PublishSettingsWrite(CMD_ADMIN_SET_MAP_SETTINGS, std::move(record));
}

void Server::ApplyMapServiceSettings(const tagServerState& block,
                                     const std::vector<MapClientEntry>& machines) {
  // Every settings write takes this lock, so two console writes, or a console write and a cluster
  // push, cannot interleave their store writes and reloads.
  std::lock_guard<std::mutex> hold(settings_write_lock_);
  WriteInt(store_, "MapServiceFlag", block.bMapServiceOn ? 1 : 0);
  WriteText(store_, "MapServicePath", Field(block.szMapPath, sizeof block.szMapPath));
  WriteInt(store_, "MapServiceShareFlag", block.nMapShareFlag);
  WriteInt(store_, "MapServiceAuthFlag", block.nMapAuthFlag);
  WriteText(store_, "MapServiceAnonymousPwd", Field(block.szAnonymousPwd, sizeof block.szAnonymousPwd));
  WriteInt(store_, "MapServiceAnonymousAllowListOnly", block.bAnonymousListOnly);
  WriteText(store_, "MapServiceAllowMacList",
            FormatMapClientList(UsableMachines(machines), CodecFromStore(store_)));
  WriteText(store_, "MapServiceMapSelect", MapSelection(block));
  // The live settings are reloaded from the store just written, so the running values are exactly
  // what the next start would read.
  LoadMapServiceSettings(store_, &map_settings_);
  PublishServiceSettings();
  // Tile requests fail while the map-data thread restarts.
  map_data_.Stop();
  // The map-data thread is stopped whatever the new settings say, and started again only when the
  // reloaded settings turn the map service on.
  if (map_settings_.map_service_on) StartMapService();
}

void Server::WriteDatabaseSettings(const tagDbSettingsRecord& record) {
  std::lock_guard<std::mutex> hold(settings_write_lock_);
  WriteInt(store_, "UserServiceFlag", record.bUserServiceOn ? 1 : 0);
  WriteText(store_, "MysqlHost", Field(record.szMysqlHost, sizeof record.szMysqlHost));
  WriteText(store_, "MysqlUser", Field(record.szMysqlUser, sizeof record.szMysqlUser));
  // The password is stored encoded with the store's codec, not as the plain field text.
  WriteText(store_, "MysqlPwd",
            CodecFromStore(store_).Encode(Field(record.szMysqlPwd, sizeof record.szMysqlPwd)));
  LoadDatabaseSettings(store_, &db_settings_);
  PublishServiceSettings();
  // The old threads stop before new ones start with the reloaded settings, so changed connection
  // values take effect.
  db_service_.StopDbThreads();
  if (db_settings_.user_service_on) {
    run_log_.Write("Start user service");
    db_service_.StartDbThreads(db_settings_);
  } else {
    // No thread serves the queue any more: sessions must not hand requests over.
    db_service_.SetStatus(kDbStatusNotStarted);
  }
}

void Server::WriteLoginMap(const tagServerState& block) {
  // The record is the block alone; OnClusterPush accepts a login-map push only when nothing
  // follows the block.
  ApplyLoginMap(block);
  std::vector<uint8_t> record(sizeof block);
  std::memcpy(record.data(), &block, sizeof block);
  PublishSettingsWrite(CMD_ADMIN_SET_LOGIN_MAP, std::move(record));
}

void Server::ApplyLoginMap(const tagServerState& block) {
  std::lock_guard<std::mutex> hold(settings_write_lock_);
  WriteText(store_, "ServiceLoginInfo", Field(block.szLoginInfo, sizeof block.szLoginInfo));
  WriteInt(store_, "ServiceLoginMapGo", block.bLoginMapGo);
  WriteInt(store_, "ServiceLoginMapIdx", block.nLoginMapIdx);
  WriteInt(store_, "ServiceLoginMapLevel", block.nLoginMapLevel);
  char latlng[96];
  // Latitude and longitude go into one text value with %lf's six decimals, for example
  // "37.500000,127.000000".
  snprintf(latlng, sizeof latlng, "%lf,%lf", block.dLoginMapLat, block.dLoginMapLng);
  WriteText(store_, "ServiceLoginMapLatlng", latlng);
  // The login-map values belong to the map-service settings, so those are reloaded; unlike a
  // map-service write, the map-data thread keeps running.
  LoadMapServiceSettings(store_, &map_settings_);
  PublishServiceSettings();
}

// Taken once: an upgrade renames the running file.
std::string Server::ProgramDirectory() {
  static const std::string dir = DirectoryOf(RunningExecutable());
  return dir;
}

bool Server::ReplaceProgram(const std::string& path, std::string* error) {
  // Swaps the program file in the directory the process was started from.
  return SwapProgram(ProgramDirectory(), path, error);
}

void Server::Relaunch() {
  // Without a handler the new file is in place, but this process keeps running the old program.
  if (relaunch_handler_) {
    relaunch_handler_();
  } else {
    run_log_.Write("The new program starts with the next start of the service");
  }
}
