// Where attachment uploads wait for their last piece.
//
// The folder holds users' partial files, so it is the service's own: the
// `AttaTmpPath` setting when set, else "atta_tmp" in the service's state
// folder, which survives restarts (an interrupted upload can be resumed
// after one) and is never a shared, world-writable place. The database side
// creates it with mode 0700 (db/attachment_spool.h).
#pragma once
#include <string>

class SettingsStore;

// The upload folder the settings choose; empty when none can be found.
std::string LoadAttachmentFolder(const SettingsStore& store);
