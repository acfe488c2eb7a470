// Parameter transfer: upload, download and the store in non-volatile memory.
#include "kinetra/link/ParameterTransfer.h"

#include <array>
#include <cstring>

#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "messagelog/MessageLog.h"

namespace {

constexpr std::uint8_t kFlagSet = 1;
constexpr std::uint8_t kFlagClear = 0;

// The widest register value a transfer moves, in bytes.
constexpr std::size_t kLargestValueSize = 8;

bool HasTransferBuffer(const RegisterEntry& entry) {
    return entry.valueCell != nullptr && entry.size > 0 && entry.size <= kLargestValueSize;
}

// Whether the connection's protocol leaves writes unconfirmed: the serial line answers no write,
// and a write's success there only means the back-end took the line. An SDO download over CAN is
// confirmed by the drive itself.
bool WritesNeedReadBack() {
    return CurrentTransport.load() == kTransportSerial;
}

// Writes size bytes of value to the register; where writes are not confirmed by the protocol, the
// write counts only once the drive answers a read of the register with the value written.
bool WriteToDrive(std::uint16_t index, std::uint8_t subindex, const void* value, std::int32_t size) {
    return LinkWriteRegister(index, subindex, value, size, kTransferTimeoutMs) == kLinkOk &&
           ConfirmWrittenValue(index, subindex, value, size);
}

}  // namespace

bool ConfirmWrittenValue(std::uint16_t index, std::uint8_t subindex, const void* value, std::int32_t size) {
    if (!WritesNeedReadBack()) {
        return true;
    }
    if (value == nullptr || size < 1 || static_cast<std::size_t>(size) > kLargestValueSize) {
        return false;
    }
    std::array<std::uint8_t, kLargestValueSize> answer{};
    return LinkReadRegister(index, subindex, answer.data(), size, kTransferTimeoutMs) == kLinkOk &&
           std::memcmp(answer.data(), value, static_cast<std::size_t>(size)) == 0;
}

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
            if (HasTransferBuffer(entry) &&
                WriteToDrive(target, subindex, entry.valueCell, static_cast<std::int32_t>(entry.size))) {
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

bool StoreParameters() {
    if (LinkStoreParameters() != kLinkOk) {
        return false;
    }
    if (!WritesNeedReadBack()) {
        return true;
    }
    // The drive answers in the order it was asked: an answer to a read sent after the store
    // command shows that the drive is there and has taken the command.
    std::uint32_t answer = 0;
    return LinkReadRegister(kStoreRegisterIndex, kStoreRegisterSubindex, &answer, sizeof answer,
                            kStoreAnswerTimeoutMs) == kLinkOk;
}

bool StoreParametersInDrive() {
    if (!StoreParameters()) {
        AddMessage(kMessageError, QLatin1String(kStoreFailedText));
        return false;
    }
    AddMessage(kMessageInformation, QLatin1String(kStoreDoneText));
    return true;
}
