// Parameter transfer: moves register values between the register dictionary and the connected
// drive. Upload reads every entry of the dictionary from the drive; download writes the listed
// entries (all of them, or only the modified ones); the store asks the drive to keep its
// parameters in non-volatile memory.
//
// The entries' value cells are the transfer buffers and their flags carry the result:
// - upload: a register read marks the entry available and not modified; a failed read marks it
//   not available and leaves its value cell and its modified mark as they were;
// - download: a register written has its modified mark cleared; a failed write keeps it.
// Over the serial line the protocol answers no write, so there a write counts only once the drive
// has answered a read of the register (kTransferTimeoutMs) with the value written; no answer or
// another value is a failed write. Over CAN the SDO download is the drive's confirmation.
// Register 0x2503 is mirrored: every value written to 0x2503:s is also written to 0x2502:s (same
// size and value); the 0x2503 entry's modified mark is cleared only when both writes succeeded. A
// failed mirror write is logged and the walk goes on with the next entry.
//
// The store likewise: over the serial line it succeeds only when the drive answers a read of the
// store register sent after the store command (kStoreAnswerTimeoutMs).
//
// Every failed register adds one error row to the message log ("Upload from drive failed -
// Register 0x%02X,0x%02X." or "Download to drive failed - Register 0x%02X,0x%02X."); the walk
// never stops early, nothing is retried and nothing written is rolled back. Each walk ends with
// one information row, also when every register failed (as it does with no drive connected).
//
// Threads: GUI thread (the dictionary's structure belongs to it). Each call blocks for its
// transfers, every one bounded by kTransferTimeoutMs (the serial store's answer by
// kStoreAnswerTimeoutMs); the message loop does not run meanwhile.
// Nothing here shows a window; the caller shows the wait cursor and refreshes the view.
#pragma once

#include <cstdint>

// Time-out of every register transfer of an upload, a download and a connect's set-up.
inline constexpr std::int32_t kTransferTimeoutMs = 200;

// The register whose values are also written to its mirror, and the mirror (not a dictionary
// entry).
inline constexpr std::uint16_t kMirroredRegisterIndex = 0x2503;
inline constexpr std::uint16_t kMirrorRegisterIndex = 0x2502;

// The store register, read after a store over the serial line, and how long its answer may take
// (the drive answers once it has taken the store command).
inline constexpr std::uint16_t kStoreRegisterIndex = 0x1010;
inline constexpr std::uint8_t kStoreRegisterSubindex = 1;
inline constexpr std::int32_t kStoreAnswerTimeoutMs = 2000;

// Log texts of the transfers' ends and of the store.
inline constexpr char kUploadFinishedText[] = "Upload from drive finished.";
inline constexpr char kDownloadFinishedText[] = "Download to drive finished.";
inline constexpr char kStoreFailedText[] = "Save to non-volatile memory process failed.";
inline constexpr char kStoreDoneText[] = "Save to non-volatile memory completed successfully.";

// What a walk did: registers it transferred, and register transfers that failed (a mirror write
// counts as one more transfer).
struct TransferSummary {
    int transferred = 0;
    int failed = 0;
};

// Reads every entry of the dictionary, listed or not, in ascending index and subindex.
TransferSummary UploadDictionary();

// Writes every listed entry (modifiedOnly false) or every listed and modified entry, in ascending
// index and subindex, with the 0x2503 mirror writes. Over the serial line each write (the mirror's
// too) is followed by a read of the register that must give the value written.
TransferSummary DownloadDictionary(bool modifiedOnly);

// Whether the drive holds the size bytes of value that were just written to a register: where the
// protocol confirms writes (CAN) true at once; over the serial line only when the drive answers a
// read of the register (kTransferTimeoutMs) with those bytes. False for a null value or a size
// outside 1..8.
bool ConfirmWrittenValue(std::uint16_t index, std::uint8_t subindex, const void* value, std::int32_t size);

// LinkStoreParameters, over the serial line followed by a read of 0x1010:1 that must be answered.
// Logs nothing; true on success.
bool StoreParameters();

// StoreParameters, then logs "Save to non-volatile memory completed successfully." as information
// or "Save to non-volatile memory process failed." as an error. True on success.
bool StoreParametersInDrive();
