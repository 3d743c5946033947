/*
 * Implements a sharded LRU tile cache. A key hashes to one shard, whose list holds entries most
 * recent first and whose map points into that list for lookup. Find moves a hit to the front. Keep
 * evicts from the back until the new tile fits, then links it in. Clear bumps the generation
 * before emptying the shards, so inserts carrying an older generation are dropped.
 */
#include "mapdata/tile_cache.h"

size_t TileCache::KeyHash::operator()(const Key& k) const {
  // Tile ids differ mostly in their low bits (column and row); a multiply
  // spreads them over the shard and bucket choice.
  uint64_t h = (uint64_t(k.id) ^ (uint64_t(uint32_t(k.map)) << 32)) * 0x9E3779B97F4A7C15ull;
  // Folding the high bits down lets the shard modulo and the bucket choice, which use the low
  // bits, see the multiplied high bits.
  return size_t(h ^ (h >> 29));
}

TileCache::TileCache(size_t capacity_bytes, int shards)
    : shard_count_(shards > 0 ? shards : 1), shards_(new Shard[size_t(shard_count_)]) {
  SetCapacity(capacity_bytes);
}

void TileCache::SetCapacity(size_t bytes) {
  capacity_ = bytes;
  for (Shard& shard : Shards()) {
    std::lock_guard<std::mutex> guard(shard.lock);
    // Each shard is trimmed to the capacity divided by the shard count; with 1 MiB and 16 shards,
    // each holds at most 64 KiB.
    EvictTo(shard, ShardCapacity());
  }
}

void TileCache::EvictTo(Shard& shard, size_t limit) {
  while (shard.bytes > limit && !shard.order.empty()) {
    Entry& victim = shard.order.back();
    shard.bytes -= Cost(victim.tile);
    shard.index.erase(victim.key);
    shard.order.pop_back();
  }
}

TileData TileCache::Find(int32_t internal_map, int64_t tile_id) {
  Key key{internal_map, tile_id};
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> guard(shard.lock);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return TileData();
  }
  // splice relinks the node to the front without moving it, so the iterator stored in the map
  // stays valid.
  shard.order.splice(shard.order.begin(), shard.order, it->second);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return it->second->tile;
}

void TileCache::Insert(int32_t internal_map, int64_t tile_id, const TileData& tile) {
  Keep(internal_map, tile_id, tile, nullptr);
}

void TileCache::Insert(int32_t internal_map, int64_t tile_id, const TileData& tile, uint64_t read_in) {
  Keep(internal_map, tile_id, tile, &read_in);
}

void TileCache::Keep(int32_t internal_map, int64_t tile_id, const TileData& tile, const uint64_t* read_in) {
  if (tile.empty()) return;
  const size_t limit = ShardCapacity();
  // A tile costing more than one shard's share is never kept, which also keeps limit - Cost below
  // from underflowing.
  if (Cost(tile) > limit) return;
  Key key{internal_map, tile_id};
  Shard& shard = ShardOf(key);
  std::lock_guard<std::mutex> guard(shard.lock);
  // Clear moves to the next generation before it empties this shard under
  // the same lock, so a stale tile is either refused here or emptied there.
  if (read_in && *read_in != generation_.load(std::memory_order_acquire)) return;
  auto it = shard.index.find(key);
  if (it != shard.index.end()) {  // another reader was first
    shard.order.splice(shard.order.begin(), shard.order, it->second);
    return;
  }
  EvictTo(shard, limit - Cost(tile));
  shard.order.push_front(Entry{key, tile});
  shard.index.emplace(key, shard.order.begin());
  shard.bytes += Cost(tile);
}

void TileCache::Clear() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : Shards()) {
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.index.clear();
    shard.order.clear();
    shard.bytes = 0;
  }
}

size_t TileCache::bytes() const {
  size_t total = 0;
  for (const Shard& shard : Shards()) {
    std::lock_guard<std::mutex> guard(shard.lock);
    total += shard.bytes;
  }
  return total;
}

size_t TileCache::count() const {
  size_t total = 0;
  for (const Shard& shard : Shards()) {
    std::lock_guard<std::mutex> guard(shard.lock);
    total += shard.index.size();
  }
  return total;
}
