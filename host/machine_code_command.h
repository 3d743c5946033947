// `KMapService machine-code`: prints this machine's code in its 19-character form.
#pragma once
#include <cstdint>
#include <string>

class SettingsStore;

// The server's own machine code, as the map-service settings carry it. The
// adapter record lives in the per-user file; its key text is the setting
// `EncMacKey`.
uint64_t ComputeServerMachineCode(const SettingsStore& store);

int MachineCodeCommand(int argc, char** argv);
