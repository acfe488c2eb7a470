// The scan-and-connect worker: scans a network on a thread of its own, optionally connects one
// node, and reports to a window by posted messages, so that the GUI stays responsive for the
// seconds a scan or a connect takes.
//
// What the worker posts, in this order, to the window of its request:
// - WM_LINK_SCANSTEP while it scans (through the link, to the link's notify window);
// - WM_LINK_SCANDONE (wParam the transport, lParam the LinkScanNetwork result);
// - when the scan succeeded and the request names a node: WM_LINK_CONNECTRESULT (wParam the
//   LinkConnect result, lParam the node id).
// Posts from one thread reach the window in posting order, so the scan's done message is always
// handled before the connect result.
//
// Threads: ScanWorker belongs to one thread (the GUI thread): Start, Running and Join are called
// there. The worker thread works on its own copy of the request and touches nothing of its owner;
// it runs the link (LinkScanNetwork writes the network's node map while it runs, see
// NodeRecords.h) and only posts. Running() reads an atomic flag that the worker clears as its last
// step. Join and the destructor block until the worker has ended, which takes as long as the scan
// and the connect do (the transports bound both).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "kinetra/link/LinkConstants.h"
#include "kinetra/link/WindowMessage.h"

// One scan, and the connect that may follow it.
struct ScanRequest {
    WindowHandle window;  // receiver of the results
    Transport transport = kTransportNone;
    std::int32_t boardType = 0;  // CAN BoardType; 0 for serial
    std::int32_t device = 0;     // CAN adapter index, or serial COM-port index
    std::int32_t channel = 0;    // CAN channel; 0 for serial
    std::int32_t baudCode = 0;   // CAN bit-timing index, or serial baud code
    std::int32_t nodeId = 0;     // node to scan and then connect (low byte); 0 scans all, connects none
    std::int32_t lss = 0;        // CAN only: 1 scans by LSS, 0 by SDO
};

// The node id a request names: the low byte of its node-id field.
std::uint8_t ScanRequestNodeId(const ScanRequest& request);

// The worker's work on the calling thread: LinkScanNetwork; when it succeeded and the request
// names a node, LinkConnect of that node; then the posts described above. Returns 0. Blocks for
// the scan and the connect.
std::uint32_t ScanThreadProc(ScanRequest request);

// Runs ScanThreadProc on a thread of its own, one scan at a time.
class ScanWorker {
  public:
    ScanWorker() = default;
    // Joins a running worker (see Join).
    ~ScanWorker();
    ScanWorker(const ScanWorker&) = delete;
    ScanWorker& operator=(const ScanWorker&) = delete;

    // Starts a worker on a copy of request. False, with nothing started, while a worker runs or
    // when no thread can be started. Reaps the thread of a worker that has ended.
    bool Start(const ScanRequest& request);

    // Whether a worker runs: from Start until the worker has posted its last message.
    bool Running() const { return running_.load(std::memory_order_acquire); }

    // Waits until the worker (if any) has ended.
    void Join();

  private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};
