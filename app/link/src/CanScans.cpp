// The CAN network scans: SDO scan of node ids and LSS scan of the maker's drives by identity.
#include <QString>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/CanTransport.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/MasterDictionary.h"
#include "messagelog/MessageLog.h"

namespace {

constexpr std::uint16_t kIdentityIndex = 0x1018;
constexpr std::uint8_t kVendorSub = 1;
constexpr std::uint8_t kProductSub = 2;
constexpr std::uint8_t kRevisionSub = 3;
constexpr std::uint8_t kSerialSub = 4;
constexpr std::uint16_t kDeviceNameIndex = 0x1008;
constexpr std::uint16_t kHardwareVersionIndex = 0x1009;
constexpr std::uint16_t kSoftwareVersionIndex = 0x100A;
constexpr std::int32_t kNumberBytes = 4;
constexpr std::uint32_t kTop = 0xFFFFFFFFu;
// The sure probe of the walk's check: a pause, so that late answers to earlier probes come in while
// the master awaits none, then the window asked back to back (an answer later than its ask's
// time-out is taken by a later ask) at least kLssSureAsks times and until kLssSureWindowMs have
// passed: on a loaded machine the way between master and drives (and a simulated drive) can hold
// frames back for tens to hundreds of milliseconds.
constexpr int kLssSureAsks = 3;
constexpr int kLssSureWindowMs = 300;
constexpr int kLssDrainMs = 10;
// A gap that answered the sure probe is walked with each silent window asked up to this often (one
// more at each level deeper): the walk over it missed a drive once already, most likely on a loaded
// machine.
constexpr int kLssGapAsks = 2;
// How deep a gap found answering is walked and checked again within a gap.
constexpr int kLssCheckDepth = 4;
// A node that answered a read is there: a later read of it that failed is asked again (a read
// changes nothing) at least kAnsweringNodeAsks times and until kAnsweringNodeWindow has passed,
// before the scan believes the failure. On a loaded machine an answer can come later than a scan
// read's 100 ms; the next ask is answered itself (the stack's client lets the late answer come
// first and never takes it for the new ask).
constexpr int kAnsweringNodeAsks = 3;
constexpr auto kAnsweringNodeWindow = std::chrono::milliseconds(1000);
constexpr char kSdoScanName[] = "SDO scan";
constexpr char kLssScanName[] = "LSS scan";

// The product codes an LSS scan searches, each over the whole revision and serial-number range.
constexpr std::uint32_t kLssProductCodes[] = {kProductCodeK388, kProductCodeK204First,
                                              kProductCodeK204Second};

std::array<LssIdentity, kLssMaxSlaves> lssScanResults{};
std::array<std::uint8_t, kLssMaxSlaves> lssNodeIds{};
int lssScanCount = 0;

void PostScanStep() {
    LinkPostToNotifyWindow(WM_LINK_SCANSTEP, 0, 0);
}

// Whether the bus failed during the scan (CanBusFailed); logs that the scan cannot be trusted.
bool BusFailedDuringScan(const char* scan) {
    if (!CanBusFailed()) {
        return false;
    }
    AddMessageRecord(kMessageError, kTransportCan, 0,
                     QString("%1: the CAN controller went bus-off or the CAN driver failed; drives "
                             "may have been missed.")
                         .arg(QLatin1String(scan)));
    return true;
}

// Whether a probe was answered (AskUntil's end of asking).
bool Answered(bool answered) {
    return answered;
}

std::int32_t ReadNumber(std::uint16_t index, std::uint8_t subindex, std::uint32_t& value,
                        std::uint32_t timeout) {
    std::uint32_t read = 0;
    if (CanReadRegister(index, subindex, &read, kNumberBytes, timeout) != kCanOk) {
        return kCanFailed;
    }
    value = read;
    return kCanOk;
}

// A read of a node that answered before (see kAnsweringNodeAsks); not asked again once no drive
// could be asked (the bus is off or failed).
template <class Read>
std::int32_t ReadAnsweringNode(Read read) {
    return AskUntil(
        read, [](std::int32_t result) { return result == kCanOk || result == kCanBusOff || CanBusFailed(); },
        kAnsweringNodeAsks, kAnsweringNodeWindow);
}

// ReadNumber of a node that answered before.
std::int32_t ReadAnsweringNumber(std::uint16_t index, std::uint8_t subindex, std::uint32_t& value,
                                 std::uint32_t timeout) {
    return ReadAnsweringNode([&] { return ReadNumber(index, subindex, value, timeout); });
}

// Reads 0x1008, 0x1009 and 0x100A of the addressed node, which answered before, into info's texts;
// each text ends at its first NUL or after kCanTextBytes bytes, whatever the drive sent.
std::int32_t ReadTexts(NodeInfo& info, std::uint32_t timeout) {
    const struct {
        std::uint16_t index;
        NodeText* text;
    } texts[] = {{kDeviceNameIndex, &info.deviceName},
                 {kHardwareVersionIndex, &info.hardwareVersion},
                 {kSoftwareVersionIndex, &info.firmwareVersion}};
    for (const auto& t : texts) {
        char buffer[kCanTextBytes + 1] = {};
        if (ReadAnsweringNode([&] {
                std::fill(std::begin(buffer), std::end(buffer), '\0');
                return CanReadText(t.index, 0, buffer, static_cast<std::int32_t>(kCanTextBytes), timeout);
            }) != kCanOk) {
            return kCanFailed;
        }
        t.text->Set(std::string_view(buffer, strnlen(buffer, kCanTextBytes)));
    }
    return kCanOk;
}

// The walk's next window above high: high + 1 to high + 1 + step, ending at top. False when high
// is the top already (nothing above it).
bool NextWindow(std::uint32_t& low, std::uint32_t& high, std::uint64_t step, std::uint32_t top, bool& atEnd) {
    if (high >= top) {
        return false;
    }
    low = high + 1;
    const std::uint64_t next = static_cast<std::uint64_t>(low) + step;
    if (next >= top) {
        high = top;
        atEnd = true;
    } else {
        high = static_cast<std::uint32_t>(next);
    }
    return true;
}

// The galloping step: 1 after an answer, doubled while the walk keeps growing.
std::uint64_t NextStep(std::uint64_t step, bool growing) {
    return growing ? std::min<std::uint64_t>(step * 2, kTop) : 1;
}

// search narrowed to the serial numbers low to high.
LssIdentifyRange SerialWindow(const LssIdentifyRange& search, std::uint32_t low, std::uint32_t high) {
    LssIdentifyRange window = search;
    window.serialLow = low;
    window.serialHigh = high;
    return window;
}

// The check of LssCheckWalk over search: `found` in walk order, at most `limit` identities after it;
// the checked identities in walk order.
std::vector<LssIdentity> CheckFound(const LssIdentifyRange& search, const std::vector<LssIdentity>& found,
                                    std::size_t limit, const LssProbe& probe, const LssProbe& sure,
                                    int depth) {
    if (depth >= kLssCheckDepth) {
        return found;
    }
    // An identity whose own revision stays silent came from an answer taken for another probe.
    std::vector<LssIdentity> kept;
    std::vector<std::uint32_t> dropped;
    for (const LssIdentity& identity : found) {
        LssIdentifyRange own = SerialWindow(search, identity.serialNumber, identity.serialNumber);
        own.revisionLow = own.revisionHigh = identity.revisionNumber;
        if (sure(own)) {
            kept.push_back(identity);
        } else {
            dropped.push_back(identity.serialNumber);
        }
    }
    std::vector<std::uint32_t> serials;
    for (const LssIdentity& identity : kept) {
        serials.push_back(identity.serialNumber);
    }
    std::sort(serials.begin(), serials.end());
    std::size_t room = limit > kept.size() ? limit - kept.size() : 0;
    // Each gap that answers (or held a dropped identity) walked again, with its highest serial.
    struct Block {
        std::uint32_t high;
        std::vector<LssIdentity> found;
    };
    std::vector<Block> blocks;
    std::uint64_t low = search.serialLow;
    const auto gapBelow = [&](std::uint64_t end) {
        if (low >= end || room == 0) {
            return;
        }
        const LssIdentifyRange gap =
            SerialWindow(search, static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(end - 1));
        const bool held = std::any_of(dropped.begin(), dropped.end(), [&gap](std::uint32_t serial) {
            return serial >= gap.serialLow && serial <= gap.serialHigh;
        });
        if (!held && !sure(gap)) {
            return;
        }
        // Each level deeper found a drive missed once more: one ask more for each silent window.
        const int asks = kLssGapAsks + depth;
        const LssProbe patient = [&probe, asks](const LssIdentifyRange& window) {
            return AskUntil([&] { return probe(window); }, Answered, asks, std::chrono::milliseconds(0));
        };
        std::vector<LssIdentity> walked(room);
        walked.resize(
            static_cast<std::size_t>(LssFindSlaves(gap, walked.data(), 0, static_cast<int>(room), patient)));
        walked = CheckFound(gap, walked, room, probe, sure, depth + 1);
        room -= std::min(room, walked.size());
        blocks.push_back({gap.serialHigh, std::move(walked)});
    };
    for (const std::uint32_t serial : serials) {
        gapBelow(serial);
        low = static_cast<std::uint64_t>(serial) + 1;
    }
    gapBelow(static_cast<std::uint64_t>(search.serialHigh) + 1);

    // A gap's identities go where the walk would have met them: before the first kept identity
    // above the gap.
    std::vector<LssIdentity> checked;
    std::size_t next = 0;
    const auto takeBlocksBelow = [&](std::uint64_t serial) {
        for (; next < blocks.size() && blocks[next].high < serial; ++next) {
            checked.insert(checked.end(), blocks[next].found.begin(), blocks[next].found.end());
        }
    };
    for (const LssIdentity& identity : kept) {
        takeBlocksBelow(identity.serialNumber);
        checked.push_back(identity);
    }
    takeBlocksBelow(static_cast<std::uint64_t>(kTop) + 1);
    return checked;
}

}  // namespace

bool LssProbeBus(const LssIdentifyRange& range) {
    // One ask, the stack's answer time-out and no pause: an answer later than the time-out (a
    // loaded machine) makes its window look silent, or is taken for the next probe's. The check
    // after the walk (LssCheckWalk) makes either harmless.
    return CcmLssmIdentifySlave(&range) == CCM_OK;
}

bool LssAskSurely(const LssIdentifyRange& range, const LssProbe& ask) {
    return AskUntil([&] { return ask(range); }, Answered, kLssSureAsks,
                    std::chrono::milliseconds(kLssSureWindowMs));
}

bool LssProbeBusSurely(const LssIdentifyRange& range) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLssDrainMs));
    return LssAskSurely(range, [](const LssIdentifyRange& window) {
        const int result = CcmLssmIdentifySlave(&window);
        if (result != CCM_OK && result != LSS_ERR_NO_ANSWER) {
            // Refused, not asked: no spinning while the stack cannot ask.
            std::this_thread::sleep_for(std::chrono::milliseconds(kLssDrainMs));
        }
        return result == CCM_OK;
    });
}

bool HasDuplicateNodeIds(const std::uint8_t* ids, int count) {
    bool seen[256] = {};
    for (int i = 0; ids != nullptr && i < count; ++i) {
        if (seen[ids[i]]) {
            return true;
        }
        seen[ids[i]] = true;
    }
    return false;
}

bool LssFindRevision(LssIdentifyRange& w, const LssProbe& probe) {
    const std::uint32_t top = w.revisionHigh;
    bool first = true;
    bool growing = false;
    bool atEnd = false;
    std::uint64_t step = 1;
    for (;;) {
        if (probe(w)) {
            first = growing = atEnd = false;
            if (w.revisionLow == w.revisionHigh) {
                return true;
            }
            if (w.revisionHigh - w.revisionLow == 1) {
                LssIdentifyRange lower = w;
                lower.revisionHigh = lower.revisionLow;
                if (probe(lower)) {
                    w.revisionHigh = w.revisionLow;
                } else {
                    w.revisionLow = w.revisionHigh;
                }
                return true;
            }
            w.revisionHigh -= (w.revisionHigh - w.revisionLow) >> 1;
            continue;
        }
        if (atEnd || first) {
            return false;
        }
        step = NextStep(step, growing);
        growing = true;
        if (!NextWindow(w.revisionLow, w.revisionHigh, step, top, atEnd)) {
            return false;
        }
    }
}

int LssFindSlaves(const LssIdentifyRange& search, LssIdentity* out, int count, int capacity,
                  const LssProbe& probe) {
    if (out == nullptr) {
        return count;
    }
    LssIdentifyRange w = search;
    const std::uint32_t top = search.serialHigh;
    bool first = true;
    bool growing = false;
    bool atEnd = false;
    std::uint64_t step = 1;
    // Isolates the revision of one serial number and appends the identity when one answers.
    const auto isolate = [&](std::uint32_t serial) {
        if (count >= capacity) {
            return;
        }
        LssIdentifyRange r = w;
        r.serialLow = r.serialHigh = serial;
        r.revisionLow = search.revisionLow;
        r.revisionHigh = search.revisionHigh;
        if (LssFindRevision(r, probe)) {
            out[count++] = {search.vendorId, search.productCode, r.revisionHigh, serial};
        }
    };
    const auto single = [&w](std::uint32_t serial) {
        LssIdentifyRange r = w;
        r.serialLow = r.serialHigh = serial;
        return r;
    };
    while (count < capacity) {
        if (!probe(w)) {
            if (atEnd || first) {
                return count;
            }
            step = NextStep(step, growing);
            growing = true;
            if (!NextWindow(w.serialLow, w.serialHigh, step, top, atEnd)) {
                return count;
            }
            continue;
        }
        first = growing = atEnd = false;
        std::uint32_t found = 0;
        if (w.serialLow == w.serialHigh) {
            found = w.serialLow;
            isolate(found);
        } else if (w.serialHigh - w.serialLow == 1) {
            const std::uint32_t a = w.serialLow;
            if (probe(single(a))) {
                if (probe(single(a + 1))) {
                    isolate(a + 1);
                }
                isolate(a);
            } else {
                isolate(a + 1);
            }
            found = a + 1;
        } else {
            w.serialHigh -= (w.serialHigh - w.serialLow) >> 1;
            continue;
        }
        // On above the serial number found: s + 1 to s + 2, never past the top.
        if (found >= top) {
            return count;
        }
        w.serialHigh = found;
        step = 1;
        if (!NextWindow(w.serialLow, w.serialHigh, step, top, atEnd)) {
            return count;
        }
        growing = true;
    }
    return count;
}

int LssCheckWalk(const LssIdentifyRange& search, LssIdentity* out, int first, int count, int capacity,
                 const LssProbe& probe, const LssProbe& sure) {
    if (out == nullptr || first < 0 || first > count || count > capacity) {
        return count;
    }
    const std::vector<LssIdentity> found(out + first, out + count);
    const std::vector<LssIdentity> checked =
        CheckFound(search, found, static_cast<std::size_t>(capacity - first), probe, sure, 0);
    std::copy(checked.begin(), checked.end(), out + first);
    return first + static_cast<int>(checked.size());
}

std::int32_t CanSdoScan(std::uint8_t nodeId) {
    const bool one = nodeId != kScanAllNodes;
    const std::uint8_t first = one ? nodeId : kMinNodeId;
    const std::uint8_t last = one ? nodeId : kMaxNodeId;
    for (int id = first; id <= last; ++id) {
        const auto node = static_cast<std::uint8_t>(id);
        PostScanStep();
        if (DefineSdoClient(node, static_cast<std::uint16_t>(kCanSdoClientBase + node), kCanSdoTimeout) !=
            kCanOk) {
            return kCanFailed;
        }
        CanSelectNode(node);
        std::uint32_t vendor = 0;
        if (ReadNumber(kIdentityIndex, kVendorSub, vendor, kCanSdoTimeout) != kCanOk) {
            // Silence on a failed bus is no answer: the scan fails rather than list no drive.
            if (BusFailedDuringScan(kSdoScanName) || one) {
                return kCanFailed;
            }
            continue;
        }
        NodeInfo& info = CanNodeMap.FindOrAddNode(node);
        info.vendorId = vendor;
        if (ReadAnsweringNumber(kDeviceTypeIndex, kDeviceTypeSubindex, info.deviceType, kCanSdoTimeout) !=
                kCanOk ||
            ReadAnsweringNumber(kIdentityIndex, kProductSub, info.productCode, kCanSdoTimeout) != kCanOk ||
            ReadAnsweringNumber(kIdentityIndex, kRevisionSub, info.revision, kCanSdoTimeout) != kCanOk ||
            ReadAnsweringNumber(kIdentityIndex, kSerialSub, info.serialNumber, kCanSdoTimeout) != kCanOk ||
            ReadTexts(info, kCanSdoTimeout) != kCanOk) {
            return kSdoScanReadFailed;
        }
    }
    return BusFailedDuringScan(kSdoScanName) ? kCanFailed : kCanOk;
}

std::int32_t CanLssScan() {
    lssScanCount = 0;
    PostScanStep();
    CcmSendNmtCommand(0, NMT_CMD_PRE_OPERATIONAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(kCanPreOperationalSettleMs));

    PostScanStep();
    int count = 0;
    for (const std::uint32_t productCode : kLssProductCodes) {
        const LssIdentifyRange search{kinetra::link::kMasterVendorId, productCode, 0, kTop, 0, kTop};
        const int first = count;
        count = LssFindSlaves(search, lssScanResults.data(), count, kLssMaxSlaves, LssProbeBus);
        count = LssCheckWalk(search, lssScanResults.data(), first, count, kLssMaxSlaves, LssProbeBus,
                             LssProbeBusSurely);
    }
    lssScanCount = count;
    // A bus that failed and left nothing found fails the scan; drives that did answer are
    // connected and listed, the log row saying that others may have been missed.
    if (count == 0 && BusFailedDuringScan(kLssScanName)) {
        return kCanFailed;
    }

    PostScanStep();
    std::array<std::uint8_t, kLssMaxSlaves> ids{};
    std::array<int, kLssMaxSlaves> entries{};
    int usable = 0;
    for (int i = 0; i < count; ++i) {
        const auto at = static_cast<std::size_t>(i);
        lssNodeIds[at] = 0;
        if (LssInquireNodeId(&lssScanResults[at], &lssNodeIds[at]) < 0) {
            return kLssScanInquiryFailed;
        }
        const std::uint8_t id = lssNodeIds[at];
        if (id < kMinNodeId || id > kMaxNodeId) {
            AddMessageRecord(kMessageWarning, kTransportCan, 0,
                             QString("LSS scan: the drive with serial number 0x%1 has no valid node ID (%2); "
                                     "skipped.")
                                 .arg(lssScanResults[at].serialNumber, 8, 16, QChar('0'))
                                 .arg(id));
            continue;
        }
        ids[static_cast<std::size_t>(usable)] = id;
        entries[static_cast<std::size_t>(usable)] = i;
        ++usable;
    }
    if (HasDuplicateNodeIds(ids.data(), usable)) {
        return kLssScanDuplicateNodeIds;
    }

    PostScanStep();
    for (int j = 0; j < usable; ++j) {
        const std::uint8_t id = ids[static_cast<std::size_t>(j)];
        const LssIdentity& identity =
            lssScanResults[static_cast<std::size_t>(entries[static_cast<std::size_t>(j)])];
        if (CanConnectNode(id, 0) < 0) {
            return kLssScanConnectFailed;
        }
        NodeInfo& info = CanNodeMap.FindOrAddNode(id);
        info.vendorId = identity.vendorId;
        info.productCode = identity.productCode;
        info.revision = identity.revisionNumber;
        info.serialNumber = identity.serialNumber;
        if (ReadAnsweringNumber(kDeviceTypeIndex, kDeviceTypeSubindex, info.deviceType, kCanSdoTimeout) !=
                kCanOk ||
            ReadTexts(info, kCanLssTextTimeout) != kCanOk) {
            return kLssScanReadFailed;
        }
    }
    return BusFailedDuringScan(kLssScanName) && usable == 0 ? kCanFailed : kCanOk;
}

int LssScanCount() {
    return lssScanCount;
}

const LssIdentity* LssScanResults() {
    return lssScanResults.data();
}

const std::uint8_t* LssNodeIds() {
    return lssNodeIds.data();
}
