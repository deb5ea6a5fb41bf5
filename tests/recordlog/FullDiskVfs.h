#pragma once
// A SQLite file system that behaves like a full disk on demand: installed as the
// default, it passes everything to the real one, except that while it is "full" every
// write fails with SQLITE_FULL, as a write to a full file system does.

namespace telvaro::test {

/// Installs the file system as SQLite's default (once per process; later calls do
/// nothing). Connections opened before keep the one they had.
void InstallFullDiskVfs();
/// Makes writes fail (true) or pass again (false), from the next write on.
void SetDiskFull(bool full);

}  // namespace telvaro::test
