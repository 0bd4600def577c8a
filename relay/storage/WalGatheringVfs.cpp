/*
 * Registers an SQLite VFS that copies the default one but wraps each file it opens, with the
 * default VFS's own file object placed right behind the wrapper in the same allocation. For
 * write-ahead log files, xWrite appends consecutive writes to an in-memory buffer, and flush later
 * hands that buffer to the inner file in 64 KiB pieces. Calls that need the file's real content or
 * size (read, sync, truncate, size, file control, fetch, close) flush first. Lock and
 * shared-memory calls pass straight through, and other files are written through at once.
 */
#include "storage/WalGatheringVfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

namespace corvane::relay {
namespace {

constexpr const char *kVfsName = "corvane-wal-gathering";
// Once the buffer reaches this size, xWrite flushes without waiting for a sync, which bounds how
// much memory one large commit can hold.
constexpr std::size_t kMaxGathered = 4 * 1024 * 1024;
// The default VFS takes writes of less than 128 KiB only.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Our file object; the file of the underlying VFS lives right behind it.
struct GatheringFile {
    sqlite3_file base;
    sqlite3_file *inner;
    bool wal;
    std::string *gathered; // bytes not yet handed to `inner`
    // File offset of the first gathered byte; the buffer always covers gatheredAt up to gatheredAt
    // plus its size, because xWrite only appends a write that continues exactly where the buffer
    // ends.
    sqlite3_int64 gatheredAt;
};

sqlite3_vfs *innerVfs = nullptr; // set once, before our VFS is registered

GatheringFile *self(sqlite3_file *file)
{
    return reinterpret_cast<GatheringFile *>(file);
}

sqlite3_file *innerOf(sqlite3_file *file)
{
    return self(file)->inner;
}

int flush(GatheringFile *f)
{
    if (!f->gathered || f->gathered->empty()) {
        return SQLITE_OK;
    }
    int rc = SQLITE_OK;
    const std::string &bytes = *f->gathered;
    // Example: 150 KiB gathered at offset X goes out as writes of 64, 64 and 22 KiB at X, X + 64
    // KiB and X + 128 KiB. The first failing write stops the loop, and its code is returned.
    for (std::size_t done = 0; done < bytes.size() && rc == SQLITE_OK; done += kWriteChunk) {
        const std::size_t n = std::min(kWriteChunk, bytes.size() - done);
        rc = f->inner->pMethods->xWrite(f->inner, bytes.data() + done, static_cast<int>(n),
                                        f->gatheredAt + static_cast<sqlite3_int64>(done));
    }
    // Written or not, the bytes are SQLite's business again: on failure the
    // commit fails and SQLite disregards the frames it could not finish.
    f->gathered->clear();
    return rc;
}

int xClose(sqlite3_file *file)
{
    GatheringFile *f = self(file);
    // The gathered bytes are written before the inner file closes. A flush error wins over the
    // close's own code, and the buffer is freed either way.
    int flushed = flush(f);
    int rc = f->inner->pMethods->xClose(f->inner);
    delete f->gathered;
    f->gathered = nullptr;
    return flushed != SQLITE_OK ? flushed : rc;
}

int xRead(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset)
{
    if (int rc = flush(self(file)); rc != SQLITE_OK) {
        return rc;
    }
    return innerOf(file)->pMethods->xRead(innerOf(file), out, amount, offset);
}

int xWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    GatheringFile *f = self(file);
    if (!f->wal) {
        return f->inner->pMethods->xWrite(f->inner, data, amount, offset);
    }
    std::string &gathered = *f->gathered;
    // A write that does not continue where the buffer ends flushes the buffer first, so the buffer
    // keeps holding a single contiguous range.
    if (!gathered.empty() && offset != f->gatheredAt + static_cast<sqlite3_int64>(gathered.size())) {
        if (int rc = flush(f); rc != SQLITE_OK) {
            return rc;
        }
    }
    if (gathered.empty()) {
        f->gatheredAt = offset;
    }
    try {
        gathered.append(static_cast<const char *>(data), static_cast<std::size_t>(amount));
    } catch (const std::bad_alloc &) {
        gathered.clear();
        return SQLITE_NOMEM;
    }
    return gathered.size() >= kMaxGathered ? flush(f) : SQLITE_OK;
}

int xTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    if (int rc = flush(self(file)); rc != SQLITE_OK) {
        return rc;
    }
    return innerOf(file)->pMethods->xTruncate(innerOf(file), size);
}

int xSync(sqlite3_file *file, int flags)
{
    if (int rc = flush(self(file)); rc != SQLITE_OK) {
        return rc;
    }
    return innerOf(file)->pMethods->xSync(innerOf(file), flags);
}

int xFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    if (int rc = flush(self(file)); rc != SQLITE_OK) {
        return rc;
    }
    return innerOf(file)->pMethods->xFileSize(innerOf(file), size);
}

// Lock, shared-memory, sector and unmap calls leave the file's bytes alone, so they pass straight
// through with the buffer left as it is.
int xLock(sqlite3_file *file, int level)
{
    return innerOf(file)->pMethods->xLock(innerOf(file), level);
}

int xUnlock(sqlite3_file *file, int level)
{
    return innerOf(file)->pMethods->xUnlock(innerOf(file), level);
}

int xCheckReservedLock(sqlite3_file *file, int *out)
{
    return innerOf(file)->pMethods->xCheckReservedLock(innerOf(file), out);
}

int xFileControl(sqlite3_file *file, int op, void *arg)
{
    if (int rc = flush(self(file)); rc != SQLITE_OK) {
        return rc;
    }
    return innerOf(file)->pMethods->xFileControl(innerOf(file), op, arg);
}

int xSectorSize(sqlite3_file *file)
{
    return innerOf(file)->pMethods->xSectorSize(innerOf(file));
}

int xDeviceCharacteristics(sqlite3_file *file)
{
    return innerOf(file)->pMethods->xDeviceCharacteristics(innerOf(file));
}

int xShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **out)
{
    return innerOf(file)->pMethods->xShmMap(innerOf(file), region, size, extend, out);
}

int xShmLock(sqlite3_file *file, int offset, int n, int flags)
{
    return innerOf(file)->pMethods->xShmLock(innerOf(file), offset, n, flags);
}

void xShmBarrier(sqlite3_file *file)
{
    innerOf(file)->pMethods->xShmBarrier(innerOf(file));
}

int xShmUnmap(sqlite3_file *file, int deleteFlag)
{
    return innerOf(file)->pMethods->xShmUnmap(innerOf(file), deleteFlag);
}

// A memory-mapped read sees the file itself, so the gathered bytes must be written first, as for
// xRead.
int xFetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **out)
{
    if (int rc = flush(self(file)); rc != SQLITE_OK) {
        return rc;
    }
    return innerOf(file)->pMethods->xFetch(innerOf(file), offset, amount, out);
}

int xUnfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    return innerOf(file)->pMethods->xUnfetch(innerOf(file), offset, page);
}

// Version 3 includes the shared-memory and fetch entries. xOpen refuses inner files with older
// methods, since each of these entries forwards to the inner one without checking.
const sqlite3_io_methods kMethods = {
    3,
    xClose,
    xRead,
    xWrite,
    xTruncate,
    xSync,
    xFileSize,
    xLock,
    xUnlock,
    xCheckReservedLock,
    xFileControl,
    xSectorSize,
    xDeviceCharacteristics,
    xShmMap,
    xShmLock,
    xShmBarrier,
    xShmUnmap,
    xFetch,
    xUnfetch,
};

int xOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    GatheringFile *f = self(file);
    // Left null until the open fully succeeds: SQLite calls xClose after a failed xOpen only when
    // pMethods is set, so each failure path below closes the inner file itself.
    f->base.pMethods = nullptr;
    // The inner file object lives right behind ours, in the extra room that szOsFile reserves for
    // it.
    f->inner = reinterpret_cast<sqlite3_file *>(f + 1);
    f->wal = (flags & SQLITE_OPEN_WAL) != 0;
    f->gathered = nullptr;
    f->gatheredAt = 0;
    int rc = innerVfs->xOpen(innerVfs, name, f->inner, flags, outFlags);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (f->inner->pMethods == nullptr || f->inner->pMethods->iVersion < 3) {
        // Not a file this wrapper can stand in front of: close it again.
        if (f->inner->pMethods) {
            f->inner->pMethods->xClose(f->inner);
        }
        return SQLITE_CANTOPEN;
    }
    try {
        f->gathered = new std::string();
        if (f->wal) {
            f->gathered->reserve(256 * 1024);
        }
    } catch (const std::bad_alloc &) {
        f->inner->pMethods->xClose(f->inner);
        return SQLITE_NOMEM;
    }
    f->base.pMethods = &kMethods;
    return SQLITE_OK;
}

sqlite3_vfs gatheringVfs;

} // namespace

const char *walGatheringVfs()
{
    static std::once_flag registered;
    static int result = SQLITE_OK;
    std::call_once(registered, [] {
        innerVfs = sqlite3_vfs_find(nullptr);
        if (!innerVfs) {
            result = SQLITE_ERROR;
            return;
        }
        // The underlying VFS's own calls (paths, access, time, randomness)
        // are used as they are; only the files it opens are wrapped.
        gatheringVfs = *innerVfs;
        // The copy declares at most version 3, so SQLite uses no VFS entries beyond version 3 from
        // it.
        gatheringVfs.iVersion = std::min(innerVfs->iVersion, 3);
        gatheringVfs.szOsFile = static_cast<int>(sizeof(GatheringFile)) + innerVfs->szOsFile;
        gatheringVfs.pNext = nullptr;
        gatheringVfs.zName = kVfsName;
        gatheringVfs.xOpen = xOpen;
        // Registered without becoming the default (second argument 0), so only connections that
        // ask for kVfsName use it. The result is kept, so a failed registration throws on every
        // call, not just the first.
        result = sqlite3_vfs_register(&gatheringVfs, 0);
    });
    if (result != SQLITE_OK) {
        throw std::runtime_error("could not register the SQLite log-writing layer");
    }
    return kVfsName;
}

} // namespace corvane::relay
