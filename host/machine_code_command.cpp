/*
 * Computes this machine's code from the Linux identity sources, the per-user settings file and the
 * EncMacKey text of the chosen store. The code is then printed in the codec's text form.
 */
#include "host/machine_code_command.h"

#include <cstdio>

#include "config/login_settings.h"
#include "config/setting_values.h"
#include "config/settings_store.h"
#include "host/cli_args.h"
#include "identity/machine_identity.h"

uint64_t ComputeServerMachineCode(const SettingsStore& store) {
  // The per-user file always comes from its default path; --settings affects only EncMacKey and
  // the codec.
  SettingsStore user(SettingsStore::DefaultUserPath());
  auto sources = MakeLinuxIdentitySources();
  MachineIdentity identity(*sources, user, ReadText(store, "EncMacKey"));
  return identity.ComputeMachineCode();
}

int MachineCodeCommand(int argc, char** argv) {
  CliArgs args = ParseCliArgs(argc, argv, {}, {});
  if (args.help) {
    fputs(
        "usage: KMapService machine-code [--settings FILE]\n"
        "Prints this machine's code as \"XXXXXXXX - XXXXXXXX\".\n",
        stdout);
    return 0;
  }
  // Any parse error or positional word exits 2; the error text is shown when there is one.
  if (!args.error.empty() || !args.words.empty()) {
    fprintf(stderr, "KMapService machine-code: %s\n",
            args.error.empty() ? "takes no arguments" : args.error.c_str());
    return 2;
  }
  SettingsStore store(args.SettingsPath());
  printf("%s\n", CodecFromStore(store).MachineCodeToText(ComputeServerMachineCode(store)).c_str());
  return 0;
}
