// MD5 (RFC 1321), computed by libcrypto. Incremental and one-shot forms.
#pragma once
#include <cstddef>
#include <cstdint>
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/md5.h>

constexpr size_t kMd5Size = 16;

class Md5 {
 public:
  Md5();
  void Update(const void* data, size_t length);
  void Final(uint8_t digest[kMd5Size]);

 private:
  MD5_CTX ctx_;
};

void Md5Digest(const void* data, size_t length, uint8_t digest[kMd5Size]);
