// Sets or clears environment variables for one test and restores them after.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Saves each variable's prior value before changing it and restores the saved values in reverse
// order on destruction, so a variable set twice ends at its value before the first Set. Copying is
// deleted so the restore runs once.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Apply(it->first, it->second);
  }

  // A null value removes the variable.
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // A variable that was absent is saved as nullopt, which Apply later turns back into unsetenv,
    // not an empty value.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
