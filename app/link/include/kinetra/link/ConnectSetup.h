// The steps of scan and connect handling that need no window: the report of a finished scan, the
// greeting of a newly connected drive (controlword commands "Shutdown" and "Switch On"), the
// statusword read that ends its set-up, the choice of the register dictionary by product code, and
// the texts the main frame shows and logs around them.
//
// Threads: GUI thread (the dictionary's structure and ConnectedDriveInfo belong to it). The drive
// steps block for their transfers, each bounded by kTransferTimeoutMs.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

#include "kinetra/families/ProductCodes.h"
#include "kinetra/link/LinkConstants.h"
#include "messagelog/MessageLog.h"

class NodeMap;

// Texts of the boxes, questions and log rows of scanning and connecting.
inline constexpr char kPortErrorText[] = "Unable to open communication port.";
inline constexpr char kDisconnectQuestionText[] =
    "This operation will disconnect the current connected node.\nContinue anyway?";
inline constexpr char kDuplicateNodeIdsQuestionText[] =
    "Network conflict.\nMultiple nodes have been detected with same ID.\nAutomatically reasign different "
    "IDs?";
inline constexpr char kUploadQuestionText[] = "Upload actual values from drive?";
inline constexpr char kConnectFailedFormat[] = "Failed to connect with node ID %d.";
inline constexpr char kConnectionEstablishedText[] = "Connection established.";
inline constexpr char kNodeDisconnectedText[] = "Node has been disconnected.";
inline constexpr char kScanThreadFailedText[] = "Unable to start the network scan.";

// Registers of the set-up after a connect.
inline constexpr std::uint16_t kStatuswordIndex = 0x6041;
inline constexpr std::uint8_t kStatuswordSubindex = 0;
inline constexpr std::int32_t kStatuswordSize = 2;

// The log row of a finished scan.
struct ScanFinishedReport {
    MessageType type = kMessageInformation;
    QString text;
};

// "[" settingsText "] Scanning finished" and, by the LinkScanNetwork result:
// 0 " successfully - %d device(s) found." (information, nodeCount devices); kScanOpenFailed
// " with error: Unable to open communication port (code -1)."; kScanFailed " with error: Failed
// scanning network (code -2)."; kScanCloseFailed " with error: Failed closing port (code -3).";
// kScanDuplicateNodeIds and any other code " with error code: %d." (all errors).
ScanFinishedReport MakeScanFinishedReport(const QString& settingsText, std::int32_t result,
                                          std::size_t nodeCount);

// The node map of a transport's network; null for any other transport.
NodeMap* NodeMapOfTransport(Transport transport);

// Greets the connected drive: reads the controlword 0x6040:0 and sends "Shutdown" and then
// "Switch On" from it. The first failure logs "Upload from drive failed - Register 0x6040,0x00."
// (the read) or "Download to drive failed - Register 0x6040,0x00." (a command) as an error and
// ends with false.
bool GreetConnectedDrive();

// Reads the statusword 0x6041:0 of the connected drive (the value is not used: over the serial
// line its arrival also reaches the statusword handler). A failure logs "Upload from drive failed
// - Register 0x6041,0x00." as an error and gives false.
bool ReadConnectedStatusword();

// Builds the dictionary of a family (BuildDictionaryK204 or BuildDictionaryK388, which reads the
// firmware of ConnectedDriveInfo). False, with the dictionary untouched, for DriveFamily::kNone.
bool BuildDictionaryOfFamily(DriveFamily family);

// Sets the modified mark of every dictionary entry, so that "Download modified to drive" writes
// them all.
void MarkEveryEntryModified();
