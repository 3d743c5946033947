// KmClient: a blocking protocol client for one connection.
//
// Connect reads the key challenge and derives the packet key; requests go
// out enciphered (and compressed from 100 body bytes on when asked), replies
// are reassembled from parts, deciphered, verified and decompressed. Every
// wait has a timeout. One object per thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/packet_reader.h"
#include "crypto/idea_cipher.h"
#include "net/key_challenge.h"
#include "net/packet_header.h"

class KmClient {
 public:
  enum class Status { kOk, kTimeout, kClosed, kInvalid, kError };

  KmClient() = default;
  ~KmClient();
  KmClient(const KmClient&) = delete;
  KmClient& operator=(const KmClient&) = delete;

  // Connects and, unless `read_challenge` is false, reads command 10 and
  // takes its key. False on failure (see LastStatus).
  bool Connect(const std::string& host, uint16_t port, int timeout_ms = 5000, bool read_challenge = true);
  // Connects from this local IPv4 address (for example 127.0.0.2, to come
  // from a loopback address other than 127.0.0.1); empty for any.
  void SetSourceAddress(const std::string& address) { source_ = address; }
  void Close();
  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  const tagKeyChallenge& Challenge() const { return challenge_; }
  const uint8_t* Key() const { return key_; }
  const PacketCipher& Cipher() const { return cipher_; }

  // A request as it goes on the wire: contiguous, or with `part_mode` set in
  // the header (use ToParted for the body).
  std::vector<uint8_t> Encode(uint16_t cmd, int32_t param, const void* body, size_t length,
                              uint8_t flags = kFlagEnciphered, uint8_t part_mode = 0) const;
  // Rewrites an encoded packet whose header has a part mode into parted wire
  // form: the body cut into parts of `part_sizes` (the last size repeats).
  static std::vector<uint8_t> ToParted(const std::vector<uint8_t>& packet,
                                       const std::vector<size_t>& part_sizes);

  bool Send(uint16_t cmd, int32_t param, const void* body = nullptr, size_t length = 0,
            uint8_t flags = kFlagEnciphered);
  bool SendRaw(const void* data, size_t length);

  // The next reply, or nullopt on timeout, close or an invalid packet.
  std::optional<ClientPacket> Receive(int timeout_ms = 5000);
  // The next reply as it came (PacketReader::NextUnchecked): not deciphered,
  // not verified. Mixing it with Receive is fine: each takes whole packets.
  std::optional<ClientPacket> ReceiveUnchecked(int timeout_ms = 5000);
  // Waits for the next reply with command `cmd`, skipping others.
  std::optional<ClientPacket> ReceiveCmd(uint16_t cmd, int timeout_ms = 5000);
  // True when the server closes the connection within the timeout (pending
  // replies are read and dropped).
  bool WaitClosed(int timeout_ms = 5000);
  Status LastStatus() const { return status_; }

 private:
  // Reads what the socket has, waiting up to `timeout_ms`. False on
  // timeout, close or error (status set).
  bool ReadSome(int timeout_ms);
  std::optional<ClientPacket> ReceiveNext(int timeout_ms, bool checked);

  int fd_ = -1;
  std::string source_;
  tagKeyChallenge challenge_{};
  uint8_t key_[kIdeaKeySize] = {};
  PacketCipher cipher_;
  PacketReader reader_;
  Status status_ = Status::kOk;
};
