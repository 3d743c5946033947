// Building the requests of a session: the login record and the tile and map
// source requests, as a client program sends them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/idea_cipher.h"
#include "protocol/login_record.h"

struct LoginRequest {
  std::string name;      // empty: anonymous
  std::string password;  // plain, or already in digest form
  // Console and anonymous logins prove the password's digest form; a user
  // proves the password text exactly as the account stores it.
  bool prove_digest = true;
  uint64_t machine_code = 0;
  uint16_t desc1 = 0, desc2 = 0;
  int32_t pc_flag = 0;
  int64_t user_id = 0;
  size_t body_size = 80;  // 72 to 172 on the wire; other sizes test the server
};

// The 701 body: the record with the proof MD5(name, password digest, key).
std::vector<uint8_t> MakeLoginBody(const LoginRequest& request, const uint8_t key[kIdeaKeySize]);

// 711 (x, y, z, map number, 20 echoed bytes) and 281 (y, x, z, selector).
std::vector<uint8_t> MakeTileRequest(int32_t x, int32_t y, int32_t z, int32_t map_number);
std::vector<uint8_t> MakeElevationTileRequest(uint16_t x, uint16_t y, int32_t z, int32_t selector);
// 715: the map numbers asked for.
std::vector<uint8_t> MakeMapSourceRequest(const std::vector<int32_t>& map_numbers);
