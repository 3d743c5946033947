// The table of the commands the session answers itself, and the recording
// side of SessionEffects.
#include <cstdarg>
#include <cstdio>

#include "protocol/command_codes.h"
#include "session/session_handler.h"

namespace {

// Pairs a command code with the function that answers it.
struct HandlerEntry {
  uint16_t code;
  SessionHandler handler;
};

// Built once, on the first call. Lookups scan the entries in order and the first match wins, so a
// repeated code would never reach its later entry. One handler may serve several codes, as both
// realtime data codes do.
const std::vector<HandlerEntry>& Handlers() {
  static const std::vector<HandlerEntry> handlers = {
      {CMD_CONNECTION_ACCEPTED, &HandleKeyChallenge},
      {CMD_CONNECTION_CLOSED, &HandleConnectionClosed},
      {CMD_GET_TIME, &HandleTime},
      {CMD_ADMIN_GET_SETTINGS, &HandleAdminSettings},
      {CMD_ADMIN_SET_MAP_SETTINGS, &HandleWriteMapSettings},
      {CMD_ADMIN_SET_DB_SETTINGS, &HandleWriteDbSettings},
      {CMD_ADMIN_SET_LOGIN_MAP, &HandleWriteLoginMap},
      {CMD_ADMIN_LIST_ADMINS, &HandleListAdmins},
      {CMD_ADMIN_LIST_USERS, &HandleListUsers},
      {CMD_ADMIN_ACT_AS_USER, &HandleActAsUser},
      {CMD_ADMIN_READ_RUN_LOG, &HandleReadRunLog},
      {CMD_ADMIN_REALTIME_CMD, &HandleRelayRealtimeCommand},
      {CMD_ADMIN_REALTIME_DATA, &HandleRelayRealtimeData},
      {CMD_ADMIN_REALTIME_DATA2, &HandleRelayRealtimeData},
      {CMD_ADMIN_UPLOAD_PROGRAM, &HandleUploadProgram},
      {CMD_ADMIN_INSTALL_PROGRAM, &HandleInstallProgram},
      {CMD_ADMIN_END_SESSION, &HandleEndSession},
      {CMD_ADMIN_NOTICE, &HandleRelayNotice},
      {CMD_CANCEL_REQ, &HandleCancel},
      {CMD_GET_ELEVATION_TILE, &HandleElevationTile},
      {CMD_LOGIN, &HandleLogin},
      {CMD_GET_TILE, &HandleTile},
      {CMD_GET_MAP_SOURCES, &HandleMapSources},
      {CMD_COMP_SEND_STA, &HandlePositionReport},
  };
  return handlers;
}

}  // namespace

// Null means no entry, and the dispatcher then treats the command as unsupported.
SessionHandler FindSessionHandler(uint16_t code) {
  for (const HandlerEntry& entry : Handlers())
    if (entry.code == code) return entry.handler;
  return nullptr;
}

// Codes come out in table order, one for each entry.
std::vector<uint16_t> SessionHandlerCodes() {
  std::vector<uint16_t> codes;
  for (const HandlerEntry& entry : Handlers()) codes.push_back(entry.code);
  return codes;
}

// The body is copied only when length is nonzero, so a null body with length 0 is fine.
void SessionEffects::Reply(uint16_t cmd, uint8_t flags, int32_t param, const void* body, size_t length) {
  ReplyPacket packet{cmd, flags, param, {}, 0};
  if (length)
    packet.body.assign(static_cast<const uint8_t*>(body), static_cast<const uint8_t*>(body) + length);
  replies.push_back(std::move(packet));
}

namespace {

// A first vsnprintf pass measures the text and a second pass writes it through a copy, because the
// first pass uses up args. For "id=%d" with 42, n is 5: the buffer is 6 bytes to hold the
// terminator and is then cut to 5. A negative n gives an empty string.
std::string FormatList(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  std::string text(n > 0 ? size_t(n) + 1 : 1, '\0');
  if (n > 0) vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

}  // namespace

// Returns the text alone, while Log appends it to log_lines.
std::string SessionEffects::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatList(format, args);
  va_end(args);
  return text;
}

void SessionEffects::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_lines.push_back(FormatList(format, args));
  va_end(args);
}
