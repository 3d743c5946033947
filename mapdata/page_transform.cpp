/*
 * Reads the page size from a plain SQLite header and applies the page transform to runs of whole
 * pages. EncipherPages builds one job per page head and hands them all to EncipherMany together;
 * DecipherPages deciphers the heads one after another. TransformFile opens a file in place and
 * reads its header, deciphering it first for a store, to get the page size. It then rewrites the
 * file in chunks of whole pages and syncs it at the end.
 */
#include "mapdata/page_transform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

uint32_t StorePageSize(const uint8_t* header) {
  // The 16 compared bytes include the NUL that follows the magic text.
  if (memcmp(header, "SQLite format 3", 16) != 0) return 0;
  // The size is big-endian, so bytes 0x10 0x00 give 4096; a stored 1 stands for 65536, and a value
  // such as 3000 fails the power-of-two test.
  uint32_t size = uint32_t(header[16]) << 8 | header[17];
  if (size == 1) size = 65536;
  if (size < 512 || size > 65536 || (size & (size - 1)) != 0) return 0;
  return size;
}

void PageTransform::EncipherPages(uint8_t* pages, size_t bytes, uint32_t page_size) const {
  const size_t head = HeadLength(page_size);
  std::vector<CipherJob> jobs;
  // One extra slot covers a cut last page.
  jobs.reserve(bytes / page_size + 1);
  for (size_t page = 0; page < bytes; page += page_size)
    jobs.push_back({&cipher_, pages + page, std::min(head, bytes - page)});
  EncipherMany(jobs.data(), jobs.size());
}

void PageTransform::DecipherPages(uint8_t* pages, size_t bytes, uint32_t page_size) const {
  const size_t head = HeadLength(page_size);
  for (size_t page = 0; page < bytes; page += page_size) Decipher(pages + page, std::min(head, bytes - page));
}

namespace {

// Pages read, transformed and written at once by the store builder: enough
// for the lanes to stay full and for few system calls, small beside memory.
constexpr size_t kTransformChunkBytes = size_t(1) << 20;

bool Fail(std::string* error, const std::string& path, const char* what) {
  *error = path + ": " + what;
  if (errno) *error += std::string(" (") + strerror(errno) + ")";
  return false;
}

bool TransformFile(const std::string& path, const PageTransform& transform, bool encipher,
                   std::string* error) {
  // errno is cleared so that Fail appends a system error only when a call here set one.
  errno = 0;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(error, path, "cannot open");
  struct stat st;
  uint8_t head[kTransformedPageBytes];
  // Only the first 100 bytes are needed for the magic text and page size; the buffer is larger.
  bool ok = fstat(fd, &st) == 0 && pread(fd, head, kStoreHeaderBytes, 0) == ssize_t(kStoreHeaderBytes);
  if (!ok) {
    close(fd);
    return Fail(error, path, "cannot read the database header");
  }
  // A store's header is enciphered while a plain database's is not; the stream cipher lets the
  // first 100 bytes be deciphered alone.
  if (!encipher) transform.Decipher(head, kStoreHeaderBytes);
  uint32_t page_size = StorePageSize(head);
  if (page_size == 0) {
    close(fd);
    // The open, stat and read all succeeded, so no system error belongs in this message.
    errno = 0;
    return Fail(error, path, encipher ? "not an SQLite database" : "not a tile store of this key");
  }
  // Whole chunks of pages (a multiple of the page size), so every chunk
  // starts at a page start; page 1's header is read again with the rest.
  const size_t chunk = std::max<size_t>(kTransformChunkBytes / page_size, 1) * page_size;
  std::vector<uint8_t> buffer(chunk);
  for (off_t at = 0; at < st.st_size; at += off_t(chunk)) {
    // The last chunk is only what remains of the file, and it may end inside a page.
    size_t length = size_t(std::min<off_t>(off_t(chunk), st.st_size - at));
    if (pread(fd, buffer.data(), length, at) != ssize_t(length)) {
      close(fd);
      return Fail(error, path, "read failed");
    }
    encipher ? transform.EncipherPages(buffer.data(), length, page_size)
             : transform.DecipherPages(buffer.data(), length, page_size);
    if (pwrite(fd, buffer.data(), length, at) != ssize_t(length)) {
      close(fd);
      return Fail(error, path, "write failed");
    }
  }
  ok = fsync(fd) == 0;
  close(fd);
  // This yields true after a successful sync; otherwise Fail sets the error and yields false.
  return ok || Fail(error, path, "fsync failed");
}

}  // namespace

bool EncipherStoreFile(const std::string& path, const PageTransform& transform, std::string* error) {
  return TransformFile(path, transform, true, error);
}

bool DecipherStoreFile(const std::string& path, const PageTransform& transform, std::string* error) {
  return TransformFile(path, transform, false, error);
}
