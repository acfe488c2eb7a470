// A master's dictionary for the stack tests: device type, error register, the store and restore
// objects and four SDO client objects 0x1280-0x1283 over their client records.
#pragma once

#include <array>
#include <cstdint>

#include "kinetra/nodestack/nodestack.h"

namespace kinetra::nodestack::test {

// A test dictionary of fixed tables whose entries point at this object's own members and at its
// client records.
class SdoDictionary {
  public:
    static constexpr int kClients = 4;

    // Each client's subs 1 to 3 write straight into `clients[n]`, defaulting to kNoCob and kOne.
    // Sub 0 has no variable, so it keeps its constant value of 3.
    SdoDictionary() {
        for (int n = 0; n < kClients; ++n) {
            SdocClient& c = clients[n];
            subs_[n] = {{
                {0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE | OBD_PERSISTENT, &kNoCob, &c.cobIdClientToServer},
                {2, OBD_UNSIGNED32, OBD_READ | OBD_WRITE | OBD_PERSISTENT, &kNoCob, &c.cobIdServerToClient},
                {3, OBD_UNSIGNED8, OBD_READ | OBD_WRITE | OBD_PERSISTENT, &kOne, &c.serverNodeId},
            }};
        }
        // The records go in ascending index order and end with an OBD_END_INDEX record whose sub
        // pointer points at kEndMarker. That makes 5 fixed records, 4 client records and 1 end
        // record, which fills `communication_` exactly.
        int i = 0;
        communication_[i++] = {0x1000, 1, deviceType_, nullptr};
        communication_[i++] = {0x1001, 1, errorRegister_, nullptr};
        communication_[i++] = {0x1010, 4, store_, &CcmCbStore};
        communication_[i++] = {0x1011, 4, restore_, &CcmCbRestore};
        communication_[i++] = {0x1017, 1, producerTime_, &HbpCbConfigHeartbeat};
        for (int n = 0; n < kClients; ++n) {
            communication_[i++] = {static_cast<std::uint16_t>(0x1280 + n), 4, subs_[n].data(), &SdocCbConfigClient};
        }
        communication_[i] = {OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&kEndMarker), nullptr};
    }
    // Copying is deleted because the tables hold pointers into this object; a copy would still
    // point into the original.
    SdoDictionary(const SdoDictionary&) = delete;
    SdoDictionary& operator=(const SdoDictionary&) = delete;

    // Hands the dictionary and the client table to the stack.
    void Configure(CcmModuleParams* params) {
        params->obdCommunication = communication_.data();
        params->sdocTable = clients.data();
        params->sdocCount = kClients;
    }

    std::array<SdocClient, kClients> clients{};
    // Only elements 1 to 3 are bound to store_ and restore_ subs 1 to 3. Element 0 is never used.
    std::uint32_t storeValues[4]{};
    std::uint32_t restoreValues[4]{};

  private:
    static constexpr std::uint8_t kOne = 1;
    static constexpr std::uint8_t kThree = 3;
    static constexpr std::uint32_t kNoCob = 0x80000000u;
    static constexpr std::uint32_t kDeviceType = 0x00020192;
    static constexpr std::uint32_t kZero = 0;
    static constexpr std::uint32_t kEndMarker = OBD_END_MARKER;

    std::uint32_t deviceTypeValue_ = 0;
    std::uint8_t errorRegisterValue_ = 0;
    const ObdSubEntry deviceType_[1] = {{0, OBD_UNSIGNED32, OBD_READ, &kDeviceType, &deviceTypeValue_}};
    const ObdSubEntry errorRegister_[1] = {{0, OBD_UNSIGNED8, OBD_READ, &kZero, &errorRegisterValue_}};
    const ObdSubEntry store_[4] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                                   {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &storeValues[1]},
                                   {2, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &storeValues[2]},
                                   {3, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &storeValues[3]}};
    const ObdSubEntry restore_[4] = {{0, OBD_UNSIGNED8, OBD_READ | OBD_CONST, &kThree, nullptr},
                                     {1, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &restoreValues[1]},
                                     {2, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &restoreValues[2]},
                                     {3, OBD_UNSIGNED32, OBD_READ | OBD_WRITE, &kZero, &restoreValues[3]}};
    static constexpr std::uint16_t kZero16 = 0;
    std::uint16_t producerTimeValue_ = 0;
    const ObdSubEntry producerTime_[1] = {{0, OBD_UNSIGNED16, OBD_READ | OBD_WRITE, &kZero16, &producerTimeValue_}};
    // Filled in the constructor, since every client's sub-table needs the address of its own
    // `clients` element.
    std::array<std::array<ObdSubEntry, 4>, kClients> subs_{};
    std::array<ObdIndexRecord, 5 + kClients + 1> communication_{};
};

}  // namespace kinetra::nodestack::test
