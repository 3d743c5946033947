// Writes seeds for the page transform fuzzer into the directory given as the
// only argument: small stores of 1024- and 4096-byte pages (one tile spills
// into overflow pages) as they lie on disk and as plain databases, and a
// page head.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "mapdata/page_transform.h"
#include "mapdata/tile_naming.h"
#include "mapdata/tile_store_writer.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The one leading byte is the fuzzer's case selector, reduced there with % 3: 0 for a store as on
// disk, 1 for a plain database, 2 for a page buffer.
bool Write(const std::string& path, uint8_t selector, const std::vector<char>& bytes) {
  return fuzz_seeds::WriteSeed(path, {selector}, bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> folder_argument = fuzz_seeds::FolderArgument(argc, argv);
  if (!folder_argument) return 2;
  const std::string out = *folder_argument;
  char work[] = "/tmp/kmap-store-seeds-XXXXXX";
  if (!mkdtemp(work)) return 1;
  const TileStoreKey key = MakeTileStoreKey(kDefaultTileStoreKey);
  int status = 0;
  // The same three tiles are written for each page size, at coordinates the fuzzer's kTiles also
  // reads; its (0,0,0) and (200,100,8) are not stored, so those lookups find nothing.
  for (uint32_t page_size : {1024u, 4096u}) {
    const std::string folder = std::string(work) + "/" + std::to_string(page_size);
    std::string error;
    TileStoreWriter writer(folder, 100, key, page_size);
    const std::vector<uint8_t> small(10, 0x5A), large(3000, 0xA5);
    if (!writer.Put(1, 1, 2, small.data(), small.size(), 1700000000, &error) ||
        !writer.Put(2, 3, 2, large.data(), large.size(), 1700000000, &error) ||
        !writer.Put(5, 9, 4, nullptr, 0, 1700000000, &error) || !writer.Finish(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // Tiles of map 0 up to zoom 8 share one store file, so all three tiles written above are in
    // this one file.
    const std::string store = TileStorePath(folder, 0, 0, 0, 0);
    const std::vector<char> enciphered = ReadAll(store);
    const std::string name = out + "/store-" + std::to_string(page_size);
    // The order is needed: the enciphered file and its first 1024 bytes are taken before
    // DecipherStoreFile rewrites the store in place, and the plain seed is read only afterwards.
    // The && chain stops at the first failure.
    bool ok = Write(name + "-enciphered", 0, enciphered) &&
              Write(name + "-page", 2, std::vector<char>(enciphered.begin(), enciphered.begin() + 1024)) &&
              DecipherStoreFile(store, PageTransform(key), &error) &&
              Write(name + "-plain", 1, ReadAll(store));
    // A failure for one page size only sets the exit status; the other page size is still tried.
    if (!ok) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
      status = 1;
    }
    // rmdir removes only empty folders, so the store goes first, then its folder, then the
    // page-size folder, and the work folder last.
    std::remove(store.c_str());
    rmdir(store.substr(0, store.rfind('/')).c_str());
    rmdir(folder.c_str());
  }
  rmdir(work);
  return status;
}
