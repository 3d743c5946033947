// The low-level MD5_* calls are deprecated in OpenSSL 3 in favour of EVP, but
// EVP adds an allocation and a provider lookup per digest, and a digest runs
// on every packet; the low-level routines are still the same implementation.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/md5.h"

Md5::Md5() {
  MD5_Init(&ctx_);
}

void Md5::Update(const void* data, size_t length) {
  MD5_Update(&ctx_, data, length);
}

void Md5::Final(uint8_t digest[kMd5Size]) {
  MD5_Final(digest, &ctx_);
}

void Md5Digest(const void* data, size_t length, uint8_t digest[kMd5Size]) {
  MD5(static_cast<const unsigned char*>(data), length, digest);
}
