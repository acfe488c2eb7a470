// The master's object dictionary: every object single (no array entries), values in static memory,
// the statusword and target-position arrays as variable records that the transport binds, and the
// PDO objects over the PDO records.
#include "kinetra/link/MasterDictionary.h"

#include <array>
#include <vector>

namespace kinetra::link {
namespace {

constexpr std::uint8_t kRo = OBD_READ;
constexpr std::uint8_t kRw = OBD_READ | OBD_WRITE;
constexpr std::uint8_t kConst = OBD_READ | OBD_CONST;
constexpr std::uint8_t kRwp = OBD_READ | OBD_WRITE | OBD_PERSISTENT;
constexpr std::uint8_t kRwVar = OBD_READ | OBD_WRITE | OBD_MAPPABLE | OBD_VAR;

constexpr char kDeviceName[] = "Kinetra CANopen Master";
constexpr char kSoftwareVersion[] = "V1.0";

// Default values the entries point at.
struct Defaults {
    std::uint8_t zero8 = 0;
    std::uint16_t zero16 = 0;
    std::uint32_t zero32 = 0;
    std::uint8_t one8 = 1;
    std::uint8_t two = 2;
    std::uint8_t three = 3;
    std::uint8_t four = 4;
    std::uint8_t five = 5;
    std::uint8_t asynchronous = 255;
    std::uint8_t nodes = kMasterNodes;
    std::uint32_t deviceType = kMasterDeviceType;
    std::uint32_t syncId = 0x80;
    std::uint32_t notValid = 0x80000000u;
    std::uint32_t vendor = kMasterVendorId;
    std::uint32_t revision = kMasterRevision;
    std::uint32_t serial = kMasterSerialNumber;
    ObdStringDescriptor name{sizeof kDeviceName, kDeviceName};
    ObdStringDescriptor version{sizeof kSoftwareVersion, kSoftwareVersion};
    std::uint32_t endMarker = OBD_END_MARKER;
};

// The current values of the application's own objects.
struct Values {
    std::uint32_t deviceType = 0;
    std::uint8_t errorRegister = 0;
    std::uint8_t errorCount = 0;
    std::array<std::uint32_t, kMasterErrorHistory> errorField{};
    std::uint32_t syncId = 0;
    std::uint32_t syncCycle = 0;
    std::uint32_t syncWindow = 0;
    std::array<std::uint32_t, 3> store{};
    std::array<std::uint32_t, 3> restore{};
    std::uint32_t emergencyId = 0;
    std::array<std::uint32_t, kMasterNodes> consumerHeartbeat{};
    std::uint16_t producerHeartbeat = 0;
    std::array<std::uint32_t, 4> identity{};
    std::uint8_t targetPositionCount = 0;
    std::array<ObdVarRecord, kMasterNodes> status0x5040{};
    std::array<ObdVarRecord, kMasterNodes> status0x5041{};
    std::array<ObdVarRecord, kMasterNodes> targetPosition{};
};

class Dictionary {
  public:
    Dictionary() {
        BuildCommunication();
        BuildManufacturer();
        BuildProfile();
    }

    void Configure(CcmModuleParams* params) {
        params->obdCommunication = communication_.data();
        params->obdManufacturer = manufacturer_.data();
        params->obdProfile = profile_.data();
        params->sdocTable = clients_.data();
        params->sdocCount = static_cast<std::uint8_t>(kMasterSdoClients);
        params->rpdoTable = rpdos_.data();
        params->rpdoCount = static_cast<std::uint16_t>(kMasterPdos);
        params->tpdoTable = tpdos_.data();
        params->tpdoCount = static_cast<std::uint16_t>(kMasterPdos);
        params->emcpErrorHistory = history_.data();
        params->emcpErrorHistoryDepth = static_cast<std::uint8_t>(kMasterErrorHistory);
        params->sdosTable = servers_.data();
        params->sdosCount = static_cast<std::uint8_t>(servers_.size());
        params->hbcTable = consumers_.data();
        params->hbcCount = static_cast<std::uint8_t>(kMasterNodes);
        params->emccTable = emergencyProducers_.data();
        params->emccCount = static_cast<std::uint8_t>(kMasterEmergencyProducers);
        params->nmtmSlaveTable = slaves_.data();
        params->nmtmSlaveCount = static_cast<std::uint8_t>(kMasterSlaves);
    }

    PdoRecord& Rpdo(int n) { return rpdos_[static_cast<std::size_t>(n)]; }
    PdoRecord& Tpdo(int n) { return tpdos_[static_cast<std::size_t>(n)]; }

    SdocClient& Client(int n) { return clients_[static_cast<std::size_t>(n)]; }

  private:
    // Each object's entries live in their own vector, kept for the life of the process.
    const ObdSubEntry* Entries(std::vector<ObdSubEntry> entries) {
        entries_.push_back(std::move(entries));
        return entries_.back().data();
    }

    void Add(std::vector<ObdIndexRecord>& table, std::uint16_t index, std::vector<ObdSubEntry> entries,
             ObdObjectCallback callback = nullptr) {
        const auto count = static_cast<std::uint8_t>(entries.size());
        table.push_back({index, count, Entries(std::move(entries)), callback});
    }

    void End(std::vector<ObdIndexRecord>& table) {
        table.push_back({OBD_END_INDEX, 0, reinterpret_cast<const ObdSubEntry*>(&d_.endMarker), nullptr});
    }

    // Sub 0 a constant count, subs 1..n of one type each.
    template <typename T>
    std::vector<ObdSubEntry> Record(const std::uint8_t* count, std::uint8_t type, std::uint8_t flags,
                                    const void* initial, T* values, std::size_t n) {
        std::vector<ObdSubEntry> entries{{0, OBD_UNSIGNED8, kConst, count, nullptr}};
        for (std::size_t i = 0; i < n; ++i) {
            entries.push_back({static_cast<std::uint8_t>(i + 1), type, flags, initial, &values[i]});
        }
        return entries;
    }

    void BuildCommunication() {
        auto& t = communication_;
        t.reserve(17 + kMasterSdoClients + 4 * kMasterPdos);
        Add(t, 0x1000, {{0, OBD_UNSIGNED32, kRo, &d_.deviceType, &v_.deviceType}});
        Add(t, 0x1001, {{0, OBD_UNSIGNED8, kRo, &d_.zero8, &v_.errorRegister}});
        auto errorField =
            Record(&d_.four, OBD_UNSIGNED32, kRo, &d_.zero32, v_.errorField.data(), kMasterErrorHistory);
        errorField[0] = {0, OBD_UNSIGNED8, kRw, &d_.zero8, &v_.errorCount};
        Add(t, 0x1003, std::move(errorField), &EmcpCbPreDefinedErrorField);
        Add(t, 0x1005, {{0, OBD_UNSIGNED32, kRw, &d_.syncId, &v_.syncId}}, &PdoCbCfgSyncId);
        Add(t, 0x1006, {{0, OBD_UNSIGNED32, kRw, &d_.zero32, &v_.syncCycle}}, &PdoCbCfgSyncCycle);
        Add(t, 0x1007, {{0, OBD_UNSIGNED32, kRw, &d_.zero32, &v_.syncWindow}}, &PdoCbCfgSyncWindow);
        Add(t, 0x1008, {{0, OBD_VISIBLE_STRING, kConst, &d_.name, nullptr}});
        Add(t, 0x100A, {{0, OBD_VISIBLE_STRING, kConst, &d_.version, nullptr}});
        Add(t, 0x1010, Record(&d_.three, OBD_UNSIGNED32, kRw, &d_.zero32, v_.store.data(), 3), &CcmCbStore);
        Add(t, 0x1011, Record(&d_.three, OBD_UNSIGNED32, kRw, &d_.zero32, v_.restore.data(), 3), &CcmCbRestore);
        Add(t, 0x1014, {{0, OBD_UNSIGNED32, kRw, &d_.notValid, &v_.emergencyId}}, &EmcpCbConfigEmergencyId);
        Add(t, 0x1016, Record(&d_.nodes, OBD_UNSIGNED32, kRw, &d_.zero32, v_.consumerHeartbeat.data(), kMasterNodes),
            &HbcCbConfigHeartbeat);
        Add(t, 0x1017, {{0, OBD_UNSIGNED16, kRw, &d_.zero16, &v_.producerHeartbeat}}, &HbpCbConfigHeartbeat);
        Add(t, 0x1018, {{0, OBD_UNSIGNED8, kConst, &d_.four, nullptr},
                        {1, OBD_UNSIGNED32, kRo, &d_.vendor, &v_.identity[0]},
                        {2, OBD_UNSIGNED32, kRo, &d_.zero32, &v_.identity[1]},
                        {3, OBD_UNSIGNED32, kRo, &d_.revision, &v_.identity[2]},
                        {4, OBD_UNSIGNED32, kRo, &d_.serial, &v_.identity[3]}});
        // The default SDO server: the stack sets its COB-IDs from the master's node id.
        SdosServer& server = servers_[0];
        Add(t, 0x1200,
            {{0, OBD_UNSIGNED8, kConst, &d_.two, nullptr},
             {1, OBD_UNSIGNED32, kRo, &d_.notValid, &server.cobIdClientToServer},
             {2, OBD_UNSIGNED32, kRo, &d_.notValid, &server.cobIdServerToClient}},
            &SdosCbConfigServer);
        for (int n = 0; n < kMasterSdoClients; ++n) {
            SdocClient& c = clients_[static_cast<std::size_t>(n)];
            Add(t, static_cast<std::uint16_t>(0x1280 + n),
                {{0, OBD_UNSIGNED8, kConst, &d_.three, nullptr},
                 {1, OBD_UNSIGNED32, kRwp, &d_.notValid, &c.cobIdClientToServer},
                 {2, OBD_UNSIGNED32, kRwp, &d_.notValid, &c.cobIdServerToClient},
                 {3, OBD_UNSIGNED8, kRwp, &d_.one8, &c.serverNodeId}},
                &SdocCbConfigClient);
        }
        // Communication objects first, then the mapping objects, each in index order.
        for (int n = 0; n < kMasterPdos; ++n) {
            Add(t, static_cast<std::uint16_t>(0x1400 + n), Communication(Rpdo(n)), &PdoCbConfigCommu);
        }
        for (int n = 0; n < kMasterPdos; ++n) {
            Add(t, static_cast<std::uint16_t>(0x1600 + n), Mapping(Rpdo(n)), &PdoCbConfigMapp);
        }
        for (int n = 0; n < kMasterPdos; ++n) {
            Add(t, static_cast<std::uint16_t>(0x1800 + n), Communication(Tpdo(n)), &PdoCbConfigCommu);
        }
        for (int n = 0; n < kMasterPdos; ++n) {
            Add(t, static_cast<std::uint16_t>(0x1A00 + n), Mapping(Tpdo(n)), &PdoCbConfigMapp);
        }
        End(t);
    }

    // A PDO's communication parameters: COB-ID, transmission type, inhibit time, event timer.
    std::vector<ObdSubEntry> Communication(PdoRecord& pdo) {
        return {{0, OBD_UNSIGNED8, kConst, &d_.five, nullptr},
                {1, OBD_UNSIGNED32, kRw, &d_.notValid, &pdo.cobId},
                {2, OBD_UNSIGNED8, kRw, &d_.asynchronous, &pdo.transmissionType},
                {3, OBD_UNSIGNED16, kRw, &d_.zero16, &pdo.inhibitTime},
                {5, OBD_UNSIGNED16, kRw, &d_.zero16, &pdo.eventTimer}};
    }

    // A PDO's mapping: the count, then up to eight mapping values.
    std::vector<ObdSubEntry> Mapping(PdoRecord& pdo) {
        std::vector<ObdSubEntry> entries{{0, OBD_UNSIGNED8, kRw, &d_.zero8, &pdo.mappingCount}};
        for (std::uint8_t sub = 1; sub <= 8; ++sub) {
            entries.push_back({sub, OBD_UNSIGNED32, kRw, &d_.zero32, &pdo.mapping[sub - 1].value});
        }
        return entries;
    }

    void BuildManufacturer() {
        auto& t = manufacturer_;
        Add(t, 0x5040,
            Record(&d_.nodes, OBD_UNSIGNED16, kRwVar, nullptr, v_.status0x5040.data(), kMasterNodes));
        Add(t, 0x5041,
            Record(&d_.nodes, OBD_UNSIGNED16, kRwVar, nullptr, v_.status0x5041.data(), kMasterNodes));
        End(t);
    }

    void BuildProfile() {
        auto& t = profile_;
        auto positions = Record(&d_.zero8, OBD_INTEGER32, kRwVar, nullptr, v_.targetPosition.data(), kMasterNodes);
        positions[0] = {0, OBD_UNSIGNED8, kRw, &d_.zero8, &v_.targetPositionCount};
        Add(t, 0x607A, std::move(positions));
        End(t);
    }

    Defaults d_;
    Values v_;
    std::array<SdocClient, kMasterSdoClients> clients_{};
    std::array<PdoRecord, kMasterPdos> rpdos_{};
    std::array<PdoRecord, kMasterPdos> tpdos_{};
    std::array<std::uint8_t*, kMasterErrorHistory> history_{};  // the stack fills in 0x1003 sub 1..n
    std::array<SdosServer, 1> servers_{};
    std::array<HbcRecord, kMasterNodes> consumers_{};
    std::array<EmccRecord, kMasterEmergencyProducers> emergencyProducers_{};
    std::array<NmtmSlave, kMasterSlaves> slaves_{};
    std::vector<std::vector<ObdSubEntry>> entries_;
    std::vector<ObdIndexRecord> communication_;
    std::vector<ObdIndexRecord> manufacturer_;
    std::vector<ObdIndexRecord> profile_;
};

// Made on first use and never destroyed: the stack may use it until the process ends.
Dictionary& TheDictionary() {
    static Dictionary* dictionary = new Dictionary;
    return *dictionary;
}

}  // namespace

void ConfigureMasterDictionary(CcmModuleParams* params) {
    if (params != nullptr) {
        TheDictionary().Configure(params);
    }
}

SdocClient& MasterSdoClient(int n) {
    return TheDictionary().Client(n);
}

PdoRecord& MasterRpdo(int n) {
    return TheDictionary().Rpdo(n);
}

PdoRecord& MasterTpdo(int n) {
    return TheDictionary().Tpdo(n);
}

}  // namespace kinetra::link
