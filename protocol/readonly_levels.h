// The read-only levels of an administrator console: chosen at login by the
// password it used, sent in the login reply and checked by the command
// table's read-only filter.
#pragma once

constexpr int kReadOnlyOff = 0;              // the full administrator password
constexpr int kReadOnlyWithRealtime = 1;     // read-only, real-time commands still allowed
constexpr int kReadOnlyWithoutRealtime = 2;  // read-only, real-time commands refused too
