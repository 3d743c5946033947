// `KMapService user add NAME PASSWORD --id ID [--group G] [--device CODE]...`:
// creates an account in the configured database, for operators without a
// management console. A device is a machine code in its 19-character text
// form or as 0x-hexadecimal; the first is the PC entry.
#pragma once

int UserCommand(int argc, char** argv);
