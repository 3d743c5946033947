// Writes benchmark tiles as a Z/X/Y.png folder that both `KMapService tiles
// import` and a static web server can use, and the list of them.
//
// Each tile looks like a PNG (signature, IHDR of a 256 x 256 RGB image, one
// IDAT chunk, IEND, with correct CRCs) whose image data are random bytes, so
// that it does not compress, like real map images. Sizes are uniform in
// [--min, --max] bytes. The tiles form a square of zoom --zoom from column
// --x0, row --y0; the default square crosses store block borders both ways.
//
// usage: kmap_tile_gen DIR LIST [--count N] [--zoom Z] [--x0 X] [--y0 Y]
//                      [--min BYTES] [--max BYTES] [--seed S]
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  std::string dir, list;
  long count = 10000;
  int zoom = 16;
  long x0 = 33000, y0 = 21950;
  long min_bytes = 8 * 1024, max_bytes = 30 * 1024;
  unsigned seed = 1;
};

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// Appends one chunk: length, type, data, CRC of type and data.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const uint8_t* data, size_t length) {
  PutU32(out, uint32_t(length));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + length);
  PutU32(out, uint32_t(crc32(0, out.data() + start, uInt(4 + length))));
}

// A PNG-looking file of exactly `size` bytes (57 bytes of structure around
// the random image data).
std::vector<uint8_t> MakeTile(size_t size, std::mt19937& rng) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static const uint8_t kHeader[13] = {0, 0, 1, 0, 0, 0, 1, 0, 8, 2, 0, 0, 0};  // 256 x 256, 8-bit RGB
  constexpr size_t kStructure = 8 + (12 + 13) + 12 + 12;
  std::vector<uint8_t> data(size - kStructure);
  for (size_t i = 0; i + 4 <= data.size(); i += 4) {
    uint32_t r = rng();
    std::memcpy(&data[i], &r, 4);
  }
  std::vector<uint8_t> out(kSignature, kSignature + 8);
  out.reserve(size);
  PutChunk(out, "IHDR", kHeader, sizeof kHeader);
  PutChunk(out, "IDAT", data.data(), data.size());
  PutChunk(out, "IEND", nullptr, 0);
  return out;
}

bool Parse(int argc, char** argv, Options* o) {
  if (argc < 3) return false;
  o->dir = argv[1];
  o->list = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    long v = atol(argv[i + 1]);
    if (key == "--count")
      o->count = v;
    else if (key == "--zoom")
      o->zoom = int(v);
    else if (key == "--x0")
      o->x0 = v;
    else if (key == "--y0")
      o->y0 = v;
    else if (key == "--min")
      o->min_bytes = v;
    else if (key == "--max")
      o->max_bytes = v;
    else if (key == "--seed")
      o->seed = unsigned(v);
    else
      return false;
  }
  return o->count > 0 && o->min_bytes >= 64 && o->max_bytes >= o->min_bytes;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    fprintf(
        stderr,
        "usage: kmap_tile_gen DIR LIST [--count N] [--zoom Z] [--x0 X] [--y0 Y] [--min BYTES] [--max BYTES] "
        "[--seed S]\n");
    return 2;
  }
  long side = 1;
  while (side * side < o.count) ++side;
  std::mt19937 rng(o.seed);
  std::uniform_int_distribution<long> size(o.min_bytes, o.max_bytes);
  FILE* list = fopen(o.list.c_str(), "w");
  if (!list) {
    perror(o.list.c_str());
    return 1;
  }
  long written = 0, total = 0;
  for (long i = 0; i < side && written < o.count; ++i) {
    fs::path column = fs::path(o.dir) / std::to_string(o.zoom) / std::to_string(o.x0 + i);
    fs::create_directories(column);
    for (long j = 0; j < side && written < o.count; ++j, ++written) {
      std::vector<uint8_t> tile = MakeTile(size_t(size(rng)), rng);
      fs::path file = column / (std::to_string(o.y0 + j) + ".png");
      FILE* f = fopen(file.c_str(), "wb");
      if (!f || fwrite(tile.data(), 1, tile.size(), f) != tile.size() || fclose(f) != 0) {
        perror(file.c_str());
        return 1;
      }
      fprintf(list, "%d %ld %ld %zu\n", o.zoom, o.x0 + i, o.y0 + j, tile.size());
      total += long(tile.size());
    }
  }
  fclose(list);
  printf("tiles=%ld mean_bytes=%.0f dir=%s\n", written, double(total) / double(written), o.dir.c_str());
  return 0;
}
