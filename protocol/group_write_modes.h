// The write modes of a group write (command 335, and 403 for shared
// groups), carried in the request's nParam. Each mode does what the one
// before it does and more; values above kGroupWriteRefreshFolder act as it.
#pragma once

constexpr int kGroupWriteAsSent = 0;         // attributes and list as sent (or a move)
constexpr int kGroupWriteRecount = 1;        // also recycles dropped objects and recounts
constexpr int kGroupWriteMerge = 2;          // merges into the stored list, then as 1
constexpr int kGroupWriteRefreshGroup = 3;   // 2 keeping the group row's parent and checksum
constexpr int kGroupWriteRefreshFolder = 4;  // 3 with parent and checksum from the folder object
