// The rules a setting's value must keep: flags 0 or 1, numbers within the
// range the server can use, ports, MySQL host names, the listening address,
// absolute paths, and the keys only the program itself writes. `config set`, `config check` and the
// server's start apply the same rules, so a value the start would refuse
// cannot be stored by hand either.
//
// Every problem is one line "KEY: why", naming the key.
#pragma once
#include <string>
#include <vector>

#include "config/settings_keys.h"
#include "config/settings_store.h"

// Keys the program keeps for itself (the installed version, the last start's
// result, the allow-list change flag); the operator never sets them.
bool IsInternalSetting(const SettingKey& key);

// The problem with an integer value for `key`, or empty when it is good.
std::string CheckIntValue(const SettingKey& key, int32_t value);
// The problem with a text value (the plain form, before any digest or codec)
// for `key`, or empty when it is good.
std::string CheckTextValue(const SettingKey& key, const std::string& value);

// Every stored value and the rules between keys ("the map service is on but
// there is no map path"). Internal keys are not examined. A file that cannot
// be read is one problem: "settings: cannot read FILE: why".
std::vector<std::string> CheckStoredSettings(const SettingsStore& store);
