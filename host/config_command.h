// `KMapService config list | get KEY | set KEY VALUE`: the settings store
// from the operator's shell. `set` stores the value in its stored form
// (password digests, the settings text codec, normalised allow lists).
#pragma once

int ConfigCommand(int argc, char** argv);
