// A Dravex2 channel as its callers open one: a back-end library loaded by name with its library
// type, device 0, channel 0 with its channel parameter, communication started.
#pragma once

#include "WaitUntil.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::test {

// Channel 0 of device 0 of a back-end; Close() undoes what Open() did, in order.
class DravexChannel {
  public:
    ~DravexChannel() { Close(); }

    // Loads the back-end `name` (mapped to the file beside libdravex2.so) with the library type,
    // sets channel parameter 0 to *param, starts communication and waits up to startBoundMs for it
    // to run. 0 then; else the first failing step's status (DRX_ERR_FAILED when the library does
    // not load or the channel did not report running in time).
    int Open(const char16_t* name, int libraryType, void* param, DrxChannelCallback callback,
             int startBoundMs) {
        if (drxInit() != DRX_OK) {
            return DRX_ERR_FAILED;
        }
        library = drxCILibLoad(name, libraryType);
        if (library == 0) {
            return DRX_ERR_FAILED;
        }
        int result = drxCILibInit(library);
        if (result == DRX_OK) {
            result = drxCIDeviceOpen(library, 0, &device);
        }
        if (result == DRX_OK) {
            result = drxCIChannelOpen(device, 0, &channel);
        }
        if (result == DRX_OK) {
            result = drxCIChannelSetParams(channel, 0, param);
        }
        if (result == DRX_OK) {
            result = drxCIChannelStartComm(channel, callback);
        }
        if (result == DRX_OK &&
            !WaitUntil([this] { return CommStatus() == DRX_COMM_RUNNING; }, startBoundMs)) {
            result = DRX_ERR_FAILED;
        }
        return result;
    }

    int CommStatus() const {
        int status = -1;
        drxCIChannelGetCommStatus(channel, &status);
        return status;
    }

    void Close() {
        if (channel != 0) {
            drxCIChannelStopComm(channel);
            drxCIChannelClose(channel);
            channel = 0;
        }
        if (device != 0) {
            drxCIDeviceClose(device);
            device = 0;
        }
        if (library != 0) {
            drxCILibClose(library);
            drxCILibFree(library);
            library = 0;
        }
    }

    int library = 0;
    int device = 0;
    int channel = 0;
};

}  // namespace kinetra::test
