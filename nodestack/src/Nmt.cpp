#include "Nmt.h"

#include <array>
#include <atomic>
#include <mutex>

namespace kinetra::nodestack {
namespace {

constexpr std::uint32_t kErrCtrlBase = 0x700;
constexpr std::uint8_t kMaxNode = 127;
constexpr std::uint8_t kToggleBit = 0x80;
constexpr std::uint8_t kStateBits = 0x7F;
constexpr std::uint8_t kNoProtocol = 0;
constexpr std::uint8_t kProtocolBootup = 1;
constexpr std::uint8_t kProtocolGuarding = 2;
constexpr std::uint8_t kProtocolHeartbeat = 4;
constexpr std::uint8_t kBootupType = COB_TYPE_SEND | COB_OPTION_FIRST_FRAME | COB_OPTION_QUEUE_A;
constexpr std::uint8_t kCommandType = COB_TYPE_SEND | COB_OPTION_QUEUE_A;

CobParam NoCob() {
    CobParam cob{};
    cob.handle = COB_NO_HANDLE;
    return cob;
}

// The master's own NMT state machine.
struct Slave {
    std::uint8_t nodeId = 0;
    CcmStateChangeCallback stateChanged = nullptr;
    CcmCanEventCallback canEvent = nullptr;
    std::atomic<std::uint8_t> state{NMT_STATE_INITIALISING};
    std::atomic<std::uint8_t> protocol{kNoProtocol};
    NmtResetNodeGuardCallback resetNodeGuard = nullptr;
    CobParam cob = NoCob();
    NmtErrorRecord error{};
};

// One slave's 0x700 + n COB as both sides share it.
struct SharedCob {
    std::uint16_t handle = COB_NO_HANDLE;
    std::uint8_t* data = nullptr;
    std::uint8_t* length = nullptr;
};

struct Sharing {
    std::array<NmtErrCtrlHook, 2> hooks{};
    std::array<NmtWatchTest, 2> watches{};
    std::array<SharedCob, kMaxNode + 1> cobs{};
};

struct Master {
    NmtmEventCallback event = nullptr;
    NmtmSlave* slaves = nullptr;
    std::uint8_t count = 0;
    CobParam command = NoCob();
};

Slave& S() {
    return Persistent<Slave>();
}
Sharing& Share() {
    return Persistent<Sharing>();
}
Master& Mst() {
    return Persistent<Master>();
}

// ---------------------------------------------------------------------------------------------
// Master state machine

std::uint8_t StateAfter(int event) {
    switch (event) {
        case NMT_EVENT_PRE_OPERATIONAL:
            return NMT_STATE_PRE_OPERATIONAL;
        case NMT_EVENT_OPERATIONAL:
            return NMT_STATE_OPERATIONAL;
        case NMT_EVENT_STOPPED:
            return NMT_STATE_STOPPED;
        default:
            return NMT_STATE_INITIALISING;
    }
}

// The master's state, also as the dictionary keeps it for the SDO server, the SDO client and the
// emergency producer (silent while stopped).
void SetState(std::uint8_t state) {
    S().state.store(state);
    ObdSetNodeState(state);
}

void Raise(int event, int& last) {
    Slave& s = S();
    SetState(StateAfter(event));
    if (s.stateChanged == nullptr) {
        return;
    }
    const int result = s.stateChanged(event);
    if (result == CCM_OK) {
        return;
    }
    last = result;
    s.error = {s.state.load(), static_cast<std::uint8_t>(event), static_cast<std::uint8_t>(result)};
    if (s.canEvent != nullptr) {
        s.canEvent(&s.error, CCM_EVENT_NMT_STATE_CHANGE);
    }
}

int RaiseAll(std::initializer_list<int> events) {
    int last = CCM_OK;
    for (const int event : events) {
        Raise(event, last);
    }
    return last;
}

// ---------------------------------------------------------------------------------------------
// Shared error-control COBs

int Dispatch(std::uintptr_t argument, std::uint32_t) {
    const Sharing& share = Share();
    if (argument == 0 || argument > kMaxNode) {
        return CCM_OK;
    }
    const auto node = static_cast<std::uint8_t>(argument);
    const SharedCob& cob = share.cobs[node];
    if (cob.data == nullptr || cob.length == nullptr) {
        return CCM_OK;
    }
    int result = CCM_OK;
    if (share.hooks[kNmtSideMaster] != nullptr) {
        result = share.hooks[kNmtSideMaster](node, cob.data, *cob.length);
    }
    if (result == CCM_OK && share.hooks[kNmtSideHeartbeat] != nullptr) {
        result = share.hooks[kNmtSideHeartbeat](node, cob.data, *cob.length);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// NMT master

NmtmSlave* FindSlave(std::uint8_t node) {
    Master& m = Mst();
    if (node == 0 || node > kMaxNode || m.slaves == nullptr) {
        return nullptr;
    }
    for (std::uint8_t i = 0; i < m.count; ++i) {
        NmtmSlave& slave = m.slaves[i];
        if ((slave.flags & NMTM_SLAVE_IN_USE) != 0 && slave.nodeId == node) {
            return &slave;
        }
    }
    return nullptr;
}

int Watches(std::uint8_t node) {
    return FindSlave(node) != nullptr ? 1 : 0;
}

void Notify(std::uint8_t node, std::uint32_t event) {
    if (const NmtmEventCallback callback = Mst().event; callback != nullptr) {
        callback(node, event);
    }
}

int Receive(std::uint8_t node, const std::uint8_t* data, std::uint8_t length) {
    NmtmSlave* slave = FindSlave(node);
    if (slave == nullptr || length == 0) {
        return CCM_OK;
    }
    const std::uint8_t byte = data[0];
    if (byte == 0) {
        slave->flags |= NMTM_SLAVE_BOOTUP;
        slave->lastState = 0;
        Notify(node, NMTM_EVENT_BOOTUP);
        return CCM_OK;
    }
    auto flags = static_cast<std::uint8_t>(slave->flags | NMTM_SLAVE_CHANGED);
    if ((flags & NMTM_SLAVE_GUARDING) != 0) {
        flags |= NMTM_SLAVE_ANSWERED;
        slave->retries = 0;
    } else if ((flags & NMTM_SLAVE_SINGLE_REQUEST) != 0) {
        flags &= static_cast<std::uint8_t>(~NMTM_SLAVE_SINGLE_REQUEST);
    } else {
        return CCM_OK;
    }
    const bool toggleError = (byte & kToggleBit) != (flags & NMTM_SLAVE_TOGGLE);
    flags = static_cast<std::uint8_t>((flags & ~NMTM_SLAVE_TOGGLE) | ((byte & kToggleBit) ^ kToggleBit));
    slave->flags = flags;
    if (toggleError) {
        Notify(node, NMTM_EVENT_TOGGLE_ERROR);
    }
    const auto state = static_cast<std::uint8_t>(byte & kStateBits);
    if (state != slave->lastState) {
        slave->lastState = state;
        Notify(node, NMTM_EVENT_STATE_CHANGED);
    }
    return CCM_OK;
}

// The master's side of the sharing rule for one record, with the record's COB type set.
int ShareSlaveCob(NmtmSlave& slave, std::uint8_t type, bool freeOnly) {
    NmtInstallErrCtrlSide(kNmtSideMaster, &Receive, &Watches);
    slave.cob.cobId = kErrCtrlBase + slave.nodeId;
    slave.cob.length = 1;
    slave.cob.type = type;
    return NmtShareErrCtrlCob(kNmtSideMaster, slave.cob, freeOnly);
}

int SendRequest(NmtmSlave& slave) {
    slave.lastRequest = CcmGetTime();
    return CobSend(Share().cobs[slave.nodeId].handle, 0);
}

// The relay of CcmInitNmtm: the slave's information with each event, to the application.
int Relay(std::uint32_t node, std::uint32_t event) {
    NmtmSlaveInfo info{};
    NmtmGetSlaveInfo(static_cast<std::uint8_t>(node), &info);
    return CcmRaiseAppEvent(CCM_SOURCE_NMTM, static_cast<int>(event), node, info.retries, info.lastState);
}

// Module entries for the frame.
int NmtFromModuleParams(CcmModuleParams* params) {
    const NmtParams nmt{params->nmtNodeId, params->nmtStateChanged, params->nmtCanEvent};
    return NmtAddInstance(&nmt);
}

int NmtmFromModuleParams(CcmModuleParams* params) {
    const NmtmParams nmtm{reinterpret_cast<NmtmEventCallback>(params->nmtmEvent),
                          static_cast<NmtmSlave*>(params->nmtmSlaveTable), params->nmtmSlaveCount};
    return NmtmAddInstance(&nmtm);
}

}  // namespace

std::uint8_t NmtState() {
    return S().state.load();
}

std::uint8_t NmtNodeId() {
    return S().nodeId;
}

void NmtInstallErrCtrlSide(std::uint32_t side, NmtErrCtrlHook hook, NmtWatchTest watch) {
    if (side > kNmtSideHeartbeat) {
        return;
    }
    std::lock_guard lock(CcmProcessLock());
    Share().hooks[side] = hook;
    Share().watches[side] = watch;
}

int NmtShareErrCtrlCob(std::uint32_t side, CobParam& cob, bool freeOnly) {
    if (side > kNmtSideHeartbeat) {
        return COB_ERR_NOT_DEFINED;
    }
    const std::uint32_t node = cob.cobId & kStateBits;
    if (node == 0) {
        return COB_ERR_ID_NOT_USABLE;
    }
    std::lock_guard lock(CcmProcessLock());
    Sharing& share = Share();
    SharedCob& shared = share.cobs[node];
    const NmtWatchTest other = share.watches[side ^ 1u];
    if (shared.handle != COB_NO_HANDLE &&
        (other == nullptr || other(static_cast<std::uint8_t>(node)) == 0)) {
        CobUndefine(shared.handle);
        shared = SharedCob{};
    }
    CobResetParam(&cob);
    if (freeOnly) {
        return CCM_OK;
    }
    cob.callback = &Dispatch;
    cob.argument = node;
    const int result = CobDefine(&cob);
    if (result == CCM_OK) {
        shared = {cob.handle, cob.data, cob.lengthPtr};
        return CCM_OK;
    }
    if (result == COB_ERR_ID_USED && shared.handle != COB_NO_HANDLE && share.hooks[0] != nullptr &&
        share.hooks[1] != nullptr) {
        // The frames arrive through the COB the other side defined; the dispatcher serves both.
        cob.handle = shared.handle;
        cob.data = shared.data;
        cob.lengthPtr = shared.length;
        return CCM_OK;
    }
    return result;
}

void NmtFillModules(CcmModules& modules) {
    modules.nmt = {&NmtFromModuleParams, nullptr, nullptr, &NmtDeleteInstance};
    modules.nmtm = {&NmtmFromModuleParams, &NmtmProcess, nullptr, &NmtmDeleteInstance};
    modules.NmtExecCommand = &NmtExecCommand;
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

// ---------------------------------------------------------------------------------------------
// NMT module

int NmtInit(const NmtParams* params) {
    return params == nullptr ? CCM_OK : NmtAddInstance(params);
}

int NmtAddInstance(const NmtParams* params) {
    if (params == nullptr) {
        return CCM_ERR_NODE_ID;  // no node id
    }
    if (params->nodeId == 0 || (params->nodeId > kMaxNode && params->nodeId != 0xFF)) {
        return CCM_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    Slave& s = S();
    s.nodeId = params->nodeId;
    s.stateChanged = params->stateChanged;
    s.canEvent = params->canEvent;
    SetState(NMT_STATE_INITIALISING);
    // The dictionary's node id: the default SDO server's COB-IDs follow it.
    ObdSetNodeId(params->nodeId);
    s.protocol.store(kNoProtocol);
    s.cob = NoCob();
    Share() = Sharing{};
    return CCM_OK;
}

int NmtDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    CcmFreeCob(S().cob);
    return CCM_OK;
}

int NmtExecCommand(std::uint32_t command) {
    std::lock_guard lock(CcmProcessLock());
    const std::uint8_t state = S().state.load();
    switch (command) {
        case NMT_CMD_INITIALISE:
        case NMT_CMD_RESET_NODE:
        case NMT_CMD_RESET_COMMUNICATION:
        case NMT_CMD_INITIALISE_ONLY:
            NmtSetActiveErrorProtocoll(kNoProtocol);
            break;
        default:
            break;
    }
    switch (command) {
        case NMT_CMD_INITIALISE:
            return RaiseAll({1, 2, 3, 4, 5, 16});
        case NMT_CMD_RESET_NODE:
            return RaiseAll({2, 3, 4, 5, 16});
        case NMT_CMD_RESET_COMMUNICATION:
            return RaiseAll({3, 4, 5, 16});
        case NMT_CMD_INITIALISE_ONLY:
            return RaiseAll({1, 2, 3, 4});
        case NMT_CMD_INITIALISATION_DONE:
            return state == NMT_STATE_PRE_OPERATIONAL ? RaiseAll({5}) : RaiseAll({5, 16});
        case NMT_CMD_START:
            return state == NMT_STATE_OPERATIONAL ? CCM_OK : RaiseAll({NMT_EVENT_OPERATIONAL});
        case NMT_CMD_STOP:
            return state == NMT_STATE_STOPPED ? CCM_OK : RaiseAll({NMT_EVENT_STOPPED});
        case NMT_CMD_PRE_OPERATIONAL:
            return state == NMT_STATE_PRE_OPERATIONAL ? CCM_OK : RaiseAll({NMT_EVENT_PRE_OPERATIONAL});
        default:
            return CCM_OK;
    }
}

int NmtSetResetNodeGuardCallback(NmtResetNodeGuardCallback callback) {
    std::lock_guard lock(CcmProcessLock());
    S().resetNodeGuard = callback;
    return CCM_OK;
}

int NmtUpdateErrCtrlData(std::uint8_t toggle) {
    std::lock_guard lock(CcmProcessLock());
    Slave& s = S();
    if (s.cob.handle == COB_NO_HANDLE || s.cob.data == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    std::uint8_t byte = s.state.load();
    if (s.protocol.load() != kProtocolHeartbeat) {
        byte |= toggle;
    }
    s.cob.data[0] = byte;
    return CobSend(s.cob.handle, 0);
}

int NmtTriggerBootup() {
    std::lock_guard lock(CcmProcessLock());
    Slave& s = S();
    if (s.cob.handle == COB_NO_HANDLE || s.cob.data == nullptr) {
        return COB_ERR_NOT_DEFINED;
    }
    s.cob.data[0] = 0;
    return CobSend(s.cob.handle, 0);
}

int NmtGetActiveErrorProtocoll() {
    return S().protocol.load();
}

int NmtSetActiveErrorProtocoll(std::uint8_t protocol) {
    std::lock_guard lock(CcmProcessLock());
    Slave& s = S();
    CcmFreeCob(s.cob);
    if (protocol == kNoProtocol) {
        s.protocol.store(kNoProtocol);
        return CCM_OK;
    }
    s.cob.cobId = kErrCtrlBase + s.nodeId;
    s.cob.length = 1;
    s.cob.callback = nullptr;
    s.cob.argument = 0;
    if (protocol > kProtocolHeartbeat) {
        return CCM_OK;
    }
    s.cob.type = protocol == kProtocolBootup     ? kBootupType
                 : protocol == kProtocolHeartbeat ? COB_TYPE_SEND
                                                  : COB_TYPE_RTR_ANSWER;
    if (const int result = CobDefine(&s.cob); result != CCM_OK) {
        return result;
    }
    if (protocol == kProtocolGuarding && s.protocol.load() == kProtocolHeartbeat && s.resetNodeGuard != nullptr) {
        if (const int result = s.resetNodeGuard(); result != CCM_OK) {
            return result;
        }
    }
    s.protocol.store(protocol);
    return CCM_OK;
}

int NmtSetErrorProtocollCallback(CobCallback callback) {
    std::lock_guard lock(CcmProcessLock());
    Slave& s = S();
    s.cob.callback = callback;
    return s.cob.handle != COB_NO_HANDLE ? CobSetParam(&s.cob) : CCM_OK;
}

int NmtResetErrorControlCob(std::uint32_t side, CobParam* cob, std::uint8_t freeOnly, NmtWatchTest watch) {
    if (cob == nullptr || side > kNmtSideHeartbeat) {
        return COB_ERR_NOT_DEFINED;
    }
    std::lock_guard lock(CcmProcessLock());
    NmtInstallErrCtrlSide(side, Share().hooks[side], watch);
    return NmtShareErrCtrlCob(side, *cob, freeOnly != 0);
}

// ---------------------------------------------------------------------------------------------
// NMT master module

int NmtmInit(const NmtmParams* params) {
    return params == nullptr ? CCM_OK : NmtmAddInstance(params);
}

int NmtmAddInstance(const NmtmParams* params) {
    if (params == nullptr) {
        return NMTM_ERR_NO_SLAVE;  // no slave table
    }
    std::lock_guard lock(CcmProcessLock());
    Master& m = Mst();
    m.event = params->event;
    m.slaves = params->slaves;
    m.count = params->slaves != nullptr ? params->slaveCount : 0;
    m.command = NoCob();
    m.command.cobId = 0;
    m.command.type = kCommandType;
    m.command.length = 2;
    const int result = CobDefine(&m.command);
    NmtSetActiveErrorProtocoll(kNoProtocol);
    for (std::uint8_t i = 0; i < m.count; ++i) {
        m.slaves[i] = NmtmSlave{};
        m.slaves[i].cob = NoCob();
    }
    return result;
}

int NmtmDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    Master& m = Mst();
    for (std::uint8_t i = 0; i < m.count; ++i) {
        NmtmSlave& slave = m.slaves[i];
        if ((slave.flags & NMTM_SLAVE_IN_USE) != 0) {
            slave.flags = 0;
            ShareSlaveCob(slave, COB_TYPE_RECEIVE, true);
        }
    }
    CcmFreeCob(m.command);
    return CCM_OK;
}

int NmtmSetEventCallback(NmtmEventCallback callback) {
    std::lock_guard lock(CcmProcessLock());
    Mst().event = callback;
    return CCM_OK;
}

int NmtmAddSlaveNode(std::uint8_t node) {
    if (node == 0) {
        return CCM_OK;
    }
    if (node > kMaxNode) {
        return NMTM_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    if (FindSlave(node) != nullptr) {
        return NMTM_ERR_SLAVE_PRESENT;
    }
    Master& m = Mst();
    for (std::uint8_t i = 0; i < m.count; ++i) {
        NmtmSlave& slave = m.slaves[i];
        if ((slave.flags & NMTM_SLAVE_IN_USE) == 0) {
            slave = NmtmSlave{};
            slave.nodeId = node;
            slave.flags = NMTM_SLAVE_IN_USE;
            slave.cob = NoCob();
            return ShareSlaveCob(slave, COB_TYPE_RECEIVE, false);
        }
    }
    return NMTM_ERR_TABLE_FULL;
}

int NmtmDeleteSlaveNode(std::uint8_t node) {
    if (node == 0) {
        return CCM_OK;
    }
    if (node > kMaxNode) {
        return NMTM_ERR_NODE_ID;
    }
    std::lock_guard lock(CcmProcessLock());
    NmtmSlave* slave = FindSlave(node);
    if (slave == nullptr) {
        return NMTM_ERR_NO_SLAVE;
    }
    slave->flags = 0;
    slave->cob.callback = nullptr;
    return ShareSlaveCob(*slave, COB_TYPE_RECEIVE, true);
}

int NmtmConfigLgm(std::uint8_t node, const NmtmLgm* lgm) {
    std::lock_guard lock(CcmProcessLock());
    NmtmSlave* slave = FindSlave(node);
    if (slave == nullptr || lgm == nullptr) {
        return NMTM_ERR_NO_SLAVE;
    }
    slave->guardTime = lgm->guardTime;
    slave->lifeTimeFactor = lgm->lifeTimeFactor;
    std::uint8_t type = COB_TYPE_RECEIVE;
    if (lgm->guardTime != 0 && lgm->lifeTimeFactor != 0) {
        slave->flags |= NMTM_SLAVE_GUARDING | NMTM_SLAVE_ANSWERED;
        slave->flags &= static_cast<std::uint8_t>(~NMTM_SLAVE_TOGGLE);
        slave->retries = 0;
        slave->lastRequest = CcmGetTime();
        slave->guardPeriod = static_cast<std::uint32_t>(lgm->guardTime) * 10;
        type = COB_TYPE_RECEIVE_RTR;
    } else {
        slave->flags &= static_cast<std::uint8_t>(~NMTM_SLAVE_GUARDING);
    }
    const int result = ShareSlaveCob(*slave, type, false);
    slave->lastState = 0;
    return result;
}

int NmtmTriggerNodeGuard(std::uint8_t node) {
    std::lock_guard lock(CcmProcessLock());
    NmtmSlave* slave = FindSlave(node);
    if (slave == nullptr) {
        return NMTM_ERR_NO_SLAVE;
    }
    if ((slave->flags & NMTM_SLAVE_GUARDING) != 0) {
        return CCM_OK;
    }
    if (slave->cob.type != COB_TYPE_RECEIVE_RTR || Share().cobs[node].handle == COB_NO_HANDLE) {
        if (const int result = ShareSlaveCob(*slave, COB_TYPE_RECEIVE_RTR, false); result != CCM_OK) {
            return result;
        }
    }
    const int result = SendRequest(*slave);
    slave->flags |= NMTM_SLAVE_SINGLE_REQUEST;
    return result;
}

int NmtmGetSlaveInfo(std::uint8_t node, NmtmSlaveInfo* info) {
    std::lock_guard lock(CcmProcessLock());
    NmtmSlave* slave = FindSlave(node);
    if (slave == nullptr || info == nullptr) {
        return NMTM_ERR_NO_SLAVE;
    }
    *info = {slave->flags, slave->retries, slave->lastState};
    slave->flags &= static_cast<std::uint8_t>(~NMTM_SLAVE_CHANGED);
    return CCM_OK;
}

int NmtmSendCommand(std::uint8_t node, std::uint8_t command) {
    if (node != 0 && node == S().nodeId) {
        return NmtExecCommand(command);
    }
    int sent = CCM_OK;
    {
        std::lock_guard lock(CcmProcessLock());
        Master& m = Mst();
        if (m.command.handle == COB_NO_HANDLE || m.command.data == nullptr) {
            sent = COB_ERR_NOT_DEFINED;
        } else {
            m.command.data[0] = command;
            m.command.data[1] = node;
            sent = CobSend(m.command.handle, 0);
        }
    }
    if (node != 0 || command == NMT_CMD_RESET_NODE || command == NMT_CMD_RESET_COMMUNICATION) {
        return sent;
    }
    const int local = NmtExecCommand(command);
    return sent != CCM_OK ? sent : local;
}

int NmtmProcess(std::uint32_t* nextDue) {
    std::lock_guard lock(CcmProcessLock());
    Master& m = Mst();
    int result = CCM_OK;
    const std::uint32_t now = CcmGetTime();
    for (std::uint8_t i = 0; i < m.count; ++i) {
        NmtmSlave& slave = m.slaves[i];
        if ((slave.flags & (NMTM_SLAVE_IN_USE | NMTM_SLAVE_GUARDING)) != (NMTM_SLAVE_IN_USE | NMTM_SLAVE_GUARDING)) {
            continue;
        }
        const std::uint32_t since = now - slave.lastRequest;
        if (since < slave.guardPeriod) {
            if (nextDue != nullptr && slave.guardPeriod - since < *nextDue) {
                *nextDue = slave.guardPeriod - since;
            }
            continue;
        }
        if (nextDue != nullptr && slave.guardPeriod < *nextDue) {
            *nextDue = slave.guardPeriod;
        }
        if ((slave.flags & NMTM_SLAVE_ANSWERED) != 0) {
            slave.flags &= static_cast<std::uint8_t>(~NMTM_SLAVE_ANSWERED);
            result = SendRequest(slave);
            continue;
        }
        if (++slave.retries >= slave.lifeTimeFactor) {
            slave.flags &= static_cast<std::uint8_t>(~NMTM_SLAVE_GUARDING);
            slave.lastState = 0;
            Notify(slave.nodeId, NMTM_EVENT_LIFE_TIME);
            continue;
        }
        Notify(slave.nodeId, NMTM_EVENT_GUARD_TIME);
        result = SendRequest(slave);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Application layer

int CcmInitNmtm() {
    return NmtmSetEventCallback(&Relay);
}

int CcmDefineSlaveTab(const std::uint8_t* nodes, std::uint8_t count) {
    if (nodes == nullptr) {
        return count == 0 ? CCM_OK : NMTM_ERR_NO_SLAVE;
    }
    for (std::uint8_t i = 0; i < count; ++i) {
        if (const int result = NmtmAddSlaveNode(nodes[i]); result != CCM_OK) {
            return result;
        }
    }
    return CCM_OK;
}

int CcmRemoveSlave(const std::uint8_t* node) {
    return node != nullptr ? NmtmDeleteSlaveNode(*node) : NMTM_ERR_NO_SLAVE;
}

int CcmSendNmtCommand(std::uint8_t node, std::uint8_t command) {
    return NmtmSendCommand(node, command);
}

int CcmTriggerNodeGuard(std::uint8_t node) {
    return NmtmTriggerNodeGuard(node);
}

int CcmConfigLgm(std::uint8_t node, const NmtmLgm* lgm) {
    const int result = NmtmConfigLgm(node, lgm);
    CcmSendThreadEvent(CCM_FLAG_NMTM_EVENT);
    return result;
}
