// The console's access secrets: random, compared in constant time, and
// carried either in the address the console prints or in its cookie.
#pragma once
#include <string>
#include <string_view>

// 32 hexadecimal digits from the system's random source.
std::string MakeConsoleToken();
// Compares in constant time, so the answer's timing tells nothing of the token.
bool TokenMatches(std::string_view expected, std::string_view given);
// The value of cookie `name` in a Cookie header ("a=1; b=2"), or empty.
std::string CookieValue(std::string_view header, std::string_view name);
