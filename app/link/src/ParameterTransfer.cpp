// Parameter transfer: upload, download and the store in non-volatile memory.
#include "kinetra/link/ParameterTransfer.h"

#include <array>
#include <cstring>

#include "MessageLog.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"

namespace {

constexpr std::uint8_t kFlagSet = 1;
constexpr std::uint8_t kFlagClear = 0;

// The widest register value a transfer moves, in bytes.
constexpr std::size_t kLargestValueSize = 8;

bool HasTransferBuffer(const RegisterEntry& entry) {
    return entry.valueCell != nullptr && entry.size > 0 && entry.size <= kLargestValueSize;
}

}  // namespace

TransferSummary UploadDictionary() {
    TransferSummary summary;
    ForEachRegisterEntry([&summary](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        // Read into a buffer of our own first: a failed read must leave the value cell as it was,
        // whatever the transport did to the buffer it was given.
        std::array<std::uint8_t, kLargestValueSize> buffer{};
        const bool read =
            HasTransferBuffer(entry) &&
            LinkReadRegister(index, subindex, buffer.data(), entry.size, kTransferTimeoutMs) == kLinkOk;
        if (read) {
            std::memcpy(entry.valueCell, buffer.data(), entry.size);
            entry.available = kFlagSet;
            entry.modified = kFlagClear;
            ++summary.transferred;
        } else {
            entry.available = kFlagClear;
            ++summary.failed;
            AddMessage(kMessageError, UploadFailedText(index, subindex));
        }
    });
    AddMessage(kMessageInformation, QLatin1String(kUploadFinishedText));
    return summary;
}

TransferSummary DownloadDictionary(bool modifiedOnly) {
    TransferSummary summary;
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (entry.listed == kFlagClear || (modifiedOnly && entry.modified == kFlagClear)) {
            return;
        }
        const auto write = [&](std::uint16_t target) {
            if (HasTransferBuffer(entry) && LinkWriteRegister(target, subindex, entry.valueCell, entry.size,
                                                              kTransferTimeoutMs) == kLinkOk) {
                ++summary.transferred;
                return true;
            }
            ++summary.failed;
            AddMessage(kMessageError, DownloadFailedText(target, subindex));
            return false;
        };
        if (!write(index)) {
            return;  // modified stays; the next entry follows
        }
        if (index == kMirroredRegisterIndex && !write(kMirrorRegisterIndex)) {
            return;  // the drive holds the value but not its mirror: modified stays
        }
        entry.modified = kFlagClear;
    });
    AddMessage(kMessageInformation, QLatin1String(kDownloadFinishedText));
    return summary;
}

bool StoreParametersInDrive() {
    if (LinkStoreParameters() != kLinkOk) {
        AddMessage(kMessageError, QLatin1String(kStoreFailedText));
        return false;
    }
    AddMessage(kMessageInformation, QLatin1String(kStoreDoneText));
    return true;
}
