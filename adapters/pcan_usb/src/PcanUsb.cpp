// The single-adapter USB stand-in: one channel per adapter, polled without waiting, over the
// virtual CAN bus. Adapter 0 answers to pcan*, adapter 1 to pcan2*.
#include <cstring>
#include <memory>
#include <mutex>

#include "kinetra/adapters/Controller.h"
#include "kinetra/adapters/FailureTable.h"
#include "kinetra/adapters/pcan_usb.h"
#include "kinetra/hub/HubProtocol.h"

using namespace kinetra::adapters;
using namespace kinetra::adapters::pcan;
using kinetra::hub::BusEvent;
using kinetra::hub::CanFrame;
using kinetra::hub::HubMessage;

namespace {

// Transmit queue length of each port. Write never waits, so a frame arriving while the queue is
// full gets kPcanQueueTransmitFull.
constexpr std::size_t kTransmitCapacity = 64;

// Owns one port on the shared controller of its index. mutex_ guards bus_, port_ and
// standardOnly_. Read, Write, Status and ResetClient copy the port out under that lock and then
// work without it.
class Adapter {
  public:
    explicit Adapter(unsigned index) : index_(index) {}

    // The word's high byte is BTR0, so 0x031C gives 125000 bit/s. The rate is stored before the
    // first Join, so the connection opens at it. Later calls only change the rate and mode and
    // empty both queues.
    PcanResult Init(std::uint16_t word, int frameType) {
        const std::uint32_t bitRate =
            BitRateFromBtr(static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF));
        if (bitRate == 0 || (frameType != kPcanInitStandard && frameType != kPcanInitExtended)) {
            return kPcanIllegalParameterValue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bus_) {
            bus_ = Controller::ForIndex(index_);
        }
        if (!bus_->SetBitRate(bitRate)) {
            return kPcanIllegalParameterValue;
        }
        if (!port_) {
            // The port exists before Join so it is registered when messages start arriving. If
            // Join fails, the local port is destroyed and unregistered and port_ stays empty, so
            // the next Init tries again.
            auto port = std::make_shared<Port>(bus_, kPcanReceiveCapacity, kTransmitCapacity);
            if (bus_->Join() != 0) {
                return kPcanIllegalHw;
            }
            port_ = port;
        }
        standardOnly_ = frameType == kPcanInitStandard;
        port_->SetFormats(true, !standardOnly_);  // the adapter filters 29-bit frames in standard mode
        port_->ClearReceive();
        port_->ClearTransmit();
        return kPcanOk;
    }

    // The port is closed before the controller is left; the controller disconnects only at its
    // last Leave. bus_ is kept for the next Init.
    PcanResult Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!port_) {
            return kPcanNoDriver;
        }
        port_->Close();
        port_.reset();
        bus_->Leave();
        return kPcanOk;
    }

    // Polls with a zero timeout. A kLost item becomes kPcanQueueOverrun with a zeroed message, and
    // any other event becomes a status message.
    PcanResult Read(PcanMessage* message) {
        std::shared_ptr<Port> port;
        if (!Current(&port)) {
            return kPcanNoDriver;
        }
        if (message == nullptr) {
            return kPcanIllegalParameterValue;
        }
        RxItem item;  // the port holds only frames of the mode's formats
        if (!port->Receive(item, 0, false)) {
            return kPcanQueueEmpty;
        }
        const HubMessage& received = item.message;
        std::memset(message, 0, sizeof *message);
        if (received.kind == HubMessage::Kind::kFrame) {
            const CanFrame& frame = received.frame;
            message->id = frame.id;
            message->type = static_cast<std::uint8_t>((frame.extended ? kPcanMessageExtended : 0) |
                                                      (frame.remote ? kPcanMessageRemote : 0));
            message->length = frame.len;
            if (!frame.remote) {
                // Copies at most 8 bytes, whatever length the frame claims.
                std::memcpy(message->data, frame.data, std::min<std::size_t>(frame.len, 8));
            }
            return kPcanOk;
        }
        if (received.event == BusEvent::kLost) {
            return kPcanQueueOverrun;
        }
        message->type = kPcanMessageStatus;
        message->length = 4;
        message->data[3] = static_cast<std::uint8_t>(StatusOf(received.event));
        return kPcanOk;
    }

    // Only the extended and remote bits may be set, so a type with kPcanMessageStatus is rejected.
    // An extended frame in standard mode is refused, and the bus-off check uses State, so a joined
    // controller without a hub also gives kPcanBusOff.
    PcanResult Write(const PcanMessage* message) {
        std::shared_ptr<Port> port;
        bool standardOnly = false;
        if (!Current(&port, &standardOnly)) {
            return kPcanNoDriver;
        }
        if (message == nullptr || (message->type & ~(kPcanMessageExtended | kPcanMessageRemote)) != 0 ||
            message->length > 8) {
            return kPcanIllegalParameterValue;
        }
        CanFrame frame;
        frame.id = message->id;
        frame.extended = (message->type & kPcanMessageExtended) != 0;
        frame.remote = (message->type & kPcanMessageRemote) != 0;
        frame.len = message->length;
        if (!kinetra::hub::IsValidFrame(frame) || (frame.extended && standardOnly)) {
            return kPcanIllegalParameterValue;
        }
        if (!frame.remote) {
            std::memcpy(frame.data, message->data, frame.len);
        }
        if (port->Owner().State() == BusEvent::kBusOff) {
            return kPcanBusOff;
        }
        switch (port->Send(frame, 0)) {
            case Port::SendResult::kDone:
                return kPcanOk;
            case Port::SendResult::kFull:
            case Port::SendResult::kTimeout:
                return kPcanQueueTransmitFull;
            case Port::SendResult::kClosed:
                return kPcanNoDriver;
        }
        return kPcanIllegalHw;
    }

    PcanResult Status() {
        std::shared_ptr<Port> port;
        if (!Current(&port)) {
            return kPcanNoDriver;
        }
        return StatusOf(port->Owner().State());
    }

    PcanResult VersionInfo(char* text) const {
        if (text == nullptr) {
            return kPcanIllegalParameterValue;
        }
        // snprintf truncates to kPcanVersionTextSize and always writes a terminating zero.
        std::snprintf(text, kPcanVersionTextSize,
                      "4.2.0.117\nVirtual CAN bus adapter driver\nChannel can%u\nKinetra virtual CAN",
                      index_);
        return kPcanOk;
    }

    // Empties the transmit queue too, not only the receive queue.
    PcanResult ResetClient() {
        std::shared_ptr<Port> port;
        if (!Current(&port)) {
            return kPcanNoDriver;
        }
        port->ClearReceive();
        port->ClearTransmit();
        return kPcanOk;
    }

  private:
    // State only ever holds bus-on, warning, passive or bus-off, so kPcanBusLight comes only from
    // error-frame status messages in Read.
    static PcanResult StatusOf(BusEvent event) {
        switch (event) {
            case BusEvent::kErrorFrame:
                return kPcanBusLight;
            case BusEvent::kErrorWarning:
            case BusEvent::kErrorPassive:
                return kPcanBusHeavy;
            case BusEvent::kBusOff:
                return kPcanBusOff;
            default:
                return kPcanOk;
        }
    }

    // A null port means pcanInit has not succeeded yet, or pcanClose came after it.
    bool Current(std::shared_ptr<Port>* port, bool* standardOnly = nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        *port = port_;
        if (standardOnly != nullptr) {
            *standardOnly = standardOnly_;
        }
        return port_ != nullptr;
    }

    const unsigned index_;
    std::mutex mutex_;
    std::shared_ptr<Controller> bus_;
    std::shared_ptr<Port> port_;
    bool standardOnly_ = false;
};

// Only the export macros call this, with index 0 or 1.
Adapter& AdapterOf(unsigned index) {
    static Adapter adapters[2] = {Adapter(0), Adapter(1)};
    return adapters[index];
}

// A single table serves both adapters; the prefixed function names tell their entries apart.
FailureTable& Failures() {
    static FailureTable table("KINETRA_PCAN_USB_FAIL", kPcanIllegalHw);
    return table;
}

}  // namespace

// An injected failure replaces the whole call before the adapter is touched, so "pcanInit*1" fails
// the first Init without joining any bus.
#define PCAN_FAIL_POINT(name)                         \
    if (const auto failure = Failures().Take(name)) { \
        return static_cast<PcanResult>(*failure);     \
    }

// Both adapters' exports: the same body with the adapter's index and its prefix.
#define PCAN_EXPORTS(prefix, index)                                                                         \
    __attribute__((visibility("default"))) PcanResult prefix##Close(void) {                                 \
        PCAN_FAIL_POINT(#prefix "Close");                                                                   \
        return AdapterOf(index).Close();                                                                    \
    }                                                                                                       \
    __attribute__((visibility("default"))) PcanResult prefix##Init(std::uint16_t btr0btr1, int frameType) { \
        PCAN_FAIL_POINT(#prefix "Init");                                                                    \
        return AdapterOf(index).Init(btr0btr1, frameType);                                                  \
    }                                                                                                       \
    __attribute__((visibility("default"))) PcanResult prefix##Read(PcanMessage* message) {                  \
        PCAN_FAIL_POINT(#prefix "Read");                                                                    \
        return AdapterOf(index).Read(message);                                                              \
    }                                                                                                       \
    __attribute__((visibility("default"))) PcanResult prefix##Status(void) {                                \
        PCAN_FAIL_POINT(#prefix "Status");                                                                  \
        return AdapterOf(index).Status();                                                                   \
    }                                                                                                       \
    __attribute__((visibility("default"))) PcanResult prefix##VersionInfo(char* text) {                     \
        PCAN_FAIL_POINT(#prefix "VersionInfo");                                                             \
        return AdapterOf(index).VersionInfo(text);                                                          \
    }                                                                                                       \
    __attribute__((visibility("default"))) PcanResult prefix##Write(const PcanMessage* message) {           \
        PCAN_FAIL_POINT(#prefix "Write");                                                                   \
        return AdapterOf(index).Write(message);                                                             \
    }                                                                                                       \
    __attribute__((visibility("default"))) PcanResult prefix##ResetClient(void) {                           \
        PCAN_FAIL_POINT(#prefix "ResetClient");                                                             \
        return AdapterOf(index).ResetClient();                                                              \
    }

extern "C" {

// pcan* drives adapter 0 on can0, and pcan2* drives adapter 1 on can1.
PCAN_EXPORTS(pcan, 0)
PCAN_EXPORTS(pcan2, 1)

__attribute__((visibility("default"))) int kinetraPcanFail(const char* table) {
    // A null pointer counts as an empty table, which clears every failure and also stops the
    // environment table from being read later.
    return Failures().Configure(table == nullptr ? "" : table) ? 0 : -1;
}

}  // extern "C"
