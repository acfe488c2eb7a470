/*
 * Supplies fake CAN and serial transport tables. Every entry appends its own name to a shared call
 * log and returns 0 or a configured answer, and register reads also copy a configured value into
 * the caller's buffer. Install hands both tables and a sleep that returns at once to the link,
 * then empties the log and the answers. Reset empties the answers, disconnects through the link
 * when a transport is current, and only then empties the log, so a test starts with no calls
 * recorded from the disconnect.
 */
#include "FakeLink.h"

#include <algorithm>
#include <cstring>

#include "kinetra/link/DriveLink.h"

namespace fake_link {
namespace {

// Logs the call and returns answer, which is 0 unless the caller passes a configured one.
std::int32_t Record(const char* call, std::int32_t answer = 0) {
    Calls().emplace_back(call);
    return answer;
}

std::int32_t Read(const char* call, void* buffer, std::int32_t size) {
    Calls().emplace_back(call);
    // A non-zero readRegister answer fails the read and leaves the buffer as it was.
    if (Answer().readRegister != 0) {
        return Answer().readRegister;
    }
    const std::uint32_t value = Answer().registerValue;
    // Copies at most the four bytes of registerValue: a size of 2 copies two bytes, and a size of
    // 8 copies four and leaves the other four bytes of the buffer untouched.
    std::memcpy(buffer, &value, static_cast<std::size_t>(std::min<std::int32_t>(size, sizeof value)));
    return 0;
}

// Brace initialization fills the table's members in declaration order, so the lambdas must stay in
// CanTransport's order; every parameter is ignored except a read's buffer and size.
const CanTransport kCan = {
    [] { return Record("can.getStackVersion"); },
    [](std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return Record("can.open"); },
    [] { return Record("can.close"); },
    [](std::uint8_t, std::int32_t) { return Record("can.connectNode"); },
    [] { return Record("can.disconnectNode"); },
    [](std::uint16_t, std::uint8_t, void* buffer, std::int32_t size, std::uint32_t) {
        return Read("can.readRegister", buffer, size);
    },
    [](std::uint16_t, std::uint8_t, const void*, std::int32_t, std::uint32_t) {
        return Record("can.writeRegister");
    },
    [](std::uint8_t) { return Record("can.sdoScan"); },
    [] { return Record("can.lssScan"); },
    [](std::uint8_t) { return Record("can.changeNodeId"); },
    [](std::int32_t) { return Record("can.changeBitRate"); },
    [] { return Record("can.lssStore"); },
    [] { return Record("can.storeParameters"); },
    [] { return Record("can.restoreDefaults"); },
    [] { return Record("can.resetNode"); },
};

// Only initLibrary takes a configured answer here; the serial read shares Read with the CAN table.
const SerialTransport kSerial = {
    [] { return Record("serial.initLibrary", Answer().serialInitLibrary); },
    [] { return Record("serial.closeLibrary"); },
    [](std::uint8_t, std::uint8_t, std::int32_t) { return Record("serial.open"); },
    [] { return Record("serial.close"); },
    [](std::uint8_t, std::int32_t) { return Record("serial.connectNode"); },
    [] { return Record("serial.disconnectNode"); },
    [](std::uint16_t, std::uint8_t, void* buffer, std::int32_t size, std::int32_t) {
        return Read("serial.readRegister", buffer, size);
    },
    [](std::uint16_t, std::uint8_t, const void*, std::int32_t) { return Record("serial.writeRegister"); },
    [](std::uint8_t) { return Record("serial.enumerate"); },
    [](std::uint8_t) { return Record("serial.setNodeId"); },
    [](std::int32_t) { return Record("serial.setBaudRate"); },
    [] { return Record("serial.storeParameters"); },
    [] { return Record("serial.restoreDefaults"); },
    [] { return Record("serial.resetNode"); },
};

}  // namespace

// A function-local static, built on first use and kept across tests until Install or Reset clears
// it.
std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

Answers& Answer() {
    static Answers answers;
    return answers;
}

void Install() {
    LinkInstallCanTransport(&kCan);
    LinkInstallSerialTransport(&kSerial);
    LinkInstallSleep([](std::int32_t) {});
    Calls().clear();
    Answer() = {};
}

void Reset() {
    Answer() = {};
    // The answers are already cleared at this point, so the disconnect's transport calls get
    // success answers.
    if (CurrentTransport.load() != kTransportNone) {
        LinkDisconnect();
    }
    Calls().clear();
}

// True only when LinkConnect reports kLinkOk.
bool ConnectCan(std::uint8_t nodeId) {
    return LinkConnect(kTransportCan, 11, 0, 0, 0, nodeId) == kLinkOk;
}

bool ConnectSerial(std::uint8_t nodeId) {
    return LinkConnect(kTransportSerial, 0, 0, 0, 0, nodeId) == kLinkOk;
}

void Uninstall() {
    LinkInstallCanTransport(nullptr);
    LinkInstallSerialTransport(nullptr);
    LinkInstallSleep(nullptr);
}

}  // namespace fake_link
