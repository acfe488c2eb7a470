// The CANopen front-end of a simulated drive: the drive model (SimDrive) as a CiA 301 / CiA 402
// node on a CAN bus. It takes every frame of the bus through Receive and sends through the
// function it is given; it knows no bus itself (HubDrive puts it on the virtual CAN bus, tests feed
// it frames directly).
//
// What the drive does on the bus:
// - NMT slave: boot-up message (0x700 + node id, one byte 0) on start, after power-on, reset node
//   and reset communication; pre-operational, operational and stopped, entered by the NMT
//   commands addressed to the node or to all nodes (frames on 0x000 of two bytes; others are
//   ignored). Pre-operational: SDO, emergency, heartbeat, guarding; operational adds the PDOs;
//   stopped keeps only NMT, heartbeat and guarding (a running SDO transfer ends without a frame).
//   Reset node resets the drive model (as its reset command does) and then the communication.
// - SDO server on 0x600 + node id, answering on 0x580 + node id: expedited and segmented upload
//   and download, every object of the drive model plus the communication objects below; texts
//   (0x1008, 0x1009, 0x100A) travel as visible strings without terminator; sub 0 of a record the
//   model lists without it reads as its highest subindex. Aborts: 0x06010002 write to a read-only
//   object, 0x06010001 read of a write-only one, 0x06020000 no object, 0x06090011 no subindex,
//   0x06070010 length mismatch, 0x05030000 toggle, 0x05040001 command specifier (block transfers
//   included, and any request that does not fit the running transfer), 0x06090030 a value the
//   drive refuses, 0x08000020 store or restore with a wrong signature, 0x05040000 no segment within
//   the SDO time-out. Requests of other lengths than 8 and remote frames are ignored.
// - Heartbeat producer: 0x1017 (ms, 0 off) sends the NMT state on 0x700 + node id every period,
//   the first one a period after boot-up or after the write. With 0x1017 = 0, a remote frame on
//   0x700 + node id is answered with the NMT state and the CiA 301 toggle bit (node guarding).
// - Emergency: on every drive fault (a new newest entry of 0x1003) the error code, the error
//   register 0x1001 and five zero bytes on the COB-ID of 0x1014 (default 0x80 + node id), in
//   pre-operational and operational; when the drive's error register returns to 0 after such an
//   emergency, the error reset (code 0). The history itself is the model's 0x1003.
// - Transmit PDOs 1-4 (0x1800-0x1803 communication, 0x1A00-0x1A03 mapping) as CiA 301 says: a
//   COB-ID with bit 31 set disables a PDO; a valid PDO keeps its identifier, inhibit time and
//   mapping (mapping: invalidate, sub 0 = 0, entries, sub 0 = count, validate); transmission types
//   0-240 and 252 on SYNC (0x1005, default 0x080), 253 on remote request, 254 and 255 on change
//   (looked at on every drive event and every 10 ms), with inhibit time and event timer; once on
//   entering operational. Factory: TPDO 1 on 0x180 + node id, type 255, mapping 0x60410010 (the
//   statusword); TPDOs 2-4 on 0x280/0x380/0x480 + node id, not valid.
// - The communication objects reset to their stored values at reset communication; store
//   (0x1010:1 "save") keeps them with the drive's parameters and restore (0x1011:1 "load") returns
//   them to the factory values at the next reset. COB-IDs that follow the node id move with it.
// - Frames with a 29-bit identifier go to the `extended` handler and frames on 0x7E5 to the `lss`
//   handler, in every NMT state, also while the node id is unconfigured (0xFF: no boot-up, only
//   those handlers hear). A powered-off drive hears and sends nothing.
//
// Faults to inject: no answers or late answers (SDO and guarding), an abort code for chosen
// objects, a mute drive (sends nothing, still hears), and a drive that disappears from the bus.
//
// Threads: every public member may be called from any thread; one recursive mutex guards the
// front-end, and the handlers and hooks run under it on the calling thread (a handler may call
// back into the drive, for example NodeId or ActivateBitTiming from the LSS handler). Frames are
// sent under it too, so the send function must not block for long or call back. Events of the
// drive model only queue (they come under the model's lock) and call the `wake` hook; Receive and
// Poll work the queue off. Nothing here starts a thread or sleeps: the caller runs Poll at
// NextDue (HubDrive does so on its own thread; tests drive the clock by hand).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kinetra/hub/HubClient.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/CanopenCodes.h"

namespace kinetra::simcan {

using hub::CanFrame;
using FrameSender = std::function<void(const CanFrame&)>;
// A handler of frames the front-end passes on; true when it took the frame.
using FrameHandler = std::function<bool(const CanFrame&)>;

// Which reset asks for the node id: power-on and reset node (the application), or reset
// communication.
enum class ResetKind : std::uint8_t { kApplication, kCommunication };

struct CanDriveHooks {
    FrameHandler lss;       // 11-bit frames on 0x7E5
    FrameHandler extended;  // every frame with a 29-bit identifier
    // The node id that takes effect at a reset (1..127, or kUnconfiguredNodeId); unset, or any
    // other value: the node id the drive was built with.
    std::function<std::uint8_t(ResetKind)> nodeIdAtReset;
    // The bit rate (kbit/s) the drive runs at after power-on or reset node; unset or 0: unchanged.
    // Asked after nodeIdAtReset(kApplication), before the boot-up message.
    std::function<unsigned()> bitRateAtPowerOn;
    // The drive now runs at a new bit rate (power-on, or the end of the first switch delay of
    // ActivateBitTiming); the glue moves the drive's bus connection to it.
    std::function<void(unsigned kbit)> bitRateChanged;
    // A value change of the drive model (statusword, newest error), after the front-end's own
    // reaction to it, under the front-end's lock (not the model's).
    std::function<void(const sim::DriveEvent&)> valueChanged;
    // A drive event waits for Poll, or a call set a timer (NextDue moved). Runs on any thread,
    // under the model's lock or the front-end's: it must return at once and must not call into
    // the drive.
    std::function<void()> wake;
};

struct CanDriveOptions {
    std::uint8_t nodeId = 0;                     // 1..127; 0: the drive's factory node id
    std::chrono::milliseconds sdoTimeout{1000};  // segmented transfers without a frame end then
    // The time source of every timer; unset: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// A fault of the frames the drive sends.
struct CanFault {
    enum class Kind : std::uint8_t {
        kNone,
        kNoAnswer,  // answers (SDO, node guarding, those of the plugged handlers) are not sent
        kLate,      // answers go out `delay` later (later answers wait behind them)
        kMute,      // nothing is sent at all (the drive still hears and acts)
    };
    Kind kind = Kind::kNone;
    std::chrono::milliseconds delay{0};
    int count = -1;  // kNoAnswer, kLate: how many answers it hits; -1 every one until changed
};

class CanDrive {
  public:
    using Clock = std::chrono::steady_clock;

    // Listens to the drive's events; nothing is sent before Start. Throws std::invalid_argument
    // for a null drive or send function, or a node id above 127.
    CanDrive(std::shared_ptr<sim::SimDrive> drive, FrameSender send, CanDriveOptions options = {});
    ~CanDrive();
    CanDrive(const CanDrive&) = delete;
    CanDrive& operator=(const CanDrive&) = delete;

    // Set the hooks before Start.
    void SetHooks(CanDriveHooks hooks);
    // Comes onto the bus: a powered drive resets its communication and sends its boot-up.
    void Start();

    // One frame from the bus.
    void Receive(const CanFrame& frame);
    // Works off drive events and every timer that is due.
    void Poll();
    // When Poll has to run next; nothing while no timer runs.
    std::optional<Clock::time_point> NextDue() const;

    // Sends a frame of a plugged handler (the LSS slave, the register protocol) as the drive's:
    // nothing before Start or while the drive sends nothing (off, gone, muted, between the switch
    // delays of ActivateBitTiming); an answer also meets the answer faults (kNoAnswer, kLate).
    void Send(const CanFrame& frame, bool answer = true);

    // Node id in effect (kUnconfiguredNodeId when none) and NMT state.
    std::uint8_t NodeId() const;
    NmtState State() const;
    // NMT reset communication, as the command does (the LSS slave uses it).
    void ResetCommunication();
    // LSS activate bit timing: silent for the switch delay, then at the new bit rate (the
    // bitRateChanged hook), silent for the delay again.
    void ActivateBitTiming(unsigned kbit, std::chrono::milliseconds switchDelay);

    void SetFault(const CanFault& fault);
    // SDO requests for index:subindex are answered with the abort code (0 removes it).
    void SetSdoAbort(std::uint16_t index, std::uint8_t subindex, std::uint32_t abortCode);
    void ClearSdoAborts();
    // false: the drive is gone from the bus (hears and sends nothing, its state runs on);
    // true: back again.
    void SetPresent(bool present);
    bool Present() const;

    const std::shared_ptr<sim::SimDrive>& Drive() const { return drive_; }

  private:
    struct Impl;
    const std::shared_ptr<sim::SimDrive> drive_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kinetra::simcan
