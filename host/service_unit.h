// Where the installed service lives and the systemd unit that runs it.
//
// Every path is taken under an installation root ("/" normally; tests and
// image builders give another one): the program is copied to
// <root>/opt/karrow/KMapService/KMapService and the unit is written to
// <root>/etc/systemd/system/KMapService.service.
#pragma once
#include <string>

constexpr const char* kServiceSwitch = "--service";  // the unit's switch: "you are the service"
constexpr int kInstalledServiceVersion = 112;        // written to `Version` by an installation

struct ServiceLayout {
  std::string root = "/";

  std::string InstallDirectory() const;     // as the running system sees it: /opt/karrow/KMapService
  std::string ServiceExecutable() const;    // InstallDirectory()/KMapService
  std::string UnitPath() const;             // <root>/etc/systemd/system/KMapService.service
  std::string DesktopLauncherPath() const;  // <root>/usr/share/applications/KMapService.desktop
  // A path of the running system inside the root.
  std::string UnderRoot(const std::string& path) const;
};

// The unit text: Type=notify with the readiness protocol, a private /tmp,
// restart when the server fails. `settings_path` is the settings file that
// the console and the service share.
std::string ServiceUnitText(const ServiceLayout& layout, const std::string& settings_path);

// One argument in the unit's command-line syntax: double-quoted, with
// backslash and quote escaped and '%' and '$' doubled, so that no path can
// add words or expand specifiers.
std::string QuoteUnitArgument(const std::string& word);
