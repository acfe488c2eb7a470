// A scripted stand-in for the CAN driver bridge: frames the bus delivers, the bridge status, the
// results of each call, and a log of what the stack called.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Cdrv.h"

namespace kinetra::nodestack::test {

class FakeBridge {
  public:
    // The device handle the fake's CDrv_InitializeEx gives.
    static constexpr int kHandle = 7;

    FakeBridge();
    ~FakeBridge();
    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    // Scripted results.
    void SetVersion(int version);
    void SetInitializeResult(int result);
    void SetShutDownResult(int result);
    void SetReinitResult(int result);
    void SetWriteResult(int result);
    void SetStatus(int status);
    // Status polls wait inside CDrv_StatusEx until LetStatusPollsGo, at once or from the next frame
    // read on: the stack's receive thread then stops before a pass reads anything, or between the
    // frames a pass queued and its wake of the process thread.
    void HoldStatusPolls();
    void HoldStatusPollsAfterNextRead();
    void LetStatusPollsGo();
    // The status polls waiting inside CDrv_StatusEx now.
    std::size_t HeldStatusPolls() const;
    // Frames the bus delivers, read one per CDrv_ReadEx.
    void Deliver(const std::vector<CdrvMessage>& frames);
    // Calls the driver event callback of the last start-up record, as a bridge with a receive
    // thread does when something arrived; `device` defaults to the handle the fake gives.
    void RaiseDriverEvent(int event, int device = kHandle);
    // Runs `hook` inside every later CDrv_ShutDownEx, outside the fake's lock (a bridge that ends
    // its receive thread there).
    void SetShutDownHook(std::function<void()> hook);
    static CdrvMessage Data(std::uint32_t id, std::vector<std::uint8_t> bytes, std::uint8_t flags = 0);

    // What the stack did.
    std::vector<CdrvMessage> Sent() const;
    CdrvInitRecord LastInitRecord() const;
    int Count(const std::string& call) const;
    std::size_t Pending() const;
    // Every delivered frame was read and a status poll followed the last read: the receive thread
    // has queued the frames of the pass that read it (it wakes the process thread after the poll).
    bool Settled() const;
    // Every status poll, also those the log folds into one entry.
    std::size_t StatusPolls() const;
    // The calls in order: "init", "shutdown", "reinit", "write", "read <id>" for a frame read,
    // "status" for each status poll.
    std::vector<std::string> Log() const;
    void ClearLog();
    // Forgets the frames sent so far.
    void ClearSent();

    // Waits (generous deadline) until `done` holds; the check runs under the bridge's lock.
    bool WaitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

    static const CdrvBridge& Table();

  private:
    static FakeBridge*& Instance();
    static int GetVersion();
    static int InitializeEx(int* handle, CdrvInitRecord* record);
    static int ShutDownEx(int handle);
    static int ReinitCANControllerEx(int handle);
    static int WriteEx(int handle, const CdrvMessage* message);
    static int ReadEx(int handle, CdrvMessage* message);
    static int StatusEx(int handle);
    void Note(const std::string& entry);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    int version_ = 1;
    int initializeResult_ = 0;
    int shutDownResult_ = 0;
    int reinitResult_ = 0;
    int writeResult_ = 0;
    int status_ = 0;
    std::size_t statusPolls_ = 0;
    enum class Hold { kNone, kAfterNextRead, kNow };
    Hold holdPolls_ = Hold::kNone;
    std::size_t heldPolls_ = 0;
    std::deque<CdrvMessage> incoming_;
    std::vector<CdrvMessage> sent_;
    CdrvInitRecord record_{};
    std::vector<std::string> log_;
    std::function<void()> shutDownHook_;
};

}  // namespace kinetra::nodestack::test
