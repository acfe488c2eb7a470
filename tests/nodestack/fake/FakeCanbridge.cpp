// A bridge library with the seven functions the stack binds: it opens at once, takes every frame,
// has nothing to read and reports no condition. Tests copy it beside libnodestack.so as
// libcanbridge.so to run the stack's real binding path.
#include <cstdint>

namespace {
constexpr int kNoFrame = 0x20;
}

extern "C" {
__attribute__((visibility("default"))) int CDrv_GetVersion() {
    return 1;
}
__attribute__((visibility("default"))) int CDrv_InitializeEx(int* handle, void*) {
    *handle = 1;
    return 0;
}
__attribute__((visibility("default"))) int CDrv_ShutDownEx(int) {
    return 0;
}
__attribute__((visibility("default"))) int CDrv_ReinitCANControllerEx(int) {
    return 0;
}
__attribute__((visibility("default"))) int CDrv_WriteEx(int, const void*) {
    return 0;
}
__attribute__((visibility("default"))) int CDrv_ReadEx(int, void*) {
    return kNoFrame;
}
__attribute__((visibility("default"))) int CDrv_StatusEx(int) {
    return 0;
}
}
