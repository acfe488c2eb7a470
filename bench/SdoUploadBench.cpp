// Upload of every register of family k204 by SDO through the whole CAN path: Nodestack's SDO
// client, libcanbridge.so, the Vcigate back-end over its adapter stand-in and the virtual CAN bus
// with 1 Mbit/s bus-time emulation, to a simulated drive on the bus. Each register is one
// expedited upload (two frames), polled to its end. Then the same upload through the drive link
// with the program's CAN transport (connect, then one link read per register, as the program's
// upload does). Before both, the floor they are measured against: a plain hub client that sends
// each request frame itself and blocks until the drive's answer (the bus and the simulated drive
// alone). Prints registers per second, the ratio to the wire limit (the bus time of both frames of
// every register) and, for each path, the median of five passes against the goal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BenchBus.h"
#include "kinetra/families/FamilyTables.h"
#include "kinetra/hub/Hub.h"
#include "kinetra/hub/HubClient.h"
#include "kinetra/hub/HubProtocol.h"
#include "kinetra/link/CanTransport.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/MasterDictionary.h"
#include "kinetra/sim/SimConstants.h"
#include "kinetra/sim/SimDrive.h"
#include "kinetra/simcan/HubDrive.h"

namespace {

namespace sim = kinetra::sim;
namespace hub = kinetra::hub;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kNode = 1;
constexpr unsigned kKbit = 1000;
constexpr std::uint32_t kVcigate = 18;
constexpr std::uint32_t kTimeout = 2000;  // 200 ms, in 0.1 ms
constexpr int kLinkTimeoutMs = 200;       // the program's time-out of every upload read
constexpr int kRawTimeoutMs = 200;        // the plain client's wait for each answer
constexpr int kPasses = 5;
constexpr double kGoal = 2000;  // registers per second
constexpr std::uint16_t kBtrTable[9] = {0x1400, 0x1600, 0x3A00, 0x3A01, 0x3A03,
                                        0x4D43, 0x4D47, 0x4D53, 0x4D67};

std::vector<CdrvFrame> frameSlots(40);
std::vector<CobEntry> cobs(260);

std::atomic<bool> started{false};
int AppEvent(int source, int, std::uintptr_t, int, int) {
    if (source == CCM_SOURCE_STARTED) {
        started.store(true);
    }
    return 0;
}

int Configure(CcmModuleParams* params) {
    params->driver.queueA = &frameSlots[0];
    params->driver.queueASlots = 10;
    params->driver.ring1 = &frameSlots[10];
    params->driver.ring1Slots = 10;
    params->driver.queueB = &frameSlots[20];
    params->driver.queueBSlots = 10;
    params->driver.ring2 = &frameSlots[30];
    params->driver.ring2Slots = 10;
    params->cob.receive = &cobs[0];
    params->cob.receiveCount = 130;
    params->cob.transmit = &cobs[130];
    params->cob.transmitCount = 130;
    kinetra::link::ConfigureMasterDictionary(params);
    return 0;
}

struct Register {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t width;
};

// The expedited upload request of the register.
hub::CanFrame UploadRequest(const Register& r) {
    hub::CanFrame request;
    request.id = 0x600 + kNode;
    request.len = 8;
    request.data[0] = 0x40;
    request.data[1] = static_cast<std::uint8_t>(r.index);
    request.data[2] = static_cast<std::uint8_t>(r.index >> 8);
    request.data[3] = r.subindex;
    return request;
}

// Bus time in microseconds of the request and of an expedited answer of the register's width.
double WireMicros(const Register& r) {
    const hub::CanFrame request = UploadRequest(r);
    hub::CanFrame answer = request;
    answer.id = 0x580 + kNode;
    answer.data[0] = static_cast<std::uint8_t>(0x43 | ((4 - r.width) << 2));
    return (hub::FrameBitCount(request) + hub::FrameBitCount(answer)) * 1000.0 / kKbit;
}

// One upload straight over the bus: the request frame, then a blocking wait for the drive's
// answer to that object. True when the answer is an expedited upload of the register.
bool RawUpload(hub::HubClient& client, const Register& r) {
    const hub::CanFrame request = UploadRequest(r);
    if (!client.Send(request)) {
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRawTimeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        hub::HubMessage message;
        if (left <= 0 ||
            client.Receive(message, static_cast<int>(left) + 1) != hub::ReceiveResult::kMessage) {
            return false;
        }
        const hub::CanFrame& answer = message.frame;
        if (message.kind != hub::HubMessage::Kind::kFrame || answer.id != 0x580u + kNode || answer.len != 8 ||
            answer.data[1] != request.data[1] || answer.data[2] != request.data[2] ||
            answer.data[3] != request.data[3]) {
            continue;  // another node's frame, or a heartbeat
        }
        return (answer.data[0] & 0xE3) == 0x43;
    }
}

// One upload, polled until it is no longer busy; true when it is done.
bool Upload(const Register& r) {
    std::uint8_t buffer[4] = {};
    const SdoTransfer t{static_cast<std::uint16_t>(0x1280 + kNode),
                        r.index,
                        r.subindex,
                        buffer,
                        r.width,
                        kTimeout,
                        SDO_UPLOAD,
                        nullptr};
    if (CcmSdocStartTransfer(&t) != CCM_OK) {
        return false;
    }
    std::uint32_t state = SDO_BUSY;
    std::uint32_t abortCode = 0;
    while (state == SDO_BUSY) {
        std::this_thread::yield();
        if (CcmSdocGetState(t.client, &state, &abortCode) != CCM_OK) {
            return false;
        }
    }
    return state == SDO_DONE;
}

// Five passes of read over every register; prints each pass and the summary lines of the path
// named name. False when a read failed.
bool RunPasses(const char* name, const std::vector<Register>& registers, double wireLimit,
               const std::function<bool(const Register&)>& read) {
    std::vector<double> rates;
    int failures = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        const auto start = Clock::now();
        for (const Register& r : registers) {
            failures += read(r) ? 0 : 1;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rates.push_back(registers.size() / seconds);
        std::printf("  %s pass %d: %.0f registers/s\n", name, pass + 1, rates.back());
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    std::printf("%s median %.0f registers/s, ratio %.2f\n", name, median, median / wireLimit);
    std::printf("goal %.0f registers/s: %s%s\n", kGoal, median >= kGoal ? "met" : "missed",
                failures != 0 ? " (with failed uploads)" : "");
    if (failures != 0) {
        std::printf("%d uploads failed\n", failures);
    }
    return failures == 0;
}

// The same upload through the drive link and the program's CAN transport (Vcigate, adapter 0,
// channel 0, 1 Mbit/s).
bool RunLinkPasses(const std::vector<Register>& registers, double wireLimit) {
    if (!InstallCanTransport() || LinkConnect(kTransportCan, kVcigate, 0, 0, 0, kNode) != kLinkOk) {
        std::printf("link: the drive did not connect\n");
        return false;
    }
    const bool ok = RunPasses("link", registers, wireLimit, [](const Register& r) {
        std::uint8_t buffer[4] = {};
        return LinkReadRegister(r.index, r.subindex, buffer, r.width, kLinkTimeoutMs) == kLinkOk;
    });
    LinkDisconnect();
    return ok;
}

}  // namespace

int main() {
    const std::unique_ptr<hub::Hub> busOwner = kinetra::bench::StartBenchBus();
    if (!busOwner) {
        return 1;
    }
    hub::Hub& bus = *busOwner;

    sim::DriveConfig config;
    config.family = DriveFamily::kK204;
    config.nodeId = kNode;
    config.canBitTiming = static_cast<std::uint8_t>(sim::CanBitTimingOfKbit(kKbit));
    kinetra::simcan::HubDriveOptions driveOptions;
    driveOptions.bus = "can0";
    driveOptions.hubAddress = bus.Address();
    kinetra::simcan::HubDrive drive(std::make_shared<sim::SimDrive>(config), driveOptions);
    if (drive.Start() != 0) {
        std::fprintf(stderr, "the simulated drive did not join the bus\n");
        return 1;
    }

    std::vector<Register> registers;
    double wireMicros = 0;
    for (const FamilyRow& row : FamilyRows(DriveFamily::kK204)) {
        if (!IsRowInVariant(row, false)) {
            continue;
        }
        const Register r{row.index, row.subindex, RegisterTypeWidth(row.dataType)};
        registers.push_back(r);
        wireMicros += WireMicros(r);
    }
    const double wireLimit = registers.size() / (wireMicros / 1e6);
    std::printf(
        "Upload of family k204 by SDO: %zu registers, %.0f us on the bus at %u kbit/s, wire limit %.0f "
        "registers/s\n",
        registers.size(), wireMicros, kKbit, wireLimit);

    bool raw = false;
    {
        hub::HubClient client;
        if (client.Open("can0", kKbit, bus.Address()) != 0 || !bus.WaitForParticipants("can0", 2, 3000)) {
            std::fprintf(stderr, "the plain client did not join the bus\n");
            return 1;
        }
        raw = RunPasses("raw", registers, wireLimit,
                        [&client](const Register& r) { return RawUpload(client, r); });
    }

    CcmInitRecord record{};
    record.nodeId = 127;
    record.bitTimingIndex = 0;
    record.btrTable = kBtrTable;
    record.boardType = kVcigate;
    record.moduleConfig = &Configure;
    record.nmtMaster = 1;
    record.appEvent = &AppEvent;
    if (const int result = CcmInitCANopen(&record, 1); result != CCM_OK) {
        std::fprintf(stderr, "the stack did not start: %d\n", result);
        return 1;
    }
    // The master's own initialisation resets its clients: define them after it.
    for (int waited = 0; !started.load() && waited < 3000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bus.WaitForParticipants("can0", 2, 3000);
    const SdocClientEntry client{0x0F,           kTimeout,       static_cast<std::uint16_t>(0x1280 + kNode),
                                 0x580u + kNode, 0x600u + kNode, kNode};
    if (CcmSdocDefineClientTab(&client, 1) != CCM_OK) {
        std::fprintf(stderr, "the SDO client was refused\n");
        CcmShutDownCANopen();
        return 1;
    }

    const bool sdo = RunPasses("sdo", registers, wireLimit, Upload);
    CcmShutDownCANopen();
    const bool link = RunLinkPasses(registers, wireLimit);
    drive.Stop();
    return raw && sdo && link ? 0 : 1;
}
