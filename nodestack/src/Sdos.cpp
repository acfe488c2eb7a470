// The SDO servers: other nodes read and write the master's own dictionary with CiA 301 expedited
// and segmented transfers. Server 0 is the default server 0x1200; further servers bind to
// 0x1201-0x127F. Everything runs on the process thread: requests through the COB callback,
// time-outs from SdosProcess.
#include "Sdos.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "Ccm.h"
#include "Obd.h"
#include "SdoChannel.h"

namespace kinetra::nodestack {
namespace {

using namespace sdo;

constexpr std::uint16_t kDefaultServer = 0x1200;
constexpr std::uint16_t kLastServer = 0x127F;

constexpr std::uint32_t kAbortWriteOnly = 0x06010001;
constexpr std::uint32_t kAbortNoObject = 0x06020000;
constexpr std::uint32_t kAbortIncompatible = 0x06040047;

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
    abortCode = s.param.abortCode != 0 ? s.param.abortCode : SDO_ABORT_GENERAL;
    return false;
}

void Send(SdosServer& s) {
    s.lastFrame = CcmGetTime();
    if (s.transmitHandle != COB_NO_HANDLE) {
        CobSend(s.transmitHandle, 1);
    }
}

// Starts an answer about the transfer's object.
void Begin(SdosServer& s, std::uint8_t command) {
    BeginFrame(s.transmitData, command, s.param.index, s.param.subindex);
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
        size = sized ? ExpeditedLength(rx[0])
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
        abortCode = SDO_ABORT_GENERAL;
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
    s.param = ObdCallbackParam{Index(rx), rx[3], 0, nullptr, 0};
    s.entry = nullptr;
    s.callback = nullptr;
    std::uint32_t abortCode = SDO_ABORT_GENERAL;
    // The command specifier is the top three bits; the others carry the size indications.
    const bool download = (rx[0] >> 5) == 1;
    const bool upload = (rx[0] >> 5) == 2;
    // A refusal answers the request itself: the object callback hears of no transfer to abort.
    const auto refuse = [&](std::uint32_t code) { Abort(s, code, false); };
    if (!download && !upload) {
        refuse(SDO_ABORT_COMMAND);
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

// The toggle bit of a segment request of the running transfer; a request with another command
// (`commandFits` false) or the toggle bit of the last one aborts the transfer and gives none.
std::optional<std::uint8_t> SegmentToggle(SdosServer& s, const std::uint8_t* rx, bool commandFits) {
    if (!commandFits) {
        Abort(s, SDO_ABORT_COMMAND, true);
        return std::nullopt;
    }
    const std::uint8_t toggle = rx[0] & kToggle;
    if (toggle == s.toggle) {
        Abort(s, SDO_ABORT_TOGGLE, true);
        return std::nullopt;
    }
    return toggle;
}

void DownloadSegment(SdosServer& s, const std::uint8_t* rx) {
    const std::optional<std::uint8_t> toggle = SegmentToggle(s, rx, rx[0] < 0x20);
    if (!toggle) {
        return;
    }
    const std::uint32_t n = SegmentLength(rx[0]);
    const bool last = (rx[0] & 0x01) != 0;
    if (last ? n != s.size : n > s.size) {
        Abort(s, kAbortLength, true);
        return;
    }
    std::memcpy(s.position, rx + 1, n);
    s.position += n;
    s.size -= n;
    s.toggle = *toggle;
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
    s.transmitData[0] = static_cast<std::uint8_t>(0x20 | *toggle);
    Send(s);
    if (last) {
        EndTransfer(s);
    }
}

void UploadSegment(SdosServer& s, const std::uint8_t* rx) {
    const std::optional<std::uint8_t> toggle = SegmentToggle(s, rx, rx[0] >= 0x60);
    if (!toggle) {
        return;
    }
    s.toggle = *toggle;
    const std::uint32_t n = PutSegment(s.transmitData, s.toggle, s.position, s.size);
    const bool last = n == s.size;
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
    if (!FrameReceived(*s) || s->receiveData == nullptr || s->transmitData == nullptr ||
        ObdGetNodeState() == NMT_STATE_STOPPED) {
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
    FreeCobs(s);
    s.state = kNoCobs;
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
    if (const int result = SetCobs<End::kServer>(s, e, checkOnly, &Receive); result != CCM_OK || checkOnly) {
        return result;
    }
    if ((e.flags & SDOS_SET_NODE_ID) != 0) {
        s.clientNodeId = s.serverIndex == kDefaultServer ? 0 : e.clientNodeId;
    }
    if ((e.flags & SDOS_SET_TIMEOUT) != 0 && e.timeout != 0) {
        s.timeout = e.timeout;
    }
    if (HasBothCobs(s)) {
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
    sdo::ForEachBound(M().servers, M().count, &SdosServer::serverIndex, f);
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
    if (params == nullptr) {
        return SDOS_ERR_NOT_FOUND;
    }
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
        case NMT_EVENT_RESET_COMM_DOWN:
            ForEachBound([](SdosServer& s) { Undefine(s, SDO_ABORT_GENERAL); });
            break;
        case NMT_EVENT_RESET_COMM_UP: {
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
                    Abort(s, SDO_ABORT_GENERAL, true);
                }
                const int defined = Define(e);
                if (first && defined != CCM_OK) {
                    result = defined;
                }
                first = false;
            });
            break;
        }
        case NMT_EVENT_STOPPED:
            ForEachBound([](SdosServer& s) {
                if (Running(s)) {
                    Abort(s, SDO_ABORT_GENERAL, true, false);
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
    if (param == nullptr) {
        return OBD_ERR_INDEX;
    }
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
    return ConfigWrite<End::kServer>(*param, e, &SdosServerEntry::clientNodeId, SDOS_ERR_ARGUMENT,
                                     &SdosDefineServer);
}

int SdosProcess(std::uint32_t* nextDue) {
    std::lock_guard lock(CcmProcessLock());
    ForEachBound([&](SdosServer& s) {
        if (StateOf(s) == kNoCobs && HasBothCobs(s)) {
            s.state = kIdle;
        }
        if ((s.state & kWatched) == 0 || !Running(s)) {
            return;
        }
        // Reached is expired: otherwise the transfer would be due again at once, every turn,
        // until the clock moves on.
        const std::uint32_t since = CcmGetTime() - s.lastFrame;
        if (since >= s.timeout) {
            Abort(s, SDO_ABORT_TIMEOUT, true);
            if (nextDue != nullptr) {
                *nextDue = std::min(*nextDue, kExpiredDue);
            }
        } else if (nextDue != nullptr) {
            *nextDue = std::min(*nextDue, s.timeout - since);
        }
    });
    return CCM_OK;
}
