// SettingsStore: the persistent key/value settings shared by the service and
// the console process.
//
// Backed by one JSON object per profile: integers as JSON integers, texts as
// JSON strings (UTF-8). Every operation opens the file, does its work and
// closes it again, so the other process sees a change at its next read.
// Writes hold an exclusive flock on a sibling ".lock" file and replace the
// file atomically (temporary file, fsync, rename); reads hold a shared lock.
// Safe to call from any thread and from several processes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

class SettingsStore {
 public:
  explicit SettingsStore(std::string path);

  // The file for `profile`: $KMAP_SETTINGS when set, else
  // /etc/karrow/<profile>/settings.json for root, else
  // $XDG_CONFIG_HOME (default ~/.config)/karrow/<profile>/settings.json.
  static std::string DefaultPath(const std::string& profile = "KMapService");
  // The per-user file beside it: user.json in the user's config directory.
  static std::string DefaultUserPath(const std::string& profile = "KMapService");

  const std::string& path() const { return path_; }

  // The stored integer, or `fallback` when the file or the value is missing
  // or the value is not an integer.
  int32_t GetInt(const char* key, int32_t fallback) const;
  // The stored text, empty when missing.
  std::string GetString(const char* key) const;
  // Writes nothing (and succeeds) when GetInt(key, 0) already equals `value`.
  bool WriteInt(const char* key, int32_t value);
  // A null text deletes the value.
  bool WriteString(const char* key, const char* text);

  // False with the reason in *why when the file exists but cannot be read
  // or is not a settings object; a missing file reads as all defaults.
  bool Readable(std::string* why) const;

  // Whether the value exists at all (used by the operator's command line).
  bool Has(const char* key) const;

 private:
  std::string path_;
};
