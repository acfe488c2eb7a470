// A recording fake of both transports behind the drive link: it logs every call with its
// arguments, answers with configured results, keeps a register memory that reads and writes use,
// fails chosen transfers, and notices two transfers running at once.
//
// Threads: every member may be used from any thread (one internal mutex); the configured actions
// run outside it.
#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kinetra/link/DriveLink.h"

enum class FakeSide { kCan, kSerial };

struct FakeCall {
    FakeSide side;
    std::string name;                // the table entry, e.g. "open", "readRegister"
    std::vector<std::int64_t> args;  // its integer arguments in order (buffers left out)
};

struct FakeWrite {
    FakeSide side;
    std::uint16_t index;
    std::uint8_t subindex;
    std::vector<std::uint8_t> bytes;
    std::int64_t timeout;  // 0.1 ms units over CAN, -1 over serial (no time-out)
};

class FakeTransport {
  public:
    static FakeTransport& Instance();

    // Forgets calls, results, registers and actions.
    void Reset();
    // Installs both fake tables and the recording sleep into the link.
    void Install();
    // Puts back the link's built-in tables and its real sleep.
    static void Uninstall();

    // The result of an entry from now on (0 unless set).
    void SetResult(FakeSide side, const std::string& name, std::int32_t result);
    // Runs before an entry answers (for scans filling node maps, handlers observing state).
    void SetAction(FakeSide side, const std::string& name, std::function<void()> action);

    // Register memory shared by both sides: reads copy from it, writes store into it. A read of a
    // register that holds nothing fails.
    template <class T>
    void SetRegister(std::uint16_t index, std::uint8_t subindex, T value) {
        std::vector<std::uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        std::lock_guard lock(mutex_);
        registers_[{index, subindex}] = std::move(bytes);
    }
    // The same, ending the register's script (as a write does).
    template <class T>
    void StoreRegister(std::uint16_t index, std::uint8_t subindex, T value) {
        SetRegister(index, subindex, value);
        std::lock_guard lock(mutex_);
        scripts_.erase({index, subindex});
    }
    // Reads of the register answer these values one after the other; the last one then stays
    // (a statusword that walks through the CiA 402 states, an axis that moves). Writes of the
    // register store as usual and end the script.
    template <class T>
    void ScriptRegister(std::uint16_t index, std::uint8_t subindex, const std::vector<T>& values) {
        std::deque<std::vector<std::uint8_t>> script;
        for (const T value : values) {
            std::vector<std::uint8_t> bytes(sizeof(T));
            std::memcpy(bytes.data(), &value, sizeof(T));
            script.push_back(std::move(bytes));
        }
        std::lock_guard lock(mutex_);
        scripts_[{index, subindex}] = std::move(script);
    }
    // What the next read of the register answers (its script's next value, else its memory);
    // nothing when it holds nothing.
    template <class T>
    std::optional<T> PeekRegister(std::uint16_t index, std::uint8_t subindex) const {
        std::lock_guard lock(mutex_);
        const auto script = scripts_.find({index, subindex});
        const std::vector<std::uint8_t>* bytes = nullptr;
        if (script != scripts_.end() && !script->second.empty()) {
            bytes = &script->second.front();
        } else if (const auto found = registers_.find({index, subindex}); found != registers_.end()) {
            bytes = &found->second;
        }
        if (bytes == nullptr) {
            return std::nullopt;
        }
        T value{};
        std::memcpy(&value, bytes->data(), std::min(bytes->size(), sizeof(T)));
        return value;
    }
    // Runs after every write the fake stored, outside its lock (a drive's reaction to a write).
    // Kept across Reset; null removes it.
    void SetWriteHook(std::function<void(const FakeWrite&)> hook);
    void FailRead(std::uint16_t index, std::uint8_t subindex);
    // Reads and writes of the register succeed again.
    void ClearFailures(std::uint16_t index, std::uint8_t subindex);
    // The ordinal-th write since Reset (0-based) fails.
    void FailWriteAt(int ordinal);
    // Every write of the register fails.
    void FailWrite(std::uint16_t index, std::uint8_t subindex);
    // What failed reads and writes answer (-1 unless set).
    void SetFailureResult(std::int32_t result);
    // Each transfer sleeps this long, so that overlapping transfers show.
    void SetTransferDelayUs(int microseconds);

    std::vector<FakeCall> Calls() const;
    // Names of the calls of one side, in order.
    std::vector<std::string> CallNames(FakeSide side) const;
    std::vector<FakeWrite> Writes() const;
    // The value of a write, sign-extended from its width (1, 2 or 4 bytes).
    static std::int64_t SignedValue(const FakeWrite& write);
    std::vector<std::int32_t> Sleeps() const;
    // The largest number of transfers that ran at the same moment.
    int MaxConcurrentTransfers() const;

    // Entry points of the fake tables.
    std::int32_t Call(FakeSide side, const char* name, std::vector<std::int64_t> args);
    std::int32_t Read(FakeSide side, std::uint16_t index, std::uint8_t subindex, void* buffer,
                      std::int32_t size, std::int64_t timeout);
    std::int32_t Write(FakeSide side, std::uint16_t index, std::uint8_t subindex, const void* buffer,
                       std::int32_t size, std::int64_t timeout);
    void Sleep(std::int32_t milliseconds);

  private:
    std::int32_t ResultOf(FakeSide side, const std::string& name) const;
    void RunAction(FakeSide side, const std::string& name);
    void EnterTransfer();
    void LeaveTransfer();

    mutable std::mutex mutex_;
    std::vector<FakeCall> calls_;
    std::map<std::pair<FakeSide, std::string>, std::int32_t> results_;
    std::map<std::pair<FakeSide, std::string>, std::function<void()>> actions_;
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::uint8_t>> registers_;
    std::set<std::pair<std::uint16_t, std::uint8_t>> failedReads_;
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::deque<std::vector<std::uint8_t>>> scripts_;
    std::set<int> failedWrites_;
    std::set<std::pair<std::uint16_t, std::uint8_t>> failedWriteRegisters_;
    std::int32_t failureResult_ = -1;
    int writeCount_ = 0;
    std::vector<FakeWrite> writes_;
    std::vector<std::int32_t> sleeps_;
    std::function<void(const FakeWrite&)> writeHook_;
    int transferDelayUs_ = 0;
    int transfersRunning_ = 0;
    int maxTransfersRunning_ = 0;
};

// The QCoreApplication of the link tests, created before the first test on the main thread.
class QtCoreEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;

  private:
    QCoreApplication* app_ = nullptr;
};

// Runs the main thread's events until done() holds or the bound passes; false on the bound.
bool ProcessEventsUntil(const std::function<bool()>& done, int boundMs = 10000);

// Base fixture: the fake installed and reset, no connection and empty node maps around each test.
class LinkFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    static FakeTransport& Fake() { return FakeTransport::Instance(); }
    // The fake's register reads in order, each as {index, subindex, size, time-out}.
    static std::vector<std::vector<std::int64_t>> Reads();
    // Connects node over CAN or the serial line through the fake, expecting success, and then
    // forgets the connect's calls.
    static void ConnectCan(std::uint8_t node);
    static void ConnectSerial(std::uint8_t node);
};
