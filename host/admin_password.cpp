#include "host/admin_password.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/setting_values.h"
#include "config/settings_codec.h"
#include "config/settings_store.h"
#include "foundation/file_util.h"
#include "foundation/state_folder.h"

namespace {

constexpr const char* kFileName = "admin-password";
constexpr const char* kSetAnother = "KMapService config set LoginPwd PASSWORD";
// No 0/O, 1/l/I: the password is read off a screen and typed.
constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr size_t kAlphabetSize = sizeof kAlphabet - 1;
constexpr size_t kPasswordLength = 20;

std::string SystemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string AdminPasswordFilePath(const SettingsStore& store) {
  std::string path = ReadText(store, "AdminPasswordFile");
  if (!path.empty()) return path;
  std::string state = ServiceStateDirectory();
  return state.empty() ? std::string() : state + "/" + kFileName;
}

std::string MakeAdminPassword() {
  std::string password;
  // Bytes at or above the largest multiple of the alphabet's size are
  // skipped, so that every character is equally likely.
  constexpr unsigned kUsable = 256 / kAlphabetSize * kAlphabetSize;
  while (password.size() < kPasswordLength) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    for (unsigned char b : bytes)
      if (b < kUsable && password.size() < kPasswordLength) password += kAlphabet[b % kAlphabetSize];
  }
  return password;
}

bool WritePrivateFile(const std::string& path, const std::string& password, std::string* error) {
  const std::string parent = ParentOf(path);
  if (path.empty() || path[0] != '/' || parent.empty()) {
    *error = "the path \"" + path + "\" is not an absolute file path";
    return false;
  }
  if (!MakePrivateFolders(parent)) {
    *error = SystemError("cannot make the folder", parent);
    return false;
  }
  // An earlier password file (or whatever else has the name) goes first; a
  // symbolic link is removed, not followed, and O_EXCL refuses one that
  // appears in between.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = SystemError("cannot replace", path);
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = SystemError("cannot create", path);
    return false;
  }
  bool ok = WriteAll(fd, password + "\n") && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    *error = SystemError("cannot write", path);
    unlink(path.c_str());
  }
  return ok;
}

namespace {

// The password, its file and its stored digest, in that order; false with
// the reason in *error when a step fails, and nothing is left of it then.
bool MakeWriteAndStore(SettingsStore& store, const std::string& path, std::string* digest,
                       std::string* error) {
  if (path.empty()) {
    *error = "no state folder is known; set AdminPasswordFile";
    return false;
  }
  const std::string password = MakeAdminPassword();
  if (password.empty()) {
    *error = "the system's random source failed";
    return false;
  }
  if (!WritePrivateFile(path, password, error)) return false;
  *digest = DigestPassword(password);
  if (!WriteText(store, "LoginPwd", *digest)) {
    unlink(path.c_str());
    *error = "the settings file cannot be written";
    return false;
  }
  return true;
}

}  // namespace

AdminPasswordOutcome SetUpAdminPassword(SettingsStore& store) {
  AdminPasswordOutcome outcome;
  const std::string path = AdminPasswordFilePath(store);
  std::string error;
  outcome.made = MakeWriteAndStore(store, path, &outcome.digest, &error);
  if (outcome.made)
    outcome.notice = "The administrator password was not set: a new one is in [" + path +
                     "], readable by this service's user only (set another with: " + kSetAnother + ")";
  else
    outcome.notice = "The administrator password is not set and none could be made (" + error +
                     "): no administrator can log in until one is set with: " + kSetAnother;
  return outcome;
}
