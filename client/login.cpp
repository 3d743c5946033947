#include "client/login.h"

#include <algorithm>
#include <cstring>

#include "crypto/md5.h"
#include "config/settings_codec.h"

std::vector<uint8_t> MakeLoginBody(const LoginRequest& r, const uint8_t key[kIdeaKeySize]) {
  std::vector<uint8_t> body(std::max<size_t>(r.body_size, 80), 0);
  std::memcpy(&body[0], &r.machine_code, 8);
  std::memcpy(&body[8], &r.desc1, 2);
  std::memcpy(&body[10], &r.desc2, 2);
  std::memcpy(&body[12], &r.pc_flag, 4);
  std::memcpy(&body[24], r.name.data(), std::min<size_t>(r.name.size(), 31));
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
  std::vector<uint8_t> body(36, 0);
  int32_t fields[4] = {x, y, z, map_number};
  std::memcpy(body.data(), fields, sizeof fields);
  for (size_t i = 16; i < 36; ++i) body[i] = uint8_t(i);  // echoed back by the server
  return body;
}

std::vector<uint8_t> MakeElevationTileRequest(uint16_t x, uint16_t y, int32_t z, int32_t selector) {
  std::vector<uint8_t> body(16, 0);
  std::memcpy(&body[0], &y, 2);
  std::memcpy(&body[2], &x, 2);
  std::memcpy(&body[4], &z, 4);
  std::memcpy(&body[8], &selector, 4);
  return body;
}

std::vector<uint8_t> MakeMapSourceRequest(const std::vector<int32_t>& map_numbers) {
  std::vector<uint8_t> body(map_numbers.size() * 4);
  if (!body.empty()) std::memcpy(body.data(), map_numbers.data(), body.size());
  return body;
}
