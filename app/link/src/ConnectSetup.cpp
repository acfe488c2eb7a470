// Scan reports, the greeting and the dictionary choice of a connect.
#include "kinetra/link/ConnectSetup.h"

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "kinetra/link/ParameterTransfer.h"

namespace {

constexpr std::uint8_t kFlagSet = 1;

// Reads a word of the connected drive; a failed read is logged as an upload failure.
bool ReadDriveWord(std::uint16_t index, std::uint8_t subindex, std::int32_t size, std::uint16_t& value) {
    if (LinkReadRegister(index, subindex, &value, size, kTransferTimeoutMs) != kLinkOk) {
        AddMessage(kMessageError, UploadFailedText(index, subindex));
        return false;
    }
    return true;
}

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
    if (!ReadDriveWord(kControlwordIndex, kControlwordSubindex, kControlwordSize, controlword)) {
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
    return ReadDriveWord(kStatuswordIndex, kStatuswordSubindex, kStatuswordSize, statusword);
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
