// The packet cipher: IDEA reduced to 4 rounds, in 64-bit cipher feedback
// with a zero register restarted for every buffer, and 0x8B whitening.
//
// Enciphering a buffer: XOR every byte with 0x8B, then CFB-64 encrypt in
// place. Deciphering: CFB-64 decrypt in place, then XOR with 0x8B. Both
// directions run the block function forwards, so only encryption subkeys
// exist. Used by the packets, the settings text codec, the remembered adapter
// record and the tile-store page transform.
//
// A cipher object is immutable after construction and safe to share between
// threads.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int kPacketCipherRounds = 4;
constexpr int kIdeaMaxRounds = 8;
constexpr size_t kIdeaKeySize = 16;

// IDEA subkeys for `rounds` rounds: 6 per round plus 4 for the output
// transformation (28 for 4 rounds, 52 for the full cipher). Multiplication
// subkeys are held as 1..65536 (0 standing for 65536).
struct IdeaSubkeys {
  int rounds = 0;
  uint32_t z[6 * kIdeaMaxRounds + 4] = {};
};

IdeaSubkeys IdeaExpandKey(const uint8_t key[kIdeaKeySize], int rounds);

// Encrypts one 8-byte block (four big-endian 16-bit words) in place.
void IdeaEncryptBlock(const IdeaSubkeys& subkeys, uint8_t block[8]);

class PacketCipher {
 public:
  explicit PacketCipher(const uint8_t key[kIdeaKeySize]);
  PacketCipher();  // all-zero key; replace before use

  void Encipher(uint8_t* data, size_t length) const;
  void Decipher(uint8_t* data, size_t length) const;

 private:
  IdeaSubkeys subkeys_;
};
