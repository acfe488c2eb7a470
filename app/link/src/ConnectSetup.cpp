// Scan reports, the greeting and the dictionary choice of a connect.
#include "kinetra/link/ConnectSetup.h"

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"

namespace {

constexpr std::uint8_t kFlagSet = 1;

}  // namespace

ScanFinishedReport MakeScanFinishedReport(const QString& settingsText, std::int32_t result,
                                          std::size_t nodeCount) {
    ScanFinishedReport report;
    report.text = QStringLiteral("[") + settingsText + QStringLiteral("] Scanning finished");
    report.type = kMessageError;
    switch (result) {
        case kLinkOk:
            report.type = kMessageInformation;
            report.text += QStringLiteral(" successfully - ") +
                           QString::asprintf("%d device(s) found.", static_cast<int>(nodeCount));
            break;
        case kScanOpenFailed:
            report.text += QStringLiteral(" with error: Unable to open communication port (code -1).");
            break;
        case kScanFailed:
            report.text += QStringLiteral(" with error: Failed scanning network (code -2).");
            break;
        case kScanCloseFailed:
            report.text += QStringLiteral(" with error: Failed closing port (code -3).");
            break;
        default:
            // Duplicate node ids (-5), whatever the user answers to the conflict question, and any
            // code the link may add.
            report.text += QString::asprintf(" with error code: %d.", static_cast<int>(result));
            break;
    }
    return report;
}

NodeMap* NodeMapOfTransport(Transport transport) {
    switch (transport) {
        case kTransportCan:
            return &CanNodeMap;
        case kTransportSerial:
            return &SerialNodeMap;
        default:
            return nullptr;
    }
}

bool GreetConnectedDrive() {
    std::uint16_t controlword = 0;
    if (LinkReadRegister(kControlwordIndex, kControlwordSubindex, &controlword, kControlwordSize,
                         kTransferTimeoutMs) != kLinkOk) {
        AddMessage(kMessageError, UploadFailedText(kControlwordIndex, kControlwordSubindex));
        return false;
    }
    for (const DriveCommand command : {kDriveCommandShutdown, kDriveCommandSwitchOn}) {
        if (LinkSendDriveCommand(command, controlword, &controlword, kTransferTimeoutMs) != kLinkOk) {
            AddMessage(kMessageError, DownloadFailedText(kControlwordIndex, kControlwordSubindex));
            return false;
        }
    }
    return true;
}

bool ReadConnectedStatusword() {
    std::uint16_t statusword = 0;
    if (LinkReadRegister(kStatuswordIndex, kStatuswordSubindex, &statusword, kStatuswordSize,
                         kTransferTimeoutMs) != kLinkOk) {
        AddMessage(kMessageError, UploadFailedText(kStatuswordIndex, kStatuswordSubindex));
        return false;
    }
    return true;
}

bool BuildDictionaryOfFamily(DriveFamily family) {
    switch (family) {
        case DriveFamily::kK204:
            BuildDictionaryK204();
            return true;
        case DriveFamily::kK388:
            BuildDictionaryK388();
            return true;
        case DriveFamily::kNone:
            break;
    }
    return false;
}

void MarkEveryEntryModified() {
    ForEachRegisterEntry(
        [](std::uint16_t, std::uint8_t, RegisterEntry& entry) { entry.modified = kFlagSet; });
}
