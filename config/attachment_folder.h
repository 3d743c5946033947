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

// The service's state folder: /var/lib/KMapService for root, else
// $XDG_STATE_HOME/karrow/KMapService ($XDG_STATE_HOME defaults to
// ~/.local/state); empty when neither a state home nor $HOME is known.
std::string ServiceStateDirectory();

// The upload folder the settings choose; empty when none can be found.
std::string LoadAttachmentFolder(const SettingsStore& store);
