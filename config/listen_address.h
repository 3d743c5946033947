// The address the client port listens on (setting `ListenAddress`): one
// IPv4 address, or every address when the setting is empty or 0.0.0.0.
// The server binds it and the console's port probe binds the same.
#pragma once
#include <cstdint>
#include <string>

#include "config/settings_store.h"

// In network order; INADDR_ANY when empty, and when unreadable (a start
// refuses such a value before it binds: see config/setting_checks.h).
uint32_t ReadListenAddress(const SettingsStore& store);

// "a.b.c.d" of an address in network order.
std::string ListenAddressText(uint32_t address);
