#include "config/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/file_util.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config";
}

// The whole file as a JSON object; a missing or empty file is an empty object,
// an unreadable or malformed one is nullopt (writers then refuse to replace it,
// so a damaged file is never silently emptied).
std::optional<json> ReadObject(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (buffer.str().empty()) return json::object();
  json value = json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Root writing in a folder that belongs to the service's user (the package's
// settings folder) must leave files that user can still read and replace:
// a file root makes there goes to the owner of the settings file, else to
// the folder's owner.
void KeepOwner(int fd, const std::string& path) {
  if (::geteuid() != 0) return;
  struct stat owner;
  if (::stat(path.c_str(), &owner) != 0) {
    const fs::path parent = fs::path(path).parent_path();
    if (::stat(parent.empty() ? "." : parent.c_str(), &owner) != 0) return;
  }
  if (owner.st_uid != 0 && ::fchown(fd, owner.st_uid, owner.st_gid) != 0) return;
}

// Holds an exclusive flock on "<path>.lock" for one read-modify-write.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) KeepOwner(fd_, path);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Replaces `path` with `object`: temporary file, fsync, rename, so a reader
// sees either the old or the new file, never a half-written one.
bool ReplaceFile(const std::string& path, const json& object) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  std::string text;
  try {
    text = object.dump(2) + "\n";
  } catch (const json::exception&) {
    return false;  // a text that is not UTF-8: refuse it rather than store it altered
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  KeepOwner(fd, path);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  int dir = ::open(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

template <typename Change>
bool Modify(const std::string& path, Change change) {
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  WriteLock lock(path);
  if (!lock.held()) return false;
  std::optional<json> object = ReadObject(path);
  if (!object) return false;
  change(*object);
  return ReplaceFile(path, *object);
}

}  // namespace

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

std::string SettingsStore::DefaultPath(const std::string& profile) {
  const char* env = std::getenv("KMAP_SETTINGS");
  if (env && *env) return env;
  if (::geteuid() == 0) return "/etc/karrow/" + profile + "/settings.json";
  return ConfigHome() + "/karrow/" + profile + "/settings.json";
}

std::string SettingsStore::DefaultUserPath(const std::string& profile) {
  const char* env = std::getenv("KMAP_USER_SETTINGS");
  if (env && *env) return env;
  return ConfigHome() + "/karrow/" + profile + "/user.json";
}

int32_t SettingsStore::GetInt(const char* key, int32_t fallback) const {
  std::optional<json> object = ReadObject(path_);
  if (!object) return fallback;
  auto it = object->find(key);
  if (it == object->end() || !it->is_number_integer()) return fallback;
  // A 32-bit registry value: anything in int32 or uint32 range keeps its bits.
  int64_t v = it->get<int64_t>();
  if (v < INT32_MIN || v > int64_t(UINT32_MAX)) return fallback;
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

std::string SettingsStore::GetString(const char* key) const {
  std::optional<json> object = ReadObject(path_);
  if (!object) return {};
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return {};
  std::string text = it->get<std::string>();
  return text.substr(0, text.find('\0'));
}

bool SettingsStore::Readable(std::string* why) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *why = strerror(errno);
    return false;
  }
  ::close(fd);
  if (ReadObject(path_)) return true;
  *why = "not a JSON object of settings";
  return false;
}

bool SettingsStore::Has(const char* key) const {
  std::optional<json> object = ReadObject(path_);
  return object && object->contains(key);
}

bool SettingsStore::WriteInt(const char* key, int32_t value) {
  if (GetInt(key, 0) == value) return true;
  return Modify(path_, [&](json& object) { object[key] = value; });
}

bool SettingsStore::WriteString(const char* key, const char* text) {
  return Modify(path_, [&](json& object) {
    if (text)
      object[key] = std::string(text);
    else
      object.erase(key);
  });
}
