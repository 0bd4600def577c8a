#pragma once

namespace corvane::relay {

// The name of an SQLite VFS (registered on first call, on top of the default
// one) that gathers the writes to write-ahead logs: SQLite writes each page of
// a commit as two small writes (frame header, page), and with hundreds of
// pages a second those calls cost more than the bytes. Writes that follow one
// another are kept in memory and handed to the file in one call when SQLite
// syncs the log (every commit with synchronous=FULL), reads, sizes or
// truncates it, or when they reach 4 MiB.
// For synchronous=FULL only: then nothing SQLite counts on being in the file
// is held back past the sync that ends each commit, and durability is what it
// was. (At lower levels SQLite counts on a commit's writes reaching the OS
// without a sync, so those connections must use the default VFS.)
const char *walGatheringVfs();

} // namespace corvane::relay
