/*
 * Builds the systemd unit's fixed paths and its text; paths are prefixed with the optional root
 * for offline installs, and the unit text quotes the executable and settings path so systemd reads
 * each as one argument.
 */
#include "host/service_unit.h"

#include "host/program_replace.h"

namespace {
constexpr const char* kInstallDirectory = "/opt/karrow/KMapService";
}

std::string ServiceLayout::UnderRoot(const std::string& path) const {
  if (root.empty() || root == "/") return path;
  // A trailing slash on the root is dropped before joining: root "/mnt/img/" and path "/etc/x"
  // give "/mnt/img/etc/x".
  return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

std::string ServiceLayout::InstallDirectory() const {
  return kInstallDirectory;
}

std::string ServiceLayout::ServiceExecutable() const {
  return std::string(kInstallDirectory) + "/" + kProgramFileName;
}

std::string ServiceLayout::UnitPath() const {
  return UnderRoot(std::string("/etc/systemd/system/") + kUnitName);
}

std::string ServiceLayout::DesktopLauncherPath() const {
  return UnderRoot(std::string("/usr/share/applications/") + kProgramFileName + ".desktop");
}

std::string QuoteUnitArgument(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') quoted += '\\';
    // Percent and dollar are doubled because systemd expands specifiers and variables in
    // ExecStart, and backslash and quote get a backslash, so a$b becomes "a$$b".
    if (c == '%' || c == '$') quoted += c;
    if (c == '\n' || c == '\r') continue;  // a line break would end the setting
    quoted += c;
  }
  return quoted + "\"";
}

std::string ServiceUnitText(const ServiceLayout& layout, const std::string& settings_path) {
  std::string text =
      "[Unit]\n"
      "Description=KMapService map server\n"
      "After=network-online.target mariadb.service\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n";
  // Type=notify above depends on the service sending READY=1, which ServiceNotifier::Running does.
  text += "ExecStart=" + QuoteUnitArgument(layout.ServiceExecutable()) + " " + kServiceSwitch +
          " --settings " + QuoteUnitArgument(settings_path) + "\n";
  text += "WorkingDirectory=" + layout.InstallDirectory() +
          "\n"
          "Restart=on-failure\n"
          "RestartSec=5\n"
          "TimeoutStopSec=30\n"
          "PrivateTmp=yes\n"
          "LimitNOFILE=65536\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n";
  return text;
}
