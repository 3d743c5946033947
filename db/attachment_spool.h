// AttachmentSpool: the folder where attachment uploads wait for their last
// piece, one file per attachment named by its content id ("%lld"), and
// beside it the id of the user who started the upload ("%lld.owner"). The
// owner lives and goes with the pieces, so it survives a restart of the
// server as they do, and an upload whose pieces are lost has no owner.
//
// The folder is private to the service: Prepare creates it (and missing
// parents) with mode 0700, refuses one that is a symbolic link or belongs
// to another user, and takes away any access of others it finds. Files are
// created with mode 0600 and opened relative to the folder without
// following symbolic links.
//
// One spool serves both database threads. Its lock is held around a whole
// upload step (the row, the file and the cleanup change together), so two
// uploads of one file never interleave and the cleanup never deletes a file
// another thread is writing. The file operations themselves take no lock:
// callers hold it.
//
// Several processes may share the folder (the nodes of a cluster, so that
// an upload started on one node is finished on another after a reconnect):
// FolderLock, an flock on the folder itself, is held around each upload
// step as well, so steps of different processes never interleave either.
//
// A piece or owner record that cannot be written (a full disk, a folder
// that went away) refuses the upload; the operator is told once on standard
// error (the journal under systemd) when writes start failing and once when
// they work again, and the failures are counted for the metrics page.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/event_lock.h"
#include "foundation/failure_notice.h"

class AttachmentSpool {
 public:
  explicit AttachmentSpool(std::string folder = {}) : folder_(std::move(folder)) {}
  AttachmentSpool(const AttachmentSpool&) = delete;
  AttachmentSpool& operator=(const AttachmentSpool&) = delete;

  // Only while no database thread runs.
  void SetFolder(std::string folder) { folder_ = std::move(folder); }
  const std::string& folder() const { return folder_; }

  // Held by a database thread around each upload step.
  EventLock& lock() { return lock_; }

  // Creates or checks the folder (see above); false when it is unusable.
  bool Prepare();

  // Writes a piece at `offset`. `fresh` starts the file anew (the first
  // piece); otherwise the file must exist already.
  bool WritePiece(int64_t oid, uint32_t offset, const uint8_t* data, size_t length, bool fresh);
  // The whole file when it holds exactly `size` bytes.
  std::optional<std::vector<uint8_t>> ReadAll(int64_t oid, size_t size);
  // Records `owner` as the user whose upload `oid` is, replacing any
  // earlier record; before the first piece is written.
  bool Claim(int64_t oid, int64_t owner);
  // The user whose upload `oid` is; none when no usable record is there.
  std::optional<int64_t> Owner(int64_t oid);
  // Deletes the file and its owner record; nothing when there is none.
  void Remove(int64_t oid);
  bool Exists(int64_t oid);

  // Holds the lock every process sharing the folder takes (see above);
  // after Prepare. Holds nothing when the folder cannot be opened (the
  // step then fails on its own).
  class FolderLock {
   public:
    explicit FolderLock(const AttachmentSpool& spool);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

   private:
    int fd_;
  };

  // Pieces and owner records that could not be written, and whether the
  // last write failed. Safe from any thread.
  uint64_t WriteFailures() const { return notice_.Failures(); }
  bool Failing() const { return notice_.Failing(); }
  // The line that told the latest change (failing, or written again) if it
  // has not been taken yet, for the run log; empty otherwise. Lock held.
  std::string TakeNotice() { return std::exchange(untaken_notice_, {}); }

 private:
  // The folder opened as a directory (not followed when a link), -1 on failure.
  int OpenFolder() const;

  // Records a write's outcome (`error` is its errno) and tells a change.
  bool Noted(bool ok, const char* what, int error = 0);

  std::string folder_;
  EventLock lock_;
  FailureNotice notice_;
  std::string untaken_notice_;
};
