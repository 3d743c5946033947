// AdministrationPage: the web console's administration page: users and
// groups, who is online, positions on a map, messages.
//
// Every view goes through AdminLink, an administrator connection to the
// server's TCP port, logged in with the password the page's user gives
// (never stored, never shown); what a read-only administrator may not do,
// the server refuses. The page and its JSON interface sit behind the
// console's cookie like the rest of the console (the console's request
// check runs before every route registered here). Tiles come from the
// server's tile stores through AdminTiles; Leaflet from the system's
// libjs-leaflet folder.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/settings_store.h"
#include "console/admin_link.h"
#include "console/admin_tiles.h"

namespace httplib {
class Server;
}

class AdministrationPage {
 public:
  // Where Leaflet is installed (Debian's libjs-leaflet).
  static constexpr const char* kLeafletFolder = "/usr/share/javascript/leaflet";

  explicit AdministrationPage(const SettingsStore& store, std::string leaflet_folder = kLeafletFolder)
      : store_(store), leaflet_folder_(std::move(leaflet_folder)) {}
  void Register(httplib::Server& http);

  // The JSON actions, for the routes and the tests.
  nlohmann::json LogIn(const nlohmann::json& body);
  nlohmann::json LogOut();
  nlohmann::json Users();
  nlohmann::json SaveUser(const nlohmann::json& body);
  nlohmann::json DeleteUser(const nlohmann::json& body);
  nlohmann::json UserDetails(int64_t id);
  nlohmann::json SaveGroup(const nlohmann::json& body);
  nlohmann::json DeleteGroup(const nlohmann::json& body);
  nlohmann::json Online();
  nlohmann::json EndSession(const nlohmann::json& body);
  nlohmann::json Maps();
  nlohmann::json LatestPositions();
  nlohmann::json Live();
  nlohmann::json Track(const nlohmann::json& body);
  nlohmann::json SaveTracking(const nlohmann::json& body);
  nlohmann::json Messages();
  nlohmann::json SendMessage(const nlohmann::json& body);
  nlohmann::json MarkRead(const nlohmann::json& body);

  AdminTiles& tiles() { return tiles_; }

 private:
  // {"error": text} for an answer that is not the reply; empty when it is.
  static nlohmann::json Failure(const AdminLink::Answer& answer);
  static nlohmann::json Error(const char* key);
  // The stored password of an account (for a change that keeps it); empty
  // when the list has none (a read-only administrator gets none).
  std::string StoredPassword(int64_t id);
  // Reads the state block (101) and hands its map table to the tiles.
  bool LoadMaps();

  const SettingsStore& store_;
  std::string leaflet_folder_;
  AdminLink link_;
  AdminTiles tiles_;
};
