/*
 * Wraps SQLite's default file system so tests can make every write fail as on a full disk. Each
 * file opened through the wrapper is allocated with room for the real file right after its own
 * header. Open lets the real file system fill that part, and every I/O method forwards to it,
 * except Write, which returns SQLITE_FULL while the shared diskFull flag is set.
 * InstallFullDiskVfs registers the copy once as the default, and SetDiskFull flips the flag that
 * every open file reads on each write.
 */
#include "tests/recordlog/FullDiskVfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace telvaro::test {
namespace {

std::atomic<bool> diskFull{false};
sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs fullVfs;

/// Our file, with the real file right behind it in the same allocation.
struct File {
  sqlite3_file base;
  // this + 1 is the first byte past the header, where the larger szOsFile leaves room for the real
  // file.
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* RealMethods(sqlite3_file* f) { return Of(f)->Real()->pMethods; }

int Close(sqlite3_file* f) { return RealMethods(f)->xClose(Of(f)->Real()); }
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 off) { return RealMethods(f)->xRead(Of(f)->Real(), p, n, off); }
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  // The flag is read on each call, so SetDiskFull affects the next write of every file that is
  // already open.
  if (diskFull.load()) return SQLITE_FULL;
  return RealMethods(f)->xWrite(Of(f)->Real(), p, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return RealMethods(f)->xTruncate(Of(f)->Real(), size); }
int Sync(sqlite3_file* f, int flags) { return RealMethods(f)->xSync(Of(f)->Real(), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return RealMethods(f)->xFileSize(Of(f)->Real(), size); }
int Lock(sqlite3_file* f, int l) { return RealMethods(f)->xLock(Of(f)->Real(), l); }
int Unlock(sqlite3_file* f, int l) { return RealMethods(f)->xUnlock(Of(f)->Real(), l); }
int CheckReservedLock(sqlite3_file* f, int* out) { return RealMethods(f)->xCheckReservedLock(Of(f)->Real(), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return RealMethods(f)->xFileControl(Of(f)->Real(), op, arg); }
int SectorSize(sqlite3_file* f) { return RealMethods(f)->xSectorSize(Of(f)->Real()); }
int DeviceCharacteristics(sqlite3_file* f) { return RealMethods(f)->xDeviceCharacteristics(Of(f)->Real()); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return RealMethods(f)->xShmMap(Of(f)->Real(), region, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return RealMethods(f)->xShmLock(Of(f)->Real(), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { RealMethods(f)->xShmBarrier(Of(f)->Real()); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return RealMethods(f)->xShmUnmap(Of(f)->Real(), deleteFlag); }
// Memory-mapped reads would let SQLite bypass Read; the log does not use them, so
// these only report "not mapped".
int Fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 tells SQLite that the shm and fetch entries are present, so it may call them.
const sqlite3_io_methods Methods = {3,        Close,     Read,   Write,       Truncate,
                                    Sync,     FileSize,  Lock,   Unlock,      CheckReservedLock,
                                    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock,
                                    ShmBarrier, ShmUnmap, Fetch, Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = Of(f);
  file->base.pMethods = nullptr;
  const int rc = realVfs->xOpen(realVfs, name, file->Real(), flags, outFlags);
  // Our methods are set only if the real open set its own, so a failed open leaves nothing for
  // SQLite to close through the wrapper.
  if (file->Real()->pMethods) file->base.pMethods = &Methods;
  return rc;
}

}  // namespace

void InstallFullDiskVfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    realVfs = sqlite3_vfs_find(nullptr);
    // Copying the real one keeps all its other functions, such as delete and access; only the file
    // size and open change.
    std::memcpy(&fullVfs, realVfs, sizeof fullVfs);
    fullVfs.zName = "telvaro-full-disk";
    fullVfs.szOsFile = static_cast<int>(sizeof(File)) + realVfs->szOsFile;
    fullVfs.xOpen = Open;
    // The 1 makes this the default, so connections opened afterwards use it.
    sqlite3_vfs_register(&fullVfs, 1);
  });
}

void SetDiskFull(bool full) { diskFull.store(full); }

}  // namespace telvaro::test
