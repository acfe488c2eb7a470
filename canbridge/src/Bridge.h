// The bridge's process-wide state: the loaded back-end with its functions, the device it opened and
// the channel it holds, behind one reader-writer lock. The export functions call these.
//
// Locking: loading, initialising, shutting down and unloading hold the lock exclusively; reads,
// writes, status reads and controller restarts hold it shared, so they run side by side but never
// while the back-end is replaced or unloaded under them.
#pragma once

#include <string>

#include "kinetra/canbridge/canbridge.h"

namespace kinetra::canbridge {

// The folder back-ends are loaded from; empty (the default) means the folder of the module that
// holds the bridge. Tests point it at scripted back-ends.
void SetBackendFolder(std::string folder);

int Initialize(int* handle, const CdrvInitRecord* record);
int ShutDown(int handle);
int Write(int handle, const CdrvMessage* frame);
int Read(int handle, CdrvMessage* frame);
int Status(int handle);
int ReinitController(int handle);

}  // namespace kinetra::canbridge
