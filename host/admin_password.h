// The administrator password a start makes when none is set.
//
// Without a password nobody logs in as administrator, loopback included: any
// local user, and every peer of a tunnel that ends on this host, connects
// from 127.0.0.1, and an administrator can install a program that the
// service then runs. So a start without one makes a random password, writes
// it once to a file that only the service's user can read, and stores its
// digest as `config set LoginPwd` does. The password itself is never logged
// or printed; the file's path is.
#pragma once
#include <string>

class SettingsStore;

// Where the password goes: the `AdminPasswordFile` setting when set, else
// "admin-password" in the service's state folder (foundation/state_folder.h);
// empty when neither is known.
std::string AdminPasswordFilePath(const SettingsStore& store);

// Readable characters only (no look-alikes such as 0/O or 1/l/I), 20 of them:
// some 117 bits from the system's random source.
std::string MakeAdminPassword();

// Writes `password` and a line feed to a new file at `path` with mode 0600,
// replacing a file of that name but never following a symbolic link; the
// missing folders are made with mode 0700. False with the reason in *error;
// nothing is left behind then.
bool WritePrivateFile(const std::string& path, const std::string& password, std::string* error);

struct AdminPasswordOutcome {
  bool made = false;
  std::string digest;  // the stored digest when made
  std::string notice;  // one line for stderr and the run log; never the password
};

// Makes, writes and stores a new administrator password. The file is written
// before the digest is stored, and removed again when the store refuses it,
// so a stored digest always has its password on disk.
AdminPasswordOutcome SetUpAdminPassword(SettingsStore& store);
