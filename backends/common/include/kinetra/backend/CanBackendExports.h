// The sixteen exports of a CAN back-end (the CAN-frame variant of BackendInterface.h), as Vcigate,
// Canlibgate and Usbgate define them. Each back-end's own header states what its functions do.
#pragma once

#include <type_traits>

#include "kinetra/backend/BackendInterface.h"

// The support library is built with hidden visibility, so only symbols marked this way leave a
// back-end's shared object where loaders can find them.
#define BACKEND_API __attribute__((visibility("default")))

extern "C" {

// extern "C" keeps these names unmangled, so they match the strings in kBackendFunctionNames that
// loaders bind at run time.
BACKEND_API int initializeLib(int mode);
BACKEND_API int getLibVersion(int* major, int* minor);
BACKEND_API int closeLib();
BACKEND_API int getNumDevices(int* count);
BACKEND_API int deviceGetInfo(int index, kinetra::backend::DeviceInfo* info);
BACKEND_API int deviceOpen(int index, int* device);
BACKEND_API int deviceClose(int device);
// The CAN variant takes three arguments, while the text-line variant's channelOpen takes a fourth.
BACKEND_API int channelOpen(int device, int channel, int* handle);
// The value is an unsigned BackendBitRate here; the serial variant passes an int baud code under
// the same name.
BACKEND_API int channelSetParam(int handle, int id, unsigned* value);
BACKEND_API int channelGetParam(int handle, int id, unsigned* value);
BACKEND_API int channelGetStatus(int handle, unsigned* status);
BACKEND_API int channelStart(int handle);
BACKEND_API int channelStop(int handle);
BACKEND_API int channelClose(int handle);
BACKEND_API int channelReceiveMessage(int handle, int timeoutMs, kinetra::backend::ChannelMessage* frame);
// The frame pointer is not const, to match ChannelSendMessageFn exactly.
BACKEND_API int channelSendMessage(int handle, int timeoutMs, kinetra::backend::ChannelMessage* frame);

}  // extern "C"

// The exports keep the interface's function types.
static_assert(std::is_same_v<decltype(&initializeLib), kinetra::backend::InitializeLibFn>);
// If any declaration drifts from the interface's function-pointer types, compilation stops, so a
// loader's cast of a bound symbol to that type stays valid.
static_assert(std::is_same_v<decltype(&getLibVersion), kinetra::backend::GetLibVersionFn>);
static_assert(std::is_same_v<decltype(&closeLib), kinetra::backend::CloseLibFn>);
static_assert(std::is_same_v<decltype(&getNumDevices), kinetra::backend::GetNumDevicesFn>);
static_assert(std::is_same_v<decltype(&deviceGetInfo), kinetra::backend::DeviceGetInfoFn>);
static_assert(std::is_same_v<decltype(&deviceOpen), kinetra::backend::DeviceOpenFn>);
static_assert(std::is_same_v<decltype(&deviceClose), kinetra::backend::DeviceCloseFn>);
static_assert(std::is_same_v<decltype(&channelOpen), kinetra::backend::ChannelOpenFn>);
static_assert(std::is_same_v<decltype(&channelSetParam), kinetra::backend::ChannelSetParamFn>);
static_assert(std::is_same_v<decltype(&channelGetParam), kinetra::backend::ChannelGetParamFn>);
static_assert(std::is_same_v<decltype(&channelGetStatus), kinetra::backend::ChannelGetStatusFn>);
static_assert(std::is_same_v<decltype(&channelStart), kinetra::backend::ChannelStartFn>);
static_assert(std::is_same_v<decltype(&channelStop), kinetra::backend::ChannelStopFn>);
static_assert(std::is_same_v<decltype(&channelClose), kinetra::backend::ChannelCloseFn>);
static_assert(std::is_same_v<decltype(&channelReceiveMessage), kinetra::backend::ChannelReceiveMessageFn>);
static_assert(std::is_same_v<decltype(&channelSendMessage), kinetra::backend::ChannelSendMessageFn>);
