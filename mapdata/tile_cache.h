// TileCache: a bounded cache of plain tiles, keyed by internal map number
// and tile id, so that popular tiles skip SQLite and the page transform.
//
// The bound counts the tile bytes plus a fixed overhead per entry. The cache
// is split into shards, each with its own lock and its own least-recently-
// used order, so readers on many cores rarely meet on one lock; each shard
// holds at most its share of the bound, and a tile larger than a share is not
// kept. Only tiles with data are kept: an absent tile is cheap to find out
// again and may appear when the operator replaces a store.
//
// The map number is part of the key beside the id because ids above zoom 24
// do not carry it. The owner empties the cache whenever what the stores
// answer may have changed (map table rebuilt, map-data service restarted).
//
// Thread rule: every member is safe to call from any thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "mapdata/tile_data.h"

class TileCache {
 public:
  static constexpr int kDefaultShards = 16;
  // Bookkeeping per entry (list node, hash node, shared block header),
  // counted against the bound with the tile bytes.
  static constexpr size_t kEntryOverhead = 128;

  // `shards` > 1 spreads the lock; one shard gives an exact LRU order.
  explicit TileCache(size_t capacity_bytes = 0, int shards = kDefaultShards);
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;

  // Sets the bound in bytes (0 keeps nothing) and evicts down to it.
  void SetCapacity(size_t bytes);
  size_t capacity() const { return capacity_.load(); }

  // The cached tile, or an empty one when it is not held.
  TileData Find(int32_t internal_map, int64_t tile_id);
  // Keeps `tile` (empty tiles are ignored), evicting the shard's least
  // recently used entries to make room.
  void Insert(int32_t internal_map, int64_t tile_id, const TileData& tile);
  // Insert for a tile read from a store while generation() was
  // `read_in`: not kept when the cache has been emptied since, so a tile
  // read just before a Clear cannot outlive it.
  void Insert(int32_t internal_map, int64_t tile_id, const TileData& tile, uint64_t read_in);
  // Empties the cache and starts a new generation.
  void Clear();
  // Changes with every Clear; readers that keep stores open reopen them
  // when it changed since their last read.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Held bytes (with the per-entry overhead) and entries, summed over shards.
  size_t bytes() const;
  size_t count() const;
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    int32_t map;
    int64_t id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    TileData tile;
  };
  struct Shard {
    mutable std::mutex lock;
    std::list<Entry> order;  // most recently used first
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index;
    size_t bytes = 0;
  };

  Shard& ShardOf(const Key& key) { return shards_[KeyHash{}(key) % size_t(shard_count_)]; }
  size_t ShardCapacity() const { return capacity_.load() / size_t(shard_count_); }
  static size_t Cost(const TileData& tile) { return size_t(tile.length()) + kEntryOverhead; }
  // Shard lock held: drops least recently used entries until `limit` holds.
  static void EvictTo(Shard& shard, size_t limit);
  // Both Inserts; `read_in` null keeps the tile whatever the generation.
  void Keep(int32_t internal_map, int64_t tile_id, const TileData& tile, const uint64_t* read_in);
  std::span<Shard> Shards() const { return {shards_.get(), size_t(shard_count_)}; }

  int shard_count_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<size_t> capacity_{0};
  std::atomic<uint64_t> hits_{0}, misses_{0};
  std::atomic<uint64_t> generation_{0};
};
