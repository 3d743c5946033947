#include "crypto/cipher_lanes.h"

#include <vector>

#include "crypto/cipher_stream.h"

void EncipherMany(const CipherJob* jobs, size_t count, LaneSet set) {
  if (count < 2 || set == LaneSet::kScalar || !LaneSetSupported(LaneSet::kAvx2)) {
    for (size_t i = 0; i < count; ++i) jobs[i].cipher->Encipher(jobs[i].data, jobs[i].length);
    return;
  }
  CipherStream stream(set);
  for (size_t i = 0; i < count; ++i) stream.Add(jobs[i], i);
  std::vector<uint64_t> finished;
  while (stream.busy() > 0) {
    stream.Run(1 << 30, &finished);
    finished.clear();
  }
}
