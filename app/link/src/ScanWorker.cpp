// The scan-and-connect worker.
#include "kinetra/link/ScanWorker.h"

#include <pthread.h>

#include <system_error>

#include "kinetra/link/DriveLink.h"

namespace {

constexpr std::int32_t kNodeIdMask = 0xFF;
constexpr std::uint32_t kThreadResult = 0;

// Name of the worker thread, as debuggers and ps show it (at most 15 characters).
constexpr char kThreadName[] = "kinetra-scan";

}  // namespace

// Keeps only the low byte of the requested id, so a nodeId of 0x105 gives node 5.
std::uint8_t ScanRequestNodeId(const ScanRequest& request) {
    return static_cast<std::uint8_t>(request.nodeId & kNodeIdMask);
}

std::uint32_t ScanThreadProc(ScanRequest request) {
    const std::uint8_t nodeId = ScanRequestNodeId(request);
    const std::int32_t scan = LinkScanNetwork(request.transport, request.boardType, request.device,
                                              request.channel, request.baudCode, nodeId, request.lss);
    // A connect follows only a successful scan of one node; a failed scan, or a scan of all nodes,
    // posts just the scan result.
    if (scan == kLinkOk && nodeId != kScanAllNodes) {
        const std::int32_t connect = LinkConnect(request.transport, request.boardType, request.device,
                                                 request.channel, request.baudCode, nodeId);
        // The scan result goes out first, so the window sees WM_LINK_SCANDONE before
        // WM_LINK_CONNECTRESULT.
        PostWindowMessage(request.window, WM_LINK_SCANDONE, static_cast<WParam>(request.transport),
                          static_cast<LParam>(scan));
        // A negative result travels as the bits of the signed number.
        PostWindowMessage(request.window, WM_LINK_CONNECTRESULT,
                          static_cast<WParam>(static_cast<LParam>(connect)), static_cast<LParam>(nodeId));
    } else {
        PostWindowMessage(request.window, WM_LINK_SCANDONE, static_cast<WParam>(request.transport),
                          static_cast<LParam>(scan));
    }
    return kThreadResult;
}

// Waits for a scan still in progress, because the thread's lambda captures this.
ScanWorker::~ScanWorker() {
    Join();
}

bool ScanWorker::Start(const ScanRequest& request) {
    if (Running()) {
        return false;
    }
    // Assigning to a std::thread that is still joinable calls std::terminate, so the ended thread
    // is joined first.
    Join();  // the thread of the worker before, which has ended
    // Raised before the thread exists; the thread itself lowers it as its last step.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread([this, request] {
            pthread_setname_np(pthread_self(), kThreadName);
            ScanThreadProc(request);
            running_.store(false, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        // Lowered again when the thread cannot be created, so that a later Start is not refused.
        running_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void ScanWorker::Join() {
    if (thread_.joinable()) {
        thread_.join();
    }
}
