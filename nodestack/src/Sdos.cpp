// The SDO servers: other nodes read and write the master's own dictionary with CiA 301 expedited
// and segmented transfers. Server 0 is the default server 0x1200; further servers bind to
// 0x1201-0x127F. Everything runs on the process thread: requests through the COB callback,
// time-outs from SdosProcess.
#include "Sdos.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Ccm.h"
#include "Obd.h"
#include "SdoCob.h"

namespace kinetra::nodestack {
namespace {

constexpr std::uint16_t kDefaultServer = 0x1200;
constexpr std::uint16_t kLastServer = 0x127F;
constexpr std::uint32_t kDefaultTimeout = 5000;  // 0.5 s
constexpr std::uint32_t kExpiredDue = 10;        // 1 ms
constexpr std::uint32_t kCobIdNotValid = 0x80000000u;
constexpr std::uint8_t kMaxNodeId = 127;
constexpr std::uint8_t kNodeStopped = 4;
constexpr std::uint8_t kToggle = 0x10;

constexpr std::uint32_t kAbortToggle = 0x05030000;
constexpr std::uint32_t kAbortTimeout = 0x05040000;
constexpr std::uint32_t kAbortCommand = 0x05040001;
constexpr std::uint32_t kAbortNoAccess = 0x06010000;
constexpr std::uint32_t kAbortWriteOnly = 0x06010001;
constexpr std::uint32_t kAbortReadOnly = 0x06010002;
constexpr std::uint32_t kAbortNoObject = 0x06020000;
constexpr std::uint32_t kAbortParameter = 0x06040043;
constexpr std::uint32_t kAbortIncompatible = 0x06040047;
constexpr std::uint32_t kAbortLength = 0x06070010;
constexpr std::uint32_t kAbortSubindex = 0x06090011;
constexpr std::uint32_t kAbortValue = 0x06090030;
constexpr std::uint32_t kAbortGeneral = 0x08000000;

constexpr int kNmtResetCommunication = 3;
constexpr int kNmtRebuild = 4;
constexpr int kNmtStopped = 48;

enum : std::uint32_t {
    kNoCobs = 0,
    kIdle = 1,
    kDownload = 2,
    kUpload = 3,
    kStateMask = 0x3F,
    kWatched = 0x40,
};

struct Module {
    SdosServer* servers = nullptr;
    std::uint8_t count = 0;
    std::uint32_t timeout = kDefaultTimeout;
    // Strings and domains arrive here and reach the object only once the download is complete.
    std::vector<std::vector<std::uint8_t>> staging;
};

Module& M() {
    return Persistent<Module>();
}

std::uint32_t StateOf(const SdosServer& s) {
    return s.state & kStateMask;
}

bool Running(const SdosServer& s) {
    return StateOf(s) != kNoCobs && StateOf(s) != kIdle;
}

bool IsText(std::uint8_t type) {
    return type == OBD_VISIBLE_STRING || type == OBD_DOMAIN;
}

std::uint32_t U32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void PutU32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::vector<std::uint8_t>& Staging(const SdosServer& s) {
    Module& m = M();
    return m.staging[static_cast<std::size_t>(&s - m.servers)];
}

// Runs the object callback of the transfer; on a refusal `abortCode` gets the callback's code.
bool Notify(SdosServer& s, std::uint8_t event, void* data, std::uint32_t& abortCode) {
    s.param.event = event;
    s.param.data = data;
    s.param.abortCode = 0;
    if (s.callback == nullptr || s.callback(&s.param) == CCM_OK) {
        return true;
    }
    abortCode = s.param.abortCode != 0 ? s.param.abortCode : kAbortGeneral;
    return false;
}

void Send(SdosServer& s) {
    s.lastFrame = CcmGetTime();
    if (s.transmitHandle != COB_NO_HANDLE) {
        CobSend(s.transmitHandle, 1);
    }
}

// Starts an answer about the transfer's object: command byte, index, subindex, zeros.
void Begin(SdosServer& s, std::uint8_t command) {
    std::memset(s.transmitData, 0, 8);
    s.transmitData[0] = command;
    s.transmitData[1] = static_cast<std::uint8_t>(s.param.index);
    s.transmitData[2] = static_cast<std::uint8_t>(s.param.index >> 8);
    s.transmitData[3] = s.param.subindex;
}

void EndTransfer(SdosServer& s) {
    s.entry = nullptr;
    s.callback = nullptr;
    s.position = nullptr;
    s.size = 0;
    Staging(s).clear();
    Staging(s).shrink_to_fit();
    s.state = kIdle;
}

// Ends a transfer with an abort: the frame (unless `frame` is false) and, for a transfer that had
// begun, the object callback's event 5.
void Abort(SdosServer& s, std::uint32_t code, bool notify, bool frame = true) {
    if (frame && s.transmitData != nullptr) {
        Begin(s, 0x80);
        PutU32(s.transmitData + 4, code);
        Send(s);
    }
    if (notify && s.callback != nullptr) {
        std::uint32_t ignored = 0;
        s.param.abortCode = code;
        Notify(s, OBD_EVENT_SDO_ABORTED, nullptr, ignored);
    }
    EndTransfer(s);
}

// Writes the received value into the object: the check (event 2), the value, then event 3.
// Numeric values come from the value buffer in their bus layout, others from the staging buffer.
bool Store(SdosServer& s, std::uint32_t length, std::uint32_t& abortCode) {
    void* storage = ObdGetObjectDataPtr(s.entry, s.subindex);
    const std::uint32_t objectSize = ObdGetObjectSize(s.entry, s.subindex);
    if (!IsText(s.type)) {
        alignas(8) std::uint8_t unpacked[8]{};
        if (ObdSetNumObjectData(unpacked, s.value, s.type) != CCM_OK) {
            abortCode = kAbortIncompatible;
            return false;
        }
        if (!Notify(s, OBD_EVENT_CHECK_WRITE, unpacked, abortCode)) {
            return false;
        }
        std::memcpy(storage, unpacked, std::min<std::uint32_t>(objectSize, sizeof unpacked));
    } else {
        std::vector<std::uint8_t>& staged = Staging(s);
        if (s.type == OBD_VISIBLE_STRING) {
            staged.resize(objectSize, 0);  // the text ends in a zero: fewer bytes than the size came
        }
        if (!Notify(s, OBD_EVENT_CHECK_WRITE, staged.data(), abortCode)) {
            return false;
        }
        std::memcpy(storage, staged.data(), s.type == OBD_VISIBLE_STRING ? objectSize : length);
    }
    return Notify(s, OBD_EVENT_AFTER_WRITE, storage, abortCode);
}

// The download size the initiate request announces; false when it announces none.
bool DownloadSize(const std::uint8_t* rx, std::uint32_t objectSize, std::uint8_t type, std::uint32_t& size) {
    const bool expedited = (rx[0] & 0x02) != 0;
    const bool sized = (rx[0] & 0x01) != 0;
    if (expedited) {
        size = sized ? 4u - ((rx[0] >> 2) & 3u)
                     : std::min<std::uint32_t>(type == OBD_VISIBLE_STRING ? objectSize - 1 : objectSize, 4);
        return true;
    }
    size = U32(rx + 4);
    return sized;
}

// A numeric object takes exactly its size, a visible string fewer bytes than its size (the zero
// that ends it), a domain at most its size.
bool SizeFits(std::uint8_t type, std::uint32_t size, std::uint32_t objectSize) {
    if (type == OBD_VISIBLE_STRING) {
        return size < objectSize;
    }
    if (type == OBD_DOMAIN) {
        return size <= objectSize;
    }
    return size == ObdPackedSize(type);
}

void InitiateDownload(SdosServer& s, const std::uint8_t* rx, std::uint32_t objectSize,
                      std::uint32_t& abortCode) {
    std::uint32_t size = 0;
    if (!DownloadSize(rx, objectSize, s.type, size)) {
        abortCode = kAbortParameter;
        return;
    }
    if (!SizeFits(s.type, size, objectSize)) {
        abortCode = kAbortGeneral;
        return;
    }
    std::uint32_t announced = size;
    if (!Notify(s, OBD_EVENT_WRITE_SIZE, &announced, abortCode)) {
        return;
    }
    std::memset(s.value, 0, sizeof s.value);
    std::vector<std::uint8_t>& staged = Staging(s);
    staged.assign(IsText(s.type) ? size : 0, 0);
    if ((rx[0] & 0x02) != 0) {
        std::memcpy(IsText(s.type) ? staged.data() : s.value, rx + 4, size);
        if (!Store(s, size, abortCode)) {
            return;
        }
        Begin(s, 0x60);
        Send(s);
        EndTransfer(s);
        return;
    }
    Begin(s, 0x60);
    Send(s);
    s.position = IsText(s.type) ? staged.data() : s.value;
    s.size = size;
    s.toggle = kToggle;
    s.state = kDownload | kWatched;
    abortCode = 0;
}

void InitiateUpload(SdosServer& s, void* storage, std::uint32_t objectSize, std::uint32_t& abortCode) {
    if (!Notify(s, OBD_EVENT_BEFORE_READ, storage, abortCode)) {
        return;
    }
    std::uint32_t size = objectSize;
    if (s.type == OBD_VISIBLE_STRING) {
        size = ObdGetStrLen(storage, objectSize, s.type);
    } else if (s.type != OBD_DOMAIN) {
        size = ObdPackedSize(s.type);
    }
    const std::uint8_t* source = static_cast<const std::uint8_t*>(storage);
    if (!IsText(s.type)) {
        std::memset(s.value, 0, sizeof s.value);
        if (ObdGetNumObjectData(s.value, storage, s.type) != CCM_OK) {
            abortCode = kAbortIncompatible;
            return;
        }
        source = s.value;
    }
    if (size <= 4) {
        Begin(s, static_cast<std::uint8_t>(0x43 | ((4 - size) << 2)));
        std::memcpy(s.transmitData + 4, source, size);
        Send(s);
        Notify(s, OBD_EVENT_AFTER_READ, storage, abortCode);
        EndTransfer(s);
        return;
    }
    Begin(s, 0x41);
    PutU32(s.transmitData + 4, size);
    Send(s);
    s.position = const_cast<std::uint8_t*>(source);
    s.size = size;
    s.toggle = kToggle;
    s.state = kUpload | kWatched;
    abortCode = 0;
}

void Initiate(SdosServer& s, const std::uint8_t* rx) {
    s.param = ObdCallbackParam{static_cast<std::uint16_t>(rx[1] | (rx[2] << 8)), rx[3], 0, nullptr, 0};
    s.entry = nullptr;
    s.callback = nullptr;
    std::uint32_t abortCode = kAbortGeneral;
    // The command specifier is the top three bits; the others carry the size indications.
    const bool download = (rx[0] >> 5) == 1;
    const bool upload = (rx[0] >> 5) == 2;
    // A refusal answers the request itself: the object callback hears of no transfer to abort.
    const auto refuse = [&](std::uint32_t code) { Abort(s, code, false); };
    if (!download && !upload) {
        refuse(kAbortCommand);
        return;
    }
    const ObdIndexRecord* record = nullptr;
    const ObdSubEntry* entry = nullptr;
    std::uint8_t subindex = 0;
    ObdSetSdoAccess();
    if (const int result = ObdGetEntry(s.param.index, s.param.subindex, &record, &entry, &subindex);
        result != CCM_OK) {
        refuse(result == OBD_ERR_SUBINDEX ? kAbortSubindex : kAbortNoObject);
        return;
    }
    void* storage = ObdGetObjectDataPtr(entry, subindex);
    const std::uint32_t objectSize = ObdGetObjectSize(entry, subindex);
    if (storage == nullptr || objectSize == 0) {
        refuse(kAbortSubindex);
        return;
    }
    const bool readable = (entry->flags & OBD_READ) != 0;
    const bool writable = (entry->flags & OBD_WRITE) != 0 && (entry->flags & OBD_CONST) == 0;
    if (download && !writable) {
        refuse(readable ? kAbortReadOnly : kAbortNoAccess);
        return;
    }
    if (upload && !readable) {
        refuse(writable ? kAbortWriteOnly : kAbortNoAccess);
        return;
    }
    s.entry = entry;
    s.subindex = subindex;
    s.callback = record->callback;
    s.type = entry->type;
    if (download) {
        InitiateDownload(s, rx, objectSize, abortCode);
    } else {
        InitiateUpload(s, storage, objectSize, abortCode);
    }
    if (abortCode != 0 && !Running(s) && s.entry != nullptr) {
        refuse(abortCode);
    }
}

void DownloadSegment(SdosServer& s, const std::uint8_t* rx) {
    if (rx[0] >= 0x20) {
        Abort(s, kAbortCommand, true);
        return;
    }
    const std::uint8_t toggle = rx[0] & kToggle;
    if (toggle == s.toggle) {
        Abort(s, kAbortToggle, true);
        return;
    }
    const std::uint32_t n = 7u - ((rx[0] >> 1) & 7u);
    const bool last = (rx[0] & 0x01) != 0;
    if (last ? n != s.size : n > s.size) {
        Abort(s, kAbortLength, true);
        return;
    }
    std::memcpy(s.position, rx + 1, n);
    s.position += n;
    s.size -= n;
    s.toggle = toggle;
    if (last) {
        std::uint32_t abortCode = 0;
        const std::uint32_t length =
            IsText(s.type) ? static_cast<std::uint32_t>(Staging(s).size()) : ObdPackedSize(s.type);
        if (!Store(s, length, abortCode)) {
            Abort(s, abortCode, true);
            return;
        }
    }
    std::memset(s.transmitData, 0, 8);
    s.transmitData[0] = static_cast<std::uint8_t>(0x20 | toggle);
    Send(s);
    if (last) {
        EndTransfer(s);
    }
}

void UploadSegment(SdosServer& s, const std::uint8_t* rx) {
    if (rx[0] < 0x60) {
        Abort(s, kAbortCommand, true);
        return;
    }
    const std::uint8_t toggle = rx[0] & kToggle;
    if (toggle == s.toggle) {
        Abort(s, kAbortToggle, true);
        return;
    }
    s.toggle = toggle;
    const std::uint32_t n = std::min<std::uint32_t>(7, s.size);
    const bool last = n == s.size;
    std::memset(s.transmitData, 0, 8);
    s.transmitData[0] = static_cast<std::uint8_t>(toggle | ((7 - n) << 1) | (last ? 0x01 : 0x00));
    std::memcpy(s.transmitData + 1, s.position, n);
    s.position += n;
    s.size -= n;
    Send(s);
    if (last) {
        std::uint32_t ignored = 0;
        Notify(s, OBD_EVENT_AFTER_READ, ObdGetObjectDataPtr(s.entry, s.subindex), ignored);
        EndTransfer(s);
    }
}

int Receive(std::uintptr_t argument, std::uint32_t) {
    auto* s = reinterpret_cast<SdosServer*>(argument);
    // An SDO request has 8 bytes; a shorter frame would leave bytes of an earlier one.
    if (s->receiveLength == nullptr || *s->receiveLength < 8 || s->receiveData == nullptr ||
        s->transmitData == nullptr || ObdGetNodeState() == kNodeStopped) {
        return CCM_OK;
    }
    std::uint8_t rx[8];
    std::memcpy(rx, s->receiveData, sizeof rx);
    if (rx[0] == 0x80) {
        if (Running(*s)) {
            Abort(*s, U32(rx + 4), true, false);
        }
        return CCM_OK;
    }
    switch (StateOf(*s)) {
        case kIdle:
            Initiate(*s, rx);
            break;
        case kDownload:
            DownloadSegment(*s, rx);
            break;
        case kUpload:
            UploadSegment(*s, rx);
            break;
        default:
            break;
    }
    return CCM_OK;
}

SdosServer* Find(std::uint16_t index) {
    Module& m = M();
    if (index < kDefaultServer || index > kLastServer) {
        return nullptr;
    }
    for (std::uint8_t i = 0; m.servers != nullptr && i < m.count; ++i) {
        if (m.servers[i].serverIndex == index) {
            return &m.servers[i];
        }
    }
    return nullptr;
}

void Undefine(SdosServer& s, std::uint32_t abortCode) {
    if (Running(s)) {
        Abort(s, abortCode, true);
    }
    SdoFreeCob(s.receiveHandle, s.receiveData);
    s.receiveLength = nullptr;
    SdoFreeCob(s.transmitHandle, s.transmitData);
    s.cobIdClientToServer = kCobIdNotValid;
    s.cobIdServerToClient = kCobIdNotValid;
    s.state = kNoCobs;
}

// Checks, and unless only checking defines, one COB of a server.
int SetCob(SdosServer& s, bool transmit, std::uint32_t cobId, bool checkOnly) {
    if (transmit) {
        return SdoSetCob({s.transmitHandle, s.transmitData, s.cobIdServerToClient, nullptr, nullptr, 0},
                         cobId, checkOnly);
    }
    return SdoSetCob({s.receiveHandle, s.receiveData, s.cobIdClientToServer, &s.receiveLength, &Receive,
                      reinterpret_cast<std::uintptr_t>(&s)},
                     cobId, checkOnly);
}

int Define(const SdosServerEntry& e) {
    SdosServer* found = Find(e.serverIndex);
    if (found == nullptr) {
        return SDOS_ERR_NOT_FOUND;
    }
    SdosServer& s = *found;
    if (Running(s)) {
        return SDOS_ERR_BUSY;
    }
    const bool checkOnly = (e.flags & SDOS_CHECK_ONLY) != 0;
    if ((e.flags & SDOS_SET_NODE_ID) != 0 && s.serverIndex != kDefaultServer && e.clientNodeId > kMaxNodeId) {
        return SDOS_ERR_ARGUMENT;
    }
    if (!checkOnly) {
        s.state = kNoCobs;
    }
    if ((e.flags & SDOS_SET_TRANSMIT_ID) != 0) {
        if (const int result = SetCob(s, true, e.cobIdServerToClient, checkOnly); result != CCM_OK) {
            return result;
        }
    }
    if ((e.flags & SDOS_SET_RECEIVE_ID) != 0) {
        if (const int result = SetCob(s, false, e.cobIdClientToServer, checkOnly); result != CCM_OK) {
            return result;
        }
    }
    if (checkOnly) {
        return CCM_OK;
    }
    if ((e.flags & SDOS_SET_NODE_ID) != 0) {
        s.clientNodeId = s.serverIndex == kDefaultServer ? 0 : e.clientNodeId;
    }
    if ((e.flags & SDOS_SET_TIMEOUT) != 0 && e.timeout != 0) {
        s.timeout = e.timeout;
    }
    if (s.receiveHandle != COB_NO_HANDLE && s.transmitHandle != COB_NO_HANDLE) {
        s.state = kIdle;
    }
    return CCM_OK;
}

int Bind(void* record, std::uint16_t index) {
    auto* s = static_cast<SdosServer*>(record);
    s->serverIndex = index;
    return CCM_OK;
}

template <typename F>
void ForEachBound(F&& f) {
    Module& m = M();
    for (std::uint8_t i = 0; m.servers != nullptr && i < m.count; ++i) {
        if (m.servers[i].serverIndex != 0) {
            f(m.servers[i]);
        }
    }
}

}  // namespace

int SdosStart(CcmModuleParams* params) {
    const SdosParams sdos{params->sdosTimeout, static_cast<SdosServer*>(params->sdosTable),
                          params->sdosCount};
    return SdosAddInstance(&sdos);
}

}  // namespace kinetra::nodestack

using namespace kinetra::nodestack;

int SdosInit(const SdosParams* params) {
    return params != nullptr ? SdosAddInstance(params) : CCM_OK;
}

int SdosAddInstance(const SdosParams* params) {
    std::lock_guard lock(CcmProcessLock());
    Module& m = M();
    m.servers = params->servers;
    m.count = params->servers != nullptr ? params->count : 0;
    m.timeout = params->timeout != 0 ? params->timeout : kDefaultTimeout;
    m.staging.assign(m.count, {});
    if (m.count == 0) {
        return CCM_OK;
    }
    for (std::uint8_t i = 0; i < m.count; ++i) {
        SdosServer& s = m.servers[i];
        std::memset(static_cast<void*>(&s), 0, sizeof s);
        s.receiveHandle = COB_NO_HANDLE;
        s.transmitHandle = COB_NO_HANDLE;
        s.cobIdClientToServer = kCobIdNotValid;
        s.cobIdServerToClient = kCobIdNotValid;
        s.timeout = m.timeout;
    }
    m.servers[0].serverIndex = kDefaultServer;
    if (m.count == 1) {
        return CCM_OK;
    }
    const ObdModuleTab tab{
        static_cast<std::uint16_t>(kDefaultServer + 1), sizeof(SdosServer), &Bind, m.servers + 1, kLastServer,
        static_cast<std::uint16_t>(m.count - 1)};
    return ObdInitModuleTab(&tab);
}

int SdosDeleteInstance() {
    std::lock_guard lock(CcmProcessLock());
    ForEachBound([](SdosServer& s) { Undefine(s, kAbortIncompatible); });
    Module& m = M();
    m.servers = nullptr;
    m.count = 0;
    m.staging.clear();
    return CCM_OK;
}

int SdosNmtEvent(int event) {
    std::lock_guard lock(CcmProcessLock());
    Module& m = M();
    int result = CCM_OK;
    switch (event) {
        case kNmtResetCommunication:
            ForEachBound([](SdosServer& s) { Undefine(s, kAbortGeneral); });
            break;
        case kNmtRebuild: {
            if (m.servers == nullptr || m.count == 0) {
                break;
            }
            const auto node = static_cast<std::uint32_t>(ObdGetNodeId());
            m.servers[0].cobIdClientToServer = 0x600 + node;
            m.servers[0].cobIdServerToClient = 0x580 + node;
            bool first = true;
            ForEachBound([&](SdosServer& s) {
                const SdosServerEntry e{
                    SDOS_SET_RECEIVE_ID | SDOS_SET_TRANSMIT_ID | SDOS_SET_NODE_ID | SDOS_SET_TIMEOUT,
                    s.clientNodeId,
                    s.serverIndex,
                    s.cobIdClientToServer,
                    s.cobIdServerToClient,
                    m.timeout};
                if (Running(s)) {
                    Abort(s, kAbortGeneral, true);
                }
                const int defined = Define(e);
                if (first && defined != CCM_OK) {
                    result = defined;
                }
                first = false;
            });
            break;
        }
        case kNmtStopped:
            ForEachBound([](SdosServer& s) {
                if (Running(s)) {
                    Abort(s, kAbortGeneral, true, false);
                }
            });
            break;
        default:
            break;
    }
    return result;
}

int SdosDefineServer(const SdosServerEntry* entry) {
    if (entry == nullptr) {
        return SDOS_ERR_NOT_FOUND;
    }
    std::lock_guard lock(CcmProcessLock());
    return Define(*entry);
}

int SdosUndefineServer(std::uint16_t server, std::uint32_t abortCode) {
    std::lock_guard lock(CcmProcessLock());
    SdosServer* s = Find(server);
    if (s == nullptr) {
        return SDOS_ERR_NOT_FOUND;
    }
    Undefine(*s, abortCode);
    return CCM_OK;
}

int SdosAbort(std::uint16_t server, std::uint32_t abortCode) {
    std::lock_guard lock(CcmProcessLock());
    SdosServer* s = Find(server);
    if (s == nullptr) {
        return SDOS_ERR_NOT_FOUND;
    }
    if (Running(*s)) {
        Abort(*s, abortCode, true);
    }
    return CCM_OK;
}

int SdosCbConfigServer(ObdCallbackParam* param) {
    if (param->event != OBD_EVENT_CHECK_WRITE && param->event != OBD_EVENT_AFTER_WRITE &&
        param->event != OBD_EVENT_WRITE_SIZE) {
        return CCM_OK;
    }
    if (param->index == kDefaultServer) {
        param->abortCode = kAbortReadOnly;
        return SDOS_ERR_ARGUMENT;
    }
    if (param->event == OBD_EVENT_WRITE_SIZE) {
        return CCM_OK;
    }
    SdosServerEntry e{};
    e.serverIndex = param->index;
    std::uint32_t value = 0;
    if (param->data != nullptr) {
        std::memcpy(&value, param->data, param->subindex == 3 ? 1 : sizeof value);
    }
    switch (param->subindex) {
        case 1:
            e.flags = SDOS_SET_RECEIVE_ID;
            e.cobIdClientToServer = value;
            break;
        case 2:
            e.flags = SDOS_SET_TRANSMIT_ID;
            e.cobIdServerToClient = value;
            break;
        case 3:
            e.flags = SDOS_SET_NODE_ID;
            e.clientNodeId = static_cast<std::uint8_t>(value);
            break;
        default:
            param->abortCode = kAbortSubindex;
            return SDOS_ERR_ARGUMENT;
    }
    if (param->event == OBD_EVENT_CHECK_WRITE) {
        e.flags |= SDOS_CHECK_ONLY;
    }
    const int result = SdosDefineServer(&e);
    if (result != CCM_OK) {
        param->abortCode = result == COB_ERR_ID_NOT_USABLE ? kAbortValue : kAbortParameter;
    }
    return result;
}

int SdosProcess(std::uint32_t* nextDue) {
    std::lock_guard lock(CcmProcessLock());
    ForEachBound([&](SdosServer& s) {
        if (StateOf(s) == kNoCobs && s.receiveHandle != COB_NO_HANDLE && s.transmitHandle != COB_NO_HANDLE) {
            s.state = kIdle;
        }
        if ((s.state & kWatched) == 0 || !Running(s)) {
            return;
        }
        // Reached is expired: otherwise the transfer would be due again at once, every turn,
        // until the clock moves on.
        const std::uint32_t since = CcmGetTime() - s.lastFrame;
        if (since >= s.timeout) {
            Abort(s, kAbortTimeout, true);
            if (nextDue != nullptr) {
                *nextDue = std::min(*nextDue, kExpiredDue);
            }
        } else if (nextDue != nullptr) {
            *nextDue = std::min(*nextDue, s.timeout - since);
        }
    });
    return CCM_OK;
}
