#include "mapdata/page_transform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

uint32_t StorePageSize(const uint8_t* header) {
  if (memcmp(header, "SQLite format 3", 16) != 0) return 0;
  uint32_t size = uint32_t(header[16]) << 8 | header[17];
  if (size == 1) size = 65536;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
  return size;
}

namespace {

bool Fail(std::string* error, const std::string& path, const char* what) {
  *error = path + ": " + what;
  if (errno) *error += std::string(" (") + strerror(errno) + ")";
  return false;
}

bool TransformFile(const std::string& path, const PageTransform& transform, bool encipher, std::string* error) {
  errno = 0;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(error, path, "cannot open");
  struct stat st;
  uint8_t head[kTransformedPageBytes];
  bool ok = fstat(fd, &st) == 0 && pread(fd, head, kStoreHeaderBytes, 0) == ssize_t(kStoreHeaderBytes);
  if (!ok) {
    close(fd);
    return Fail(error, path, "cannot read the database header");
  }
  if (!encipher) transform.Decipher(head, kStoreHeaderBytes);
  uint32_t page_size = StorePageSize(head);
  if (page_size == 0) {
    close(fd);
    errno = 0;
    return Fail(error, path, encipher ? "not an SQLite database" : "not a tile store of this key");
  }
  size_t head_length = PageTransform::HeadLength(page_size);
  for (off_t page = 0; page < st.st_size; page += page_size) {
    size_t length = size_t(std::min<off_t>(off_t(head_length), st.st_size - page));
    if (pread(fd, head, length, page) != ssize_t(length)) {
      close(fd);
      return Fail(error, path, "read failed");
    }
    encipher ? transform.Encipher(head, length) : transform.Decipher(head, length);
    if (pwrite(fd, head, length, page) != ssize_t(length)) {
      close(fd);
      return Fail(error, path, "write failed");
    }
  }
  ok = fsync(fd) == 0;
  close(fd);
  return ok || Fail(error, path, "fsync failed");
}

}  // namespace

bool EncipherStoreFile(const std::string& path, const PageTransform& transform, std::string* error) {
  return TransformFile(path, transform, true, error);
}

bool DecipherStoreFile(const std::string& path, const PageTransform& transform, std::string* error) {
  return TransformFile(path, transform, false, error);
}
