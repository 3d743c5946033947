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

// CFB-64 encipherment (whitening first) that goes on from the feedback
// register `reg` (four 16-bit words, the last ciphertext block; all zero at
// the start of a buffer) and leaves it at the last full ciphertext block.
// PacketCipher::Encipher is this with a zero register; the lane code uses it
// to finish buffers that it began.
// The subkeys are those of the packet cipher (4 rounds).
void IdeaCfbEncipherFrom(const IdeaSubkeys& subkeys, uint32_t reg[4], uint8_t* data, size_t length);

class PacketCipher {
 public:
  explicit PacketCipher(const uint8_t key[kIdeaKeySize]);
  PacketCipher();  // all-zero key; replace before use

  void Encipher(uint8_t* data, size_t length) const;
  void Decipher(uint8_t* data, size_t length) const;
  const IdeaSubkeys& subkeys() const { return subkeys_; }

 private:
  IdeaSubkeys subkeys_;
};
