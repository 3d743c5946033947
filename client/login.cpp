/*
 * Builds the client's request bodies: the login record with its MD5 proof, the tile and elevation
 * tile requests (handed to the protocol builders), and the map source list as raw int32 values.
 * Each function returns a byte vector for the caller to frame and send.
 */
#include "client/login.h"

#include <algorithm>
#include <cstring>

#include "config/settings_codec.h"
#include "crypto/md5.h"
#include "protocol/tile_records.h"

std::vector<uint8_t> MakeLoginBody(const LoginRequest& r, const uint8_t key[kIdeaKeySize]) {
  // The body is laid out at 80 bytes or more so every fixed write below fits, and is cut to
  // body_size at the end. For example, body_size 72 drops the user id at offset 72, and 172 leaves
  // zeros after it.
  std::vector<uint8_t> body(std::max<size_t>(r.body_size, 80), 0);
  std::memcpy(&body[0], &r.machine_code, 8);
  std::memcpy(&body[8], &r.desc1, 2);
  std::memcpy(&body[10], &r.desc2, 2);
  std::memcpy(&body[12], &r.pc_flag, 4);
  std::memcpy(&body[24], r.name.data(), std::min<size_t>(r.name.size(), 31));
  // The proof is MD5 over the name, then the password or its digest, then the session key. It
  // fills bytes 56 to 71.
  std::string digest = r.prove_digest ? DigestPassword(r.password) : r.password;
  Md5 md5;
  md5.Update(r.name.data(), r.name.size());
  md5.Update(digest.data(), digest.size());
  md5.Update(key, kIdeaKeySize);
  md5.Final(&body[56]);
  std::memcpy(&body[72], &r.user_id, 8);
  body.resize(r.body_size);
  return body;
}

std::vector<uint8_t> MakeTileRequest(int32_t x, int32_t y, int32_t z, int32_t map_number) {
  std::vector<uint8_t> echo;
  for (uint8_t i = 16; i < kTileRequest711Size; ++i) echo.push_back(i);  // echoed back by the server
  return MakeTileRequest711(x, y, z, map_number, echo);
}

std::vector<uint8_t> MakeElevationTileRequest(uint16_t x, uint16_t y, int32_t z, int32_t selector) {
  return MakeTileRequest281(x, y, z, selector);
}

std::vector<uint8_t> MakeMapSourceRequest(const std::vector<int32_t>& map_numbers) {
  std::vector<uint8_t> body(map_numbers.size() * 4);
  if (!body.empty()) std::memcpy(body.data(), map_numbers.data(), body.size());
  return body;
}
