// The device, channel and node tables: handle counters from 1 that never give a value twice, one
// lock each (taken in that order, each only around a look-up, insert or removal), and records that
// stay alive while a call holds them.
#pragma once

#include <memory>
#include <vector>

namespace kinetra::dravex {

class ChannelRecord;
class NodeRecord;

struct DeviceRecord {
    int handle;
    int libraryHandle;  // the loaded back-end library (Backend.h)
    int backendDevice;  // the back-end's device handle
    int index;          // the back-end's device index it was opened by
};

// The device of the handle, or null.
std::shared_ptr<DeviceRecord> FindDevice(int handle);
// Enters (library, back-end device, its index) and gives its handle; an existing pair gives its
// existing handle.
int EnterDevice(int libraryHandle, int backendDevice, int index);
// Removes the device record; false when it is not there.
bool RemoveDevice(int handle);

// The channel of the handle, or null.
std::shared_ptr<ChannelRecord> FindChannel(int handle);
// The channels opened on the device.
std::vector<std::shared_ptr<ChannelRecord>> ChannelsOfDevice(int deviceHandle);
// Makes a channel record with its node records for node ids 1..127 and enters them under new
// handles. Null when a record for the same device and back-end channel exists. Its nodes take on
// what the nodes of the last channel of the same line (library, device index, channel index) owed
// when it was closed, as those answers may still come.
std::shared_ptr<ChannelRecord> CreateChannel(const std::shared_ptr<DeviceRecord>& device, int backendChannel,
                                             int channelIndex, int libraryType);
// Removes the channel record and its node records from the tables, keeping what the nodes owe for
// the next channel of its line; false when it is not there. The caller has stopped the channel's
// threads.
bool RemoveChannel(int handle);
// Forgets what closed channels of the library owed (the library was freed).
void ForgetOwedOfLibrary(int libraryHandle);

// The node of the handle, or null.
std::shared_ptr<NodeRecord> FindNode(int handle);

}  // namespace kinetra::dravex
