// The results a login reply (702) carries in its nParam. Some values answer
// different refusals by kind of login; each kind has its own name so that a
// reader sees which refusal a site sends.
#pragma once

// Users (answered by the database side, or by the session before it).
constexpr int kLoginResultUserOk = 1;
constexpr int kLoginResultUserLoginsOff = -2;  // the administrator turned user logins off
constexpr int kLoginResultNoDatabase = -2;     // the database side could not take the login
constexpr int kLoginResultNoMatch = -3;        // no user with that name and password
constexpr int kLoginResultIdMismatch = -5;     // the record's user id is not the user's
constexpr int kLoginResultDeviceRefused = -6;  // the user's device list does not hold this machine

// Anonymous clients.
constexpr int kLoginResultAnonymousOk = 0;
constexpr int kLoginResultAnonymousOff = -1;      // the administrator turned anonymous logins off
constexpr int kLoginResultMachineNotListed = -7;  // only listed machines may log in anonymously
constexpr int kLoginResultWrongAnonymousPassword = -8;

// The administrator console.
constexpr int kLoginResultAdminOk = 112;
constexpr int kLoginResultAdminRefused = 0;          // wrong or unset password
constexpr int kLoginResultAdminAddressRefused = -1;  // machine code or address not allowed
