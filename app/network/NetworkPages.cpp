/*
 * Pure helpers for the network settings pages. They copy a settings record's CAN or serial fields
 * into page field structs and back, and compare page fields with the stored record to detect a
 * change. For each page mode they decide whether Go ends the page at once or first asks a
 * question, based on which networks are connected. They also turn a page's result into a
 * PageAction. The Connect modes pair a disconnect question over any connected network with
 * DisconnectScope::kAnyNetwork; every other mode only looks at the page's own network.
 */
#include "network/NetworkPages.h"

CanPageFields CanPageFieldsOf(const NetworkSettingsRecord& settings) {
    return {settings.canBoardType, settings.canBaudCode, settings.canDevice,
            settings.canChannel,   settings.canNodeId,   settings.canMode};
}

SerialPageFields SerialPageFieldsOf(const NetworkSettingsRecord& settings) {
    return {settings.serialComIndex, settings.serialBaudCode, settings.serialNodeId, settings.serialMode};
}

bool CanSettingsChanged(const CanPageFields& fields, const NetworkSettingsRecord& settings) {
    // An empty stored settings text always counts as a change. The mode is never compared, so
    // changing only the mode is not a change.
    return settings.canSettingsText.isEmpty() || fields.boardType != settings.canBoardType ||
           fields.baudCode != settings.canBaudCode || fields.device != settings.canDevice ||
           fields.channel != settings.canChannel || fields.nodeId != settings.canNodeId;
}

bool SerialSettingsChanged(const SerialPageFields& fields, const NetworkSettingsRecord& settings) {
    // As for CAN, an empty stored text counts as changed and the mode is left out of the
    // comparison.
    return settings.serialSettingsText.isEmpty() || fields.comIndex != settings.serialComIndex ||
           fields.baudCode != settings.serialBaudCode || fields.nodeId != settings.serialNodeId;
}

void StoreCanPageFields(const CanPageFields& fields, NetworkSettingsRecord& settings) {
    settings.canBoardType = fields.boardType;
    settings.canBaudCode = fields.baudCode;
    settings.canDevice = fields.device;
    settings.canChannel = fields.channel;
    settings.canNodeId = fields.nodeId;
    // The mode is stored even though the change checks ignore it.
    settings.canMode = fields.mode;
}

void StoreSerialPageFields(const SerialPageFields& fields, NetworkSettingsRecord& settings) {
    settings.serialComIndex = fields.comIndex;
    settings.serialBaudCode = fields.baudCode;
    settings.serialNodeId = fields.nodeId;
    settings.serialMode = fields.mode;
}

namespace {

GoStep AskWhen(bool condition, PageQuestion question) {
    // Never ends the page by itself. It carries the question only when the condition holds, and
    // kNone otherwise.
    return {false, condition ? question : PageQuestion::kNone};
}

// "Nothing": unchanged settings end the page; changed ones ask while the network's node is
// connected.
GoStep NothingStep(bool changed, bool networkConnected) {
    // Unchanged settings return {true, kNone}, the only step built here with true in its first
    // member.
    if (!changed) {
        return {true, PageQuestion::kNone};
    }
    return AskWhen(networkConnected, PageQuestion::kConfigurationChanged);
}

}  // namespace

GoStep CanGoStep(int mode, bool changed, const PageConnections& connections) {
    switch (mode) {
        case kCanModeConnect:
            // Connecting replaces whatever connection is open, so it asks when any network is
            // connected. The default branch covers the remaining modes, such as the scans, which
            // only ask when this page's own network is connected.
            return AskWhen(connections.anyConnected, PageQuestion::kDisconnect);
        case kCanModeNothing:
            return NothingStep(changed, connections.canConnected);
        default:
            return AskWhen(connections.canConnected, PageQuestion::kDisconnect);
    }
}

GoStep SerialGoStep(int mode, bool changed, const PageConnections& connections) {
    switch (mode) {
        case kSerialModeConnect:
            return AskWhen(connections.anyConnected, PageQuestion::kDisconnect);
        case kSerialModeNothing:
            return NothingStep(changed, connections.serialConnected);
        default:
            return AskWhen(connections.serialConnected, PageQuestion::kDisconnect);
    }
}

PageAction PageActionOf(Transport network, int result, const NetworkSettingsRecord& settings) {
    // A default-constructed action is returned for an unknown network or an unknown result.
    PageAction action;
    if (network == kTransportCan) {
        switch (result) {
            case kCanModeConnect:
                // Connect is the only result that uses the stored node id instead of
                // kScanAllNodes.
                return {true, DisconnectScope::kAnyNetwork, true, settings.canNodeId, 0};
            case kCanModeScanSdo:
                return {true, DisconnectScope::kSameNetwork, true, kScanAllNodes, 0};
            case kCanModeScanLss:
                // The LSS scan differs from the SDO scan only in its last value, 1 instead of 0.
                return {true, DisconnectScope::kSameNetwork, true, kScanAllNodes, 1};
            case kCanModeNothing:
                // Nothing is the only result with false in the third member.
                return {true, DisconnectScope::kSameNetwork, false, kScanAllNodes, 0};
            default:
                return action;
        }
    }
    if (network == kTransportSerial) {
        switch (result) {
            case kSerialModeConnect:
                return {true, DisconnectScope::kAnyNetwork, true, settings.serialNodeId, 0};
            case kSerialModeScan:
                return {true, DisconnectScope::kSameNetwork, true, kScanAllNodes, 0};
            case kSerialModeNothing:
                return {true, DisconnectScope::kSameNetwork, false, kScanAllNodes, 0};
            default:
                return action;
        }
    }
    return action;
}
