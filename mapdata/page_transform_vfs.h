// A read-only SQLite file layer that applies the page transform to tile
// stores as they are read.
//
// The layer sits over the default VFS. Main database files are opened read
// only; every read deciphers the page heads it touches (a slice inside a
// head, such as SQLite's 100-byte header read, is deciphered from the page
// start and copied out), short reads stay zero-filled past the end of the
// file, and memory-mapped reads are not offered, so no page can bypass the
// transform. The page size is learnt from the deciphered header when the
// file is opened: a file that does not decipher to an SQLite header fails to
// open with SQLITE_NOTADB. Journal, WAL and temporary files pass through
// untouched, and every write to a database file is refused.
#pragma once

#include "mapdata/tile_store_key.h"

// The name of the layer for `key`, registered (not as the default) on first
// use and kept for the life of the process; pass it to sqlite3_open_v2.
// Safe to call from any thread.
const char* PageTransformVfsName(const TileStoreKey& key);
