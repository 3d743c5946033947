// The gates of the commands handed to the database side before the cipher
// rule: the message, object, share and attachment rows. Each row names the
// body length it needs and the line logged when the gate fails.
#pragma once
#include <cstdint>

struct CommandGate {
  uint16_t code;
  enum class Length { kAny, kAtLeast, kExactly } length_rule;
  int32_t length;
  const char* line;           // logged when the gate fails
  const char* length_line;    // checked first, with the length, when set (359, 361)
};

// The row of `code`, or null when the code has no such row.
const CommandGate* FindCommandGate(uint16_t code);

// Whether a request of `length` bytes from a session that is (or is not)
// logged in passes the gate; `*line` and `*with_length` tell what to log.
bool PassesGate(const CommandGate& gate, int32_t length, bool logged_in, const char** line, bool* with_length);
