// The service role: what the process does when systemd starts it through
// the unit (the unit passes the service switch). It reports start pending,
// runs the server, reports running once the server listens, and on SIGTERM
// (systemctl stop) reports stopping and shuts the server down.
#pragma once
#include <string>

// Returns the exit status: 0 after a stop, 1 when the server could not
// start (so that Restart=on-failure tries again).
int ServiceMain(const std::string& settings_path);
