// What the SDO client and the SDO servers share.
#include "SdoChannel.h"

#include <algorithm>

namespace kinetra::nodestack::sdo {

std::uint32_t PutSegment(std::uint8_t* frame, std::uint8_t toggle, const std::uint8_t* source,
                         std::uint32_t left) {
    const std::uint32_t n = std::min<std::uint32_t>(7, left);
    std::memset(frame, 0, 8);
    frame[0] = static_cast<std::uint8_t>(toggle | ((7 - n) << 1) | (n == left ? 0x01 : 0x00));
    std::memcpy(frame + 1, source, n);
    return n;
}

void FreeCob(std::uint16_t& handle, std::uint8_t*& data) {
    if (handle != COB_NO_HANDLE) {
        CobUndefine(handle);
    }
    handle = COB_NO_HANDLE;
    data = nullptr;
}

int SetCob(const CobSide& side, std::uint32_t cobId, bool checkOnly) {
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
    FreeCob(side.handle, side.data);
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

}  // namespace kinetra::nodestack::sdo
