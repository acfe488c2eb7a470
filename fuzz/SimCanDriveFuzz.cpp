// A simulated drive on CAN (its CANopen front-end with the LSS slave and the register frames) as
// any bus peer may address it: frames of any identifier, length and content, SDO requests with
// wrong sizes, toggles and indices, LSS commands in any order, with the clock, drive faults,
// presence and power changes between them. A fresh drive per input, on a clock that moves only
// when the input says; everything the drive sends must be a valid frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "kinetra/hub/HubProtocol.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/CanDrive.h"
#include "kinetra/simcan/CanDriveServices.h"
#include "kinetra/simcan/RegisterFrames.h"

namespace {

using kinetra::fuzz::Input;
using namespace kinetra;
using namespace std::chrono_literals;
using simcan::CanFrame;

constexpr std::uint8_t kNode = 5;

// Identifiers a CANopen peer talks to node kNode on, so that short inputs reach every service.
constexpr std::uint32_t kServiceIds[] = {
    0x000,         0x080, 0x100, 0x180 + kNode, 0x200 + kNode, 0x280 + kNode, 0x600 + kNode, 0x580 + kNode,
    0x700 + kNode, 0x7E5, 0x7E4, 0x080 + kNode, 0x600,         0x67F,         0x77F,         0x7FF};

CanFrame ReadFrame(Input& in, bool extended) {
    const std::uint8_t head = in.Byte();
    CanFrame frame;
    frame.extended = extended;
    if (extended && (head & 0x80) != 0) {
        // A register frame for this drive or every drive: node id and 22-bit register address.
        frame.id = simcan::RegisterFrameId((head & 0x01) != 0 ? kNode : 0, in.Word());
    } else if (extended) {
        frame.id = in.Word() & hub::kMaxExtendedId;
    } else if ((head & 0x80) != 0) {
        frame.id = kServiceIds[head & 0x0F];
    } else {
        frame.id = ((static_cast<std::uint32_t>(head & 0x07) << 8) | in.Byte()) & hub::kMaxStandardId;
    }
    const std::uint8_t shape = in.Byte();
    frame.remote = (shape & 0x80) != 0;
    // Mostly eight bytes, as every service wants; any length 0..8 otherwise.
    frame.len = (shape & 0x40) != 0 ? static_cast<std::uint8_t>((shape & 0x0F) % 9) : 8;
    if (!frame.remote) {
        for (std::uint8_t i = 0; i < frame.len; ++i) {
            frame.data[i] = in.Byte();
        }
    }
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    sim::DriveConfig config;
    config.family = (in.Byte() & 1) != 0 ? DriveFamily::kK388 : DriveFamily::kK204;
    config.nodeId = kNode;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::size_t sent = 0;
    simcan::CanDriveOptions options;
    options.clock = [&now] { return now; };
    options.sdoTimeout = 200ms;
    auto drive = std::make_shared<sim::SimDrive>(config);
    simcan::CanDrive can(
        drive,
        [&sent](const CanFrame& frame) {
            FUZZ_CHECK(hub::IsValidFrame(frame));
            ++sent;
        },
        options);
    simcan::CanDriveServices services(can);
    can.SetHooks(services.Plug({}));
    can.Start();

    int steps = 0;
    while (!in.Empty() && ++steps < 512) {
        const std::uint8_t op = in.Byte();
        switch (op % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
                can.Receive(ReadFrame(in, false));
                break;
            case 4: {
                // Time passes: up to about 1 s (four SDO time-outs), in steps the drive polls at.
                const auto span = std::chrono::milliseconds(in.Byte()) * ((op >> 3) % 4 + 1);
                const auto end = now + span;
                while (now < end) {
                    now = std::min(end, now + 10ms);
                    drive->Advance(10ms);
                    can.Poll();
                }
                break;
            }
            case 5:
                can.Receive(ReadFrame(in, true));
                break;
            case 6: {
                const std::uint8_t what = in.Byte();
                switch (what % 6) {
                    case 0:
                        can.SetPresent(!can.Present());
                        break;
                    case 1:
                        drive->PowerCycle();
                        break;
                    case 2: {
                        simcan::CanFault fault;
                        fault.kind = static_cast<simcan::CanFault::Kind>((what >> 3) % 4);
                        fault.delay = std::chrono::milliseconds(in.Byte());
                        fault.count = static_cast<int>(in.Byte() % 4) - 1;
                        can.SetFault(fault);
                        break;
                    }
                    case 3: {
                        const std::uint16_t index = static_cast<std::uint16_t>(0x1000 + in.Byte() * 0x10);
                        can.SetSdoAbort(index, in.Byte() % 4, in.Word());
                        break;
                    }
                    case 4:
                        can.ResetCommunication();
                        break;
                    default:
                        drive->PowerOff();
                        break;
                }
                break;
            }
            default:
                can.Poll();
                break;
        }
    }
    (void)sent;
    return 0;
}
