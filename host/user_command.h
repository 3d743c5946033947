// `KMapService user add|list|passwd|del`: the accounts of the configured
// database, for operators without a management console.
//
//   user add NAME --id ID [--group G] [--device CODE]... [--replace]
//   user list
//   user passwd NAME
//   user del NAME
//
// Passwords come from standard input (host/password_input.h), never from the
// command line. `add` refuses a name or id that is already an account unless
// --replace is given, which overwrites the account with that id, and prints
// the id stored. Reserved ids (0 and below, the consoles' own id) are
// refused. A device is a machine code in its 19-character text form or as
// 0x-hexadecimal; the first is the PC entry.
#pragma once

int UserCommand(int argc, char** argv);
