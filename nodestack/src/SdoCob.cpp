// The COB pair of an SDO channel.
#include "SdoCob.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint32_t kCobIdNotValid = 0x80000000u;

}  // namespace

void SdoFreeCob(std::uint16_t& handle, std::uint8_t*& data) {
    if (handle != COB_NO_HANDLE) {
        CobUndefine(handle);
    }
    handle = COB_NO_HANDLE;
    data = nullptr;
}

int SdoSetCob(const SdoCobSide& side, std::uint32_t cobId, bool checkOnly) {
    const bool transmit = side.length == nullptr;
    CobParam param{};
    param.cobId = cobId;
    param.type = transmit ? COB_TYPE_SEND : COB_TYPE_RECEIVE;
    param.length = 8;
    param.handle = side.handle;
    param.callback = side.callback;
    param.argument = side.argument;
    if (const int result = CobCheck(cobId, &param); result != CCM_OK && result != COB_ERR_ID_NOT_VALID) {
        return result;
    }
    if (checkOnly) {
        return CCM_OK;
    }
    SdoFreeCob(side.handle, side.data);
    if (!transmit) {
        *side.length = nullptr;
    }
    side.cobId = cobId;
    if ((cobId & kCobIdNotValid) != 0) {
        return CCM_OK;
    }
    param.handle = COB_NO_HANDLE;
    if (const int result = CobDefine(&param); result != CCM_OK) {
        return result;
    }
    side.handle = param.handle;
    side.data = param.data;
    if (!transmit) {
        *side.length = param.lengthPtr;
    }
    return CCM_OK;
}

}  // namespace kinetra::nodestack
