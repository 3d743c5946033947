// The program upgrade from the console: pieces of the new program are
// appended to a working file next to the executable (157); the install
// (159) checks the whole file's digest, unpacks it (gzip, or plain as it
// is) and has the host put it in place and relaunch.
//
// Failures reach only the run log; the console notices the missing answer.
// A program installed by the package manager is not replaced this way, nor
// the program of a cluster node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "foundation/file_util.h"
#include "foundation/run_log.h"
#include "net/packet_header.h"
#include "protocol/command_codes.h"
#include "protocol/command_table.h"
#include "session/server_control.h"
#include "session/session_handler.h"

namespace {

constexpr const char* kWorkingName = "/KMapService.exe.upgrade.tmp";
constexpr const char* kUnpackedName = "/KMapService.exe.upgrade";
constexpr size_t kUploadHeaderSize = 16;
constexpr int64_t kMinProgramBytes = 10240;
// No real program comes near this; it keeps an upload from filling the disk.
constexpr int64_t kMaxUploadBytes = int64_t(1) << 30;
constexpr int kUnpackBlock = 1024;
constexpr const char* kPackageName = "kmapservice";
// The upload cap counts compressed bytes; a small gzip file can unpack to
// a thousand times its size. The program with its debug information is
// some 31 MiB: eight times that leaves room to grow while an unpack never
// takes more than a quarter of the upload cap in disk or time.
constexpr int64_t kMaxUnpackedBytes = int64_t(256) << 20;

// The file's length and MD5 digest, read in blocks; false when it cannot be read.
bool DigestFile(const std::string& path, int64_t* length, uint8_t digest[kMd5Size]) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  Md5 md5;
  uint8_t block[65536];
  ssize_t n;
  *length = 0;
  while ((n = read(fd, block, sizeof block)) > 0) {
    md5.Update(block, size_t(n));
    *length += n;
  }
  close(fd);
  md5.Final(digest);
  return n == 0;
}

// gzip's reader passes a file that is not compressed through unchanged.
// False past kMaxUnpackedBytes: the caller removes what was written.
bool Unpack(const std::string& from, const std::string& to) {
  gzFile in = gzopen(from.c_str(), "rb");
  if (!in) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    gzclose(in);
    return false;
  }
  uint8_t block[kUnpackBlock];
  int n;
  bool ok = true;
  int64_t total = 0;
  while (ok && (n = gzread(in, block, sizeof block)) > 0) {
    total += n;
    ok = total <= kMaxUnpackedBytes && WriteAll(out, block, size_t(n));
  }
  if (n < 0) ok = false;
  gzclose(in);
  if (close(out) != 0) ok = false;
  return ok;
}

// The package whose file list names the running program, or empty. A
// program the package manager installed is the package's: replaced behind
// its back it would be overwritten, or fail its checks, at the next package
// upgrade. KMAP_DPKG_INFO_DIR stands in for dpkg's database in tests.
std::string OwningPackage() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  const std::string program(exe, size_t(n));
  const char* info = getenv("KMAP_DPKG_INFO_DIR");
  std::ifstream list(std::string(info && info[0] ? info : "/var/lib/dpkg/info") + "/" + kPackageName +
                     ".list");
  for (std::string line; std::getline(list, line);)
    if (line == program) return kPackageName;
  return {};
}

// True, with the run-log line that says what to do instead, when the
// program belongs to a package; nothing is written then.
bool RefusedUnderPackage(SessionEffects& effects) {
  const std::string package = OwningPackage();
  if (package.empty()) return false;
  effects.Log("Upgrading service fail, the program belongs to the package %s: upgrade the package instead",
              package.c_str());
  return true;
}

// True, with the run-log line, on a cluster node: the nodes must not run
// different programs behind one front, so the operator upgrades them one by
// one, each drained from the load balancer first.
bool RefusedInCluster(SessionServices& services, SessionEffects& effects) {
  if (!services.InCluster()) return false;
  effects.Log(
      "Upgrading service fail, this node is part of a cluster: upgrade the nodes one by one, each "
      "drained from the load balancer");
  return true;
}

}  // namespace

// 157: {int32 bytes already held, 12 bytes not used, the piece} (at least 16
// bytes, checked by the table).
int HandleUploadProgram(const SessionRequest& request, SessionServices& services, SessionEffects& effects) {
  ServerControl* control = services.control();
  if (!control) return 0;
  if (RefusedInCluster(services, effects) || RefusedUnderPackage(effects)) return 0;
  const std::string path = control->ProgramDirectory() + kWorkingName;
  int32_t held;
  std::memcpy(&held, request.body, sizeof held);
  const size_t piece = size_t(request.length) - kUploadHeaderSize;
  // The first piece starts a fresh file; later ones must find it.
  int fd = held == 0 ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                     : open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    effects.Log("Upgrading service fail, can't write data to [%s]", path.c_str());
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size != held || int64_t(held) + int64_t(piece) > kMaxUploadBytes) {
    close(fd);
    effects.Log("Upgrading service fail, [%s] is inavlid", path.c_str());
    unlink(path.c_str());
    return 0;
  }
  bool ok = lseek(fd, 0, SEEK_END) == held && WriteAll(fd, request.body + kUploadHeaderSize, piece);
  if (close(fd) != 0 || !ok) {
    effects.Log("Upgrading service fail, can't write data to [%s]", path.c_str());
    return 0;
  }
  effects.Reply(ReplyCode(CMD_ADMIN_UPLOAD_PROGRAM), kFlagEnciphered, int32_t(held + int64_t(piece)));
  return 0;
}

// 159: nParam is the version; the body's first 4 bytes are the first 4
// bytes of the working file's MD5 digest, little-endian.
int HandleInstallProgram(const SessionRequest& request, SessionServices& services, SessionEffects& effects) {
  ServerControl* control = services.control();
  if (!control) return 0;
  if (RefusedInCluster(services, effects) || RefusedUnderPackage(effects)) return 0;
  const std::string dir = control->ProgramDirectory();
  const std::string working = dir + kWorkingName, unpacked = dir + kUnpackedName;
  uint8_t expected[4] = {};
  std::memcpy(expected, request.body, std::min<size_t>(sizeof expected, size_t(request.length)));
  int64_t length = 0;
  uint8_t digest[kMd5Size] = {};
  if (!DigestFile(working, &length, digest) || length < kMinProgramBytes ||
      std::memcmp(digest, expected, sizeof expected) != 0) {
    effects.Log("Upgrading service fail, [%s] is inavlid", working.c_str());
    return 0;
  }
  if (!Unpack(working, unpacked)) {
    unlink(working.c_str());
    unlink(unpacked.c_str());
    effects.Log("Upgrading service fail, [%s] is inavlid", working.c_str());
    return 0;
  }
  // Nothing is swapped unless the unpacked file is a program for this
  // machine; a refusal leaves the running program as it is.
  std::string error;
  if (!control->ReplaceProgram(unpacked, &error)) {
    unlink(working.c_str());
    unlink(unpacked.c_str());
    effects.Log("%s", error.c_str());
    return 0;
  }
  effects.Log("Upgrading service OK, version=%d", request.param);
  unlink(working.c_str());
  effects.Reply(ReplyCode(CMD_ADMIN_INSTALL_PROGRAM), kFlagEnciphered, 0);
  effects.relaunch = true;
  return 0;
}
