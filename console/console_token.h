// The console's access token: random, printed once in the console's
// address, and required on every request.
#pragma once
#include <string>
#include <string_view>

// 32 hexadecimal digits from the system's random source.
std::string MakeConsoleToken();
// Compares in constant time, so the answer's timing tells nothing of the token.
bool TokenMatches(std::string_view expected, std::string_view given);
