// CipherStream: enciphering buffers in SIMD lanes while further buffers
// join, as a server that builds replies one request at a time needs.
//
// EncipherMany takes a fixed batch; a stream takes buffers whenever they
// come and runs them a number of blocks at a time, so a buffer that joins
// fills a lane that another one has left instead of waiting for the whole
// batch. Each Run picks the kernel that holds the busy buffers (8, 16 or 32
// lanes as the CPU allows) and gives one busy buffer alone to the scalar
// code. The bytes are exactly those of PacketCipher::Encipher.
//
// Thread rule: one object per thread; the buffers and ciphers of added jobs
// must stay until the job is reported finished.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/cipher_lanes.h"
#include "crypto/lane_set.h"

class CipherStream {
 public:
  explicit CipherStream(LaneSet set = BestLaneSet()) : set_(set) {}

  // Queues a buffer; `tag` names it when it is finished.
  void Add(const CipherJob& job, uint64_t tag);
  // Enciphers up to `blocks` 8-byte blocks of every buffer in the lanes (a
  // buffer that ends within them is finished, its tail included) and
  // appends the tags of finished buffers to `finished`.
  void Run(int blocks, std::vector<uint64_t>* finished);
  // Buffers added and not yet finished.
  size_t busy() const { return jobs_.size(); }

 private:
  struct Job {
    CipherJob job;
    uint64_t tag;
    size_t block;   // next full block
    size_t blocks;  // full blocks of the buffer
    uint32_t reg[4];
    bool zero_key;
  };
  // The number of lanes of the kernel that takes `busy` buffers (0: scalar).
  int LanesFor(size_t busy) const;
  void RunScalar(Job& job, size_t blocks);
  template <int L>
  void RunLanes(size_t count, int blocks);

  LaneSet set_;
  std::vector<Job> jobs_;  // in order of arrival; the first ones are in the lanes
};
