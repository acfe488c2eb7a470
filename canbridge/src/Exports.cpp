// The exported driver functions: each runs its body so that no exception crosses the C boundary.
#include "Bridge.h"
#include "kinetra/canbridge/canbridge.h"

namespace {

// An exception (out of memory, a failed lock) becomes CDRV_ERR_FAILED.
template <typename Body>
int Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return CDRV_ERR_FAILED;
    }
}

namespace cb = kinetra::canbridge;

}  // namespace

extern "C" {

CDRV_API int CDrv_GetVersion() {
    return kCanbridgeVersion;
}

CDRV_API int CDrv_InitializeEx(int* handle, CdrvInitRecord* record) {
    return Guarded([&] { return cb::Initialize(handle, record); });
}

CDRV_API int CDrv_ShutDownEx(int handle) {
    return Guarded([&] { return cb::ShutDown(handle); });
}

CDRV_API int CDrv_WriteEx(int handle, const CdrvMessage* frame) {
    return Guarded([&] { return cb::Write(handle, frame); });
}

CDRV_API int CDrv_ReadEx(int handle, CdrvMessage* frame) {
    return Guarded([&] { return cb::Read(handle, frame); });
}

CDRV_API int CDrv_StatusEx(int handle) {
    return Guarded([&] { return cb::Status(handle); });
}

CDRV_API int CDrv_ReinitCANControllerEx(int handle) {
    return Guarded([&] { return cb::ReinitController(handle); });
}

// The older entry points: one body each for the int and the 16-bit results.
CDRV_API int CDrv_GetLastError() __attribute__((alias("CDrv_RegisterMsgEx")));
CDRV_API int CDrv_RegisterMsgEx() {
    return 0;
}

CDRV_API std::int16_t CDrv_Initialize() {
    return 0;
}
CDRV_API std::int16_t CDrv_Read() __attribute__((alias("CDrv_Initialize")));
CDRV_API std::int16_t CDrv_RegisterMsg() __attribute__((alias("CDrv_Initialize")));
CDRV_API std::int16_t CDrv_ReinitCANController() __attribute__((alias("CDrv_Initialize")));
CDRV_API std::int16_t CDrv_ShutDown() __attribute__((alias("CDrv_Initialize")));
CDRV_API std::int16_t CDrv_Status() __attribute__((alias("CDrv_Initialize")));
CDRV_API std::int16_t CDrv_Write() __attribute__((alias("CDrv_Initialize")));

CDRV_API void CDrv_CallbackFunc() {}

}  // extern "C"
