// Enciphering several buffers at once in SIMD lanes.
//
// The packet cipher's encipherment is serial within a buffer (every block's
// keystream is the encryption of the previous ciphertext block), so a single
// reply cannot use more than one lane; independent replies can. Each lane
// carries one buffer with its own key; a lane whose buffer ends takes the
// next waiting one, and a buffer left alone is finished by the scalar code,
// which is then faster (cipher_stream.h runs the lanes).
//
// The bytes are exactly those of PacketCipher::Encipher on each buffer, on
// every instruction set (lane_set.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "crypto/idea_cipher.h"
#include "crypto/lane_set.h"

struct CipherJob {
  const PacketCipher* cipher;
  uint8_t* data;  // enciphered in place
  size_t length;
};

// Enciphers every job as job.cipher->Encipher(data, length) would. The
// buffers must not overlap. Safe to call from any thread.
void EncipherMany(const CipherJob* jobs, size_t count, LaneSet set = BestLaneSet());

// Deciphers one buffer as cipher.Decipher(data, length) would, its blocks
// side by side in the lanes: in deciphering, every block's keystream is the
// encryption of the ciphertext block before it, all known in advance. Worth
// it from a few hundred bytes on (the tile stores' 1 KB page heads).
void DecipherWide(const PacketCipher& cipher, uint8_t* data, size_t length, LaneSet set = BestLaneSet());
