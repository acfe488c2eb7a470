// The frame conversions on the CAN road below the stack: each back-end's translation from and to
// its adapter library's records (whatever an adapter library hands up, whatever the bridge asks to
// send) and the bridge's translation of a back-end receive into the stack's frame. No result may
// carry more than eight data bytes or read beyond its source, and a valid frame must come back
// unchanged from a trip through each adapter record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "Tables.h"
#include "kinetra/backend/BackendSupport.h"
#include "kinetra/canlibgate/Canlibgate.h"
#include "kinetra/usbgate/Usbgate.h"
#include "kinetra/vcigate/Vcigate.h"

namespace {

using kinetra::fuzz::Input;
using namespace kinetra;
namespace be = kinetra::backend;

void CheckChannelMessage(const be::ChannelMessage& frame) {
    FUZZ_CHECK(frame.length <= be::kChannelMessageMaxLength);
}

// A frame the bridge may send, made valid: length 0..8, identifier within its width, the data
// bytes beyond the length zero as the records keep none.
be::ChannelMessage ValidFrame(be::ChannelMessage frame) {
    frame.flags &= be::CHANNEL_MESSAGE_EXTENDED | be::CHANNEL_MESSAGE_REMOTE;
    frame.identifier &=
        (frame.flags & be::CHANNEL_MESSAGE_EXTENDED) != 0 ? 0x1FFFFFFFU : be::kMaxStandardIdentifier;
    frame.length = static_cast<std::uint8_t>(frame.length % 9);
    if ((frame.flags & be::CHANNEL_MESSAGE_REMOTE) != 0) {
        frame.length = 0;  // the records carry no requested length when sending
    }
    for (std::uint8_t i = frame.length; i < 8; ++i) {
        frame.data[i] = 0;
    }
    frame.padding[0] = frame.padding[1] = 0;
    return frame;
}

bool Same(const be::ChannelMessage& a, const be::ChannelMessage& b) {
    return a.identifier == b.identifier && a.flags == b.flags && a.length == b.length &&
           std::memcmp(a.data, b.data, a.length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    be::ChannelMessage frame{};

    // Vcigate.
    const auto vci = in.Take<adapters::vci::VciMessage>();
    if (vcigate::FromVciMessage(vci, &frame) == be::BACKEND_OK) {
        CheckChannelMessage(frame);
    }
    (void)vcigate::StatusBitsOf(in.Take<adapters::vci::VciLineStatus>());

    // Canlibgate: CANlib hands up an identifier, a data pointer, a DLC and flags.
    const auto canlibId = in.Take<std::int32_t>();
    const auto canlibData = in.Take<std::array<std::uint8_t, 8>>();
    const auto canlibDlc = in.Take<std::uint32_t>();
    const auto canlibFlags = in.Take<std::uint32_t>();
    canlibgate::FromCanlibMessage(canlibId, canlibData.data(), canlibDlc, canlibFlags, &frame);
    CheckChannelMessage(frame);
    (void)canlibgate::StatusBitsOf(in.Take<std::uint32_t>());

    // Usbgate.
    const auto pcan = in.Take<adapters::pcan::PcanMessage>();
    if (usbgate::FromPcanMessage(pcan, &frame) == be::BACKEND_OK) {
        CheckChannelMessage(frame);
    }
    (void)usbgate::ReadOutcomeOf(in.Take<adapters::pcan::PcanResult>());

    // The bridge's read of one back-end receive.
    const auto received = in.Take<be::ChannelMessage>();
    CdrvMessage cdrv{};
    if (canbridge::ReadResultOfReceive(in.Take<std::int8_t>(), received, &cdrv) == CDRV_OK) {
        FUZZ_CHECK(cdrv.length <= 8);
        FUZZ_CHECK((cdrv.flags & ~(CDRV_MESSAGE_EXTENDED | CDRV_MESSAGE_REMOTE)) == 0);
    }
    (void)canbridge::StatusResultForChannelStatus(in.Take<std::uint32_t>());

    // Any frame the bridge passes down becomes a record of at most eight bytes; a valid one comes
    // back unchanged.
    const auto sent = in.Take<be::ChannelMessage>();
    const auto toVci = vcigate::ToVciMessage(sent);
    FUZZ_CHECK(((toVci.info & adapters::vci::kVciInfoLengthMask) >> adapters::vci::kVciInfoLengthShift) <= 8);
    const auto toCanlib = canlibgate::ToCanlibWrite(sent);
    FUZZ_CHECK(toCanlib.length <= 8);
    const auto toPcan = usbgate::ToPcanMessage(sent);
    FUZZ_CHECK(toPcan.length <= 8);

    const be::ChannelMessage valid = ValidFrame(sent);
    be::ChannelMessage back{};
    FUZZ_CHECK(vcigate::FromVciMessage(vcigate::ToVciMessage(valid), &back) == be::BACKEND_OK);
    FUZZ_CHECK(Same(back, valid));
    const auto write = canlibgate::ToCanlibWrite(valid);
    canlibgate::FromCanlibMessage(write.id, write.data, write.length, write.flags, &back);
    FUZZ_CHECK(Same(back, valid));
    FUZZ_CHECK(usbgate::FromPcanMessage(usbgate::ToPcanMessage(valid), &back) == be::BACKEND_OK);
    FUZZ_CHECK(Same(back, valid));

    // The adapter library's version text.
    std::u16string version;
    std::u16string maker;
    (void)usbgate::SplitVersionText(in.Rest(), &version, &maker);
    return 0;
}
