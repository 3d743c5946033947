/*
 * Registers an SQLite VFS for each tile-store key that wraps the default VFS. Main database files
 * are opened read-only through it. Their page size is learned at open from the deciphered header,
 * and every read is deciphered page head by page head before SQLite sees it. Journals and other
 * files go straight to the root VFS untransformed, and writes or truncation of a main database are
 * refused. PageTransformVfsName names each VFS after the hex of its key and creates it on first
 * use under a mutex; the objects are never freed.
 */
#include "mapdata/page_transform_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mapdata/page_transform.h"

namespace {

struct TransformVfs {
  sqlite3_vfs base;  // first, so the sqlite3_vfs pointer is the object
  // The default VFS at creation time; every call not handled here is forwarded to it.
  sqlite3_vfs* root;
  PageTransform transform;
  // Owns the text that base.zName points to, so it must live as long as the registration.
  std::string name;
  TransformVfs(sqlite3_vfs* r, const TileStoreKey& key, std::string n)
      : base{}, root(r), transform(key), name(std::move(n)) {}
};

// The file object SQLite allocates for us: our part, then the root file.
struct TransformFile {
  sqlite3_file base;
  // Points just past this struct, into the root VFS's file object in the same allocation.
  sqlite3_file* real;
  // Points into the owning TransformVfs, which is never freed.
  const PageTransform* transform;
  uint32_t page_size;  // 0 only for an empty file
};

TransformVfs* Vfs(sqlite3_vfs* vfs) {
  return reinterpret_cast<TransformVfs*>(vfs);
}
TransformFile* File(sqlite3_file* file) {
  return reinterpret_cast<TransformFile*>(file);
}
sqlite3_file* Real(sqlite3_file* file) {
  return File(file)->real;
}

// ---- file methods of main database files ----

int Close(sqlite3_file* file) {
  return Real(file)->pMethods->xClose(Real(file));
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  TransformFile* f = File(file);
  sqlite3_file* real = f->real;
  int rc = real->pMethods->xRead(real, buffer, amount, offset);
  // Any error other than a short read is passed back without deciphering.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  // An empty file has no page size, so nothing is deciphered.
  if (f->page_size == 0) return rc;
  // The root layer zero-fills a short read; decipher only what the file held.
  sqlite3_int64 available = amount;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) size = 0;
    // For a 5000-byte file and a read of 4096 bytes at 4096, only 904 bytes are real and get
    // deciphered.
    available = std::clamp<sqlite3_int64>(size - offset, 0, amount);
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  const sqlite3_int64 page_size = f->page_size;
  const sqlite3_int64 head = sqlite3_int64(PageTransform::HeadLength(f->page_size));
  const sqlite3_int64 end = offset + available;
  // The loop starts at the page containing `offset`, so a read that begins mid-page is covered.
  for (sqlite3_int64 page = offset - offset % page_size; page < end; page += page_size) {
    sqlite3_int64 lo = std::max(page, offset);
    sqlite3_int64 hi = std::min(page + head, end);
    // Reading 100 bytes at 5200 with 4096-byte pages touches page 4096 only beyond its 1024-byte
    // head, so lo = 5200 is not below hi = 5120.
    if (lo >= hi) continue;  // this part of the read lies behind the page head
    if (page >= offset) {
      // The buffer holds the head from the page start: decipher in place.
      f->transform->Decipher(out + (page - offset), size_t(hi - page));
      continue;
    }
    // A slice that starts inside the head: the cipher must run from the page
    // start, so decipher the head's prefix aside and copy the slice out.
    uint8_t prefix[kTransformedPageBytes];
    // Reading 100 bytes at 4196 reads 200 bytes from 4096, deciphers them, and copies
    // prefix[100..200) to out[0..100).
    int n = int(hi - page);
    int rc2 = real->pMethods->xRead(real, prefix, n, page);
    // These bytes lie inside what the file holds, so a short read here is reported as a plain read
    // error.
    if (rc2 != SQLITE_OK) return rc2 == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_READ : rc2;
    f->transform->Decipher(prefix, size_t(n));
    memcpy(out + (lo - offset), prefix + (lo - page), size_t(hi - lo));
  }
  // rc is returned unchanged, so a short read stays a short read and SQLite keeps the zero fill.
  return rc;
}

int Write(sqlite3_file*, const void*, int, sqlite3_int64) {
  // Main databases are opened read-only, so any write is refused.
  return SQLITE_READONLY;
}
int Truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}
int Sync(sqlite3_file* file, int flags) {
  return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) {
  return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  // The shared-memory calls pass straight to the root file unchanged.
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
  Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}

// Version 2: no xFetch/xUnfetch, so SQLite never maps the file into memory
// and every page comes through Read.
const sqlite3_io_methods kMethods = {
    2,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    nullptr,
    nullptr,
};

// Reads and deciphers the header to learn the page size.
int LearnPageSize(TransformFile* f) {
  sqlite3_int64 size = 0;
  int rc = f->real->pMethods->xFileSize(f->real, &size);
  if (rc != SQLITE_OK) return rc;
  // page_size stays 0, and Read then passes bytes through untouched.
  if (size == 0) return SQLITE_OK;  // an empty database has no pages to transform
  uint8_t header[kStoreHeaderBytes];
  // A non-empty file shorter than the header cannot hold a database.
  if (size < sqlite3_int64(sizeof header)) return SQLITE_NOTADB;
  rc = f->real->pMethods->xRead(f->real, header, sizeof header, 0);
  if (rc != SQLITE_OK) return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_NOTADB : rc;
  f->transform->Decipher(header, sizeof header);
  f->page_size = StorePageSize(header);
  // A header that does not decipher to a valid SQLite header, for example under another key, is
  // reported as SQLITE_NOTADB.
  return f->page_size ? SQLITE_OK : SQLITE_NOTADB;
}

// ---- VFS methods ----

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* root = Vfs(vfs)->root;
  // Only the main database is transformed; journals and temporary files are opened plain through
  // the root.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return root->xOpen(root, name, file, flags, out_flags);
  TransformFile* f = File(file);
  // Under SQLite's rule that a failed xOpen with null pMethods gets no xClose, the real file is
  // closed here on failure instead.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->transform = &Vfs(vfs)->transform;
  f->page_size = 0;
  // READWRITE and CREATE are stripped, so the store is never created or written through this VFS.
  flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  int rc = root->xOpen(root, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  rc = LearnPageSize(f);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    return rc;
  }
  // The methods are installed only after the page size is known, so no read runs with an unchecked
  // header.
  f->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs* vfs, const char* name, int sync) {
  return Vfs(vfs)->root->xDelete(Vfs(vfs)->root, name, sync);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Vfs(vfs)->root->xAccess(Vfs(vfs)->root, name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return Vfs(vfs)->root->xFullPathname(Vfs(vfs)->root, name, size, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) {
  return Vfs(vfs)->root->xDlOpen(Vfs(vfs)->root, name);
}
void DlError(sqlite3_vfs* vfs, int size, char* out) {
  Vfs(vfs)->root->xDlError(Vfs(vfs)->root, size, out);
}
void (*DlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return Vfs(vfs)->root->xDlSym(Vfs(vfs)->root, handle, symbol);
}
void DlClose(sqlite3_vfs* vfs, void* handle) {
  Vfs(vfs)->root->xDlClose(Vfs(vfs)->root, handle);
}
int Randomness(sqlite3_vfs* vfs, int size, char* out) {
  return Vfs(vfs)->root->xRandomness(Vfs(vfs)->root, size, out);
}
int Sleep(sqlite3_vfs* vfs, int micros) {
  return Vfs(vfs)->root->xSleep(Vfs(vfs)->root, micros);
}
int CurrentTime(sqlite3_vfs* vfs, double* out) {
  return Vfs(vfs)->root->xCurrentTime(Vfs(vfs)->root, out);
}
int GetLastError(sqlite3_vfs* vfs, int size, char* out) {
  // The root may lack this optional method, and 0 is returned then.
  return Vfs(vfs)->root->xGetLastError ? Vfs(vfs)->root->xGetLastError(Vfs(vfs)->root, size, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return Vfs(vfs)->root->xCurrentTimeInt64(Vfs(vfs)->root, out);
}

TransformVfs* CreateVfs(const TileStoreKey& key, std::string name) {
  // A null name gives the current default VFS.
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (!root) return nullptr;
  auto* v = new TransformVfs(root, key, std::move(name));
  sqlite3_vfs& b = v->base;
  b.iVersion = 2;
  // SQLite allocates this many bytes per open file: the TransformFile followed by the root's own
  // file object.
  b.szOsFile = int(sizeof(TransformFile)) + root->szOsFile;
  b.mxPathname = root->mxPathname;
  b.zName = v->name.c_str();
  b.xOpen = Open;
  b.xDelete = Delete;
  b.xAccess = Access;
  b.xFullPathname = FullPathname;
  b.xDlOpen = DlOpen;
  b.xDlError = DlError;
  b.xDlSym = DlSym;
  b.xDlClose = DlClose;
  b.xRandomness = Randomness;
  b.xSleep = Sleep;
  b.xCurrentTime = CurrentTime;
  b.xGetLastError = GetLastError;
  b.xCurrentTimeInt64 = CurrentTimeInt64;
  // The second argument 0 registers the VFS without making it the default.
  if (sqlite3_vfs_register(&v->base, 0) != SQLITE_OK) {
    delete v;
    return nullptr;
  }
  return v;
}

}  // namespace

const char* PageTransformVfsName(const TileStoreKey& key) {
  static std::mutex mutex;
  static std::map<std::string, TransformVfs*>
      registered;  // never unregistered: connections may outlive callers
  std::string hex = "kmap-pages-";
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t b : key.bytes) {
    // Each key byte gives two lower-case hex digits, high nibble first, so 0x3A becomes "3a".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  std::lock_guard<std::mutex> lock(mutex);
  auto it = registered.find(hex);
  // The same key always returns the same VFS name.
  if (it != registered.end()) return it->second->name.c_str();
  TransformVfs* v = CreateVfs(key, hex);
  // A failure is not cached, so a later call tries to create the VFS again.
  if (!v) return nullptr;
  registered[hex] = v;
  return v->name.c_str();
}
