// The list of benchmark tiles shared by the generator, the load generator
// and the limit measurement: one line "z x y bytes" per tile file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct BenchTile {
  int32_t z = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t bytes = 0;  // size of the tile file
};

inline std::vector<BenchTile> ReadTileList(const std::string& path) {
  std::vector<BenchTile> tiles;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return tiles;
  BenchTile t;
  while (fscanf(f, "%d %d %d %u", &t.z, &t.x, &t.y, &t.bytes) == 4) tiles.push_back(t);
  fclose(f);
  return tiles;
}

inline double MeanTileBytes(const std::vector<BenchTile>& tiles) {
  double total = 0;
  for (const BenchTile& t : tiles) total += t.bytes;
  return tiles.empty() ? 0 : total / double(tiles.size());
}
