/*
 * Issues and redeems the console's single-use code: Issue replaces the code and its deadline, and
 * Redeem clears the code on success or on expiry, so each code opens the console at most once.
 */
#include "console/one_time_code.h"

#include "console/console_token.h"

std::string OneTimeCode::Issue(Clock::time_point now) {
  code_ = MakeConsoleToken();
  expires_ = now + kLifetime;
  return code_;
}

bool OneTimeCode::Redeem(std::string_view given, Clock::time_point now) {
  if (code_.empty()) return false;
  // The deadline itself already counts as expired, and an expired code is cleared.
  if (now >= expires_) {
    code_.clear();
    return false;
  }
  // A wrong guess leaves the code outstanding until it is used or expires.
  if (!TokenMatches(code_, given)) return false;
  code_.clear();
  return true;
}
