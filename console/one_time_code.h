// OneTimeCode: the secret in the address the console hands to the browser it
// opens. It opens the console once: the first request that shows it spends
// it, and it is void after its lifetime, so whoever reads it afterwards
// gains nothing. Not locked: the owner serialises the calls.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

class OneTimeCode {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a browser that has to start first, short enough that a
  // page nobody opened is soon worthless.
  static constexpr std::chrono::seconds kLifetime{60};

  // A new random code, valid until now + kLifetime; an earlier one is void.
  std::string Issue(Clock::time_point now);
  // True once for the current code before it expires (the code is then
  // spent); false for anything else. Compared in constant time.
  bool Redeem(std::string_view given, Clock::time_point now);

 private:
  std::string code_;  // empty: none outstanding
  Clock::time_point expires_{};
};
