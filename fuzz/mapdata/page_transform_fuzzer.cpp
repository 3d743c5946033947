// Tile stores from arbitrary files, read through the page-transform file
// layer as the map-data thread reads tiles, and the page transform itself
// on arbitrary page buffers. Byte 0 picks the case:
//  0: the rest is a store file as it lies on disk (enciphered);
//  1: the rest is a plain database, enciphered here first when it has a
//     database header, so that mutations reach the database structure
//     behind the transform;
//  2: the rest is a page buffer: the transform deciphers it as the scalar
//     cipher does, any cut of it as the same bytes from the page start, and
//     enciphering undoes deciphering.
// A store must open or fail, and every tile read give a tile of the length
// it reports, no tile or an error.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cipher_lanes.h"
#include "foundation/alloc.h"
#include "foundation/diag_log.h"
#include "mapdata/page_transform.h"
#include "mapdata/tile_naming.h"
#include "mapdata/tile_store_cache.h"

namespace {

// Tiles of internal map 0 up to zoom 8 share one store file.
constexpr int32_t kTiles[][3] = {{0, 0, 0}, {1, 1, 2}, {2, 3, 2}, {5, 9, 4}, {200, 100, 8}};

const std::string& MapFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/kmap-fuzz-stores-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    SetDiagLogPath("/dev/null");
    return std::string(name);
  }();
  return folder;
}

const PageTransform& Transform() {
  static const PageTransform transform(MakeTileStoreKey(kDefaultTileStoreKey));
  return transform;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void ReadStore(const uint8_t* data, size_t size, bool plain) {
  static TileStoreCache cache;
  static const std::string store = [] {
    cache.Init(MapFolder(), kDefaultTileStoreKey);
    const std::string path = TileStorePath(MapFolder(), 0, 0, 0, 0);
    const std::string folder = path.substr(0, path.rfind('/'));
    if (mkdir(folder.c_str(), 0700) != 0) std::abort();
    return path;
  }();
  if (!WriteFile(store, data, size)) std::abort();
  if (plain && size >= kStoreHeaderBytes && StorePageSize(data) != 0) {
    std::string error;
    EncipherStoreFile(store, Transform(), &error);  // a cut or odd file stays as it is
  }
  for (const auto& t : kTiles) {
    if (TileStorePath(MapFolder(), t[0], t[1], t[2], 0) != store) __builtin_trap();
    uint8_t* tile = nullptr;
    const int length = cache.GetMapFromDownload(t[0], t[1], t[2], 0, true, &tile);
    if (length < -2 || (length > 0) != (tile != nullptr)) __builtin_trap();
    if (length > 0) {
      // Touch every byte so that a short copy shows.
      volatile uint8_t sum = 0;
      for (int i = 0; i < length; ++i) sum = uint8_t(sum + tile[i]);
    }
    KmFree(tile);
    // Without data the answer is the stored datalen column, whatever it holds.
    (void)cache.GetMapFromDownload(t[0], t[1], t[2], 0, false, nullptr);
  }
  cache.CloseAll();
}

void TransformPage(const uint8_t* data, size_t size) {
  if (size >= kStoreHeaderBytes) {
    const uint32_t page_size = StorePageSize(data);
    if (page_size != 0 && (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0))
      __builtin_trap();
  }
  const size_t head = std::min(size, kTransformedPageBytes);
  std::vector<uint8_t> wide(data, data + head);
  Transform().Decipher(wide.data(), wide.size());
  std::vector<uint8_t> scalar(data, data + head);
  PacketCipher(MakeTileStoreKey(kDefaultTileStoreKey).bytes).Decipher(scalar.data(), scalar.size());
  if (wide != scalar) __builtin_trap();
  // A cut, as a short read or the header slice sees it.
  const size_t cut = head == 0 ? 0 : data[0] % (head + 1);
  std::vector<uint8_t> part(data, data + cut);
  Transform().Decipher(part.data(), part.size());
  if (!std::equal(part.begin(), part.end(), wide.begin())) __builtin_trap();
  Transform().Encipher(wide.data(), wide.size());
  if (!std::equal(wide.begin(), wide.end(), data)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)MapFolder();
  switch (data[0] % 3) {
    case 0:
      ReadStore(data + 1, size - 1, false);
      break;
    case 1:
      ReadStore(data + 1, size - 1, true);
      break;
    default:
      TransformPage(data + 1, size - 1);
      break;
  }
  return 0;
}
