#pragma once

#include <QString>

// What the program keeps between runs, in QSettings under the organisation
// and application names that start-up sets. Every reader checks what it
// reads: a missing, unreadable or garbled file gives the defaults.
namespace remembered {

// The folder of the last firmware archive chosen, where the next file
// dialog opens; empty when none was chosen or it is no folder any more.
QString firmwareFolder();
// Keeps the folder of the archive at path.
void setFirmwareFolder(const QString &archivePath);

// Parallel uploads of a batch: 1 to 16, by default 4.
constexpr int minParallelUploads = 1;
constexpr int maxParallelUploads = 16;
constexpr int defaultParallelUploads = 4;
int parallelUploads();
void setParallelUploads(int count);

} // namespace remembered
