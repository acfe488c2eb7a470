#include "DriveTestSupport.h"

#include <QAccessible>
#include <QAccessibleActionInterface>

#include "drivetests/DriveTestSteps.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/families/ProductCodes.h"
#include "kinetra/scaling/RegisterIdMap.h"
#include "ShellTestSupport.h"

namespace {

std::string Hex(std::uint16_t index, std::uint8_t subindex) {
    return QString::asprintf("%04X:%u", unsigned{index}, unsigned{subindex}).toStdString();
}

}  // namespace

std::string WriteText(const FakeWrite& write) {
    return Hex(write.index, write.subindex) + "=" + std::to_string(FakeTransport::SignedValue(write)) + "/" +
           std::to_string(write.bytes.size());
}

void DriveTestFixture::SetUp() {
    LoggedLinkFixture::SetUp();
    SetMessageBoxHandler([this](const QString& text, MessageBoxIcon icon, MessageBoxButtons buttons) {
        {
            std::lock_guard lock(mutex_);
            boxes_.push_back({text, icon, buttons, std::this_thread::get_id()});
        }
        return buttons == MessageBoxButtons::kOk ? MessageBoxResult::kOk : answer_.load();
    });
    followControlword_ = true;
    Fake().SetWriteHook([this](const FakeWrite& write) { FollowControlword(write); });
    const auto start = std::chrono::steady_clock::now();
    SetDriveTestTiming({[this, start] { return start + std::chrono::milliseconds(elapsedMs_.load()); },
                        [this](std::int32_t ms) {
                            {
                                std::lock_guard lock(mutex_);
                                pauses_.push_back(ms);
                            }
                            elapsedMs_ += ms;
                        }});
}

void DriveTestFixture::TearDown() {
    Fake().SetWriteHook(nullptr);
    SetDriveTestTiming({});
    SetMessageBoxHandler(nullptr);
    RestoreDialogs();
    LoggedLinkFixture::TearDown();
}

void DriveTestFixture::ConnectDrive(std::uint32_t productCode) {
    if (CurrentTransport.load() != kTransportNone) {
        Fake().Reset();
        LinkDisconnect();
    }
    drive_ = &SerialNodeMap.FindOrAddNode(3);
    drive_->productCode = productCode;
    drive_->firmwareVersion.Set("1.0");
    ConnectSerial(3);
    ConnectedDriveInfo = drive_;
    BuildRegisterIdMap();
    if (FamilyOfProductCode(productCode) == DriveFamily::kK388) {
        BuildDictionaryK388();
    } else {
        BuildDictionaryK204();
    }
    Fake().Reset();
}

void DriveTestFixture::FollowControlword(const FakeWrite& write) {
    constexpr std::uint16_t kEnableOperation = 0x0008;
    constexpr std::uint16_t kEnableOperationCommand = 0x000F;
    constexpr std::uint16_t kOperationEnabled = 0x0004;
    if (!followControlword_ || write.index != 0x6040 || write.bytes.size() != 2) {
        return;
    }
    const auto controlword = static_cast<std::uint16_t>(FakeTransport::SignedValue(write));
    const std::optional<std::uint16_t> statusword = Fake().PeekRegister<std::uint16_t>(0x6041, 0);
    if (!statusword) {
        return;
    }
    std::lock_guard lock(mutex_);
    if ((controlword & kEnableOperation) == 0 && (*statusword & kOperationEnabled) != 0) {
        enabledStatusword_ = *statusword;
        stoppedStatusword_ = static_cast<std::uint16_t>(*statusword & ~kOperationEnabled);
        Fake().StoreRegister<std::uint16_t>(0x6041, 0, stoppedStatusword_);
    } else if ((controlword & kEnableOperationCommand) == kEnableOperationCommand && enabledStatusword_ &&
               *statusword == stoppedStatusword_) {
        Fake().StoreRegister<std::uint16_t>(0x6041, 0, *enabledStatusword_);
        enabledStatusword_.reset();
    }
}

bool DriveTestFixture::WaitForBoxes(std::size_t count) {
    return ProcessEventsUntil([&] { return Boxes().size() >= count; });
}

std::vector<std::string> DriveTestFixture::WriteTexts() {
    std::vector<std::string> texts;
    for (const FakeWrite& write : Fake().Writes()) {
        texts.push_back(WriteText(write));
    }
    return texts;
}

std::vector<std::string> DriveTestFixture::ReadTexts() {
    std::vector<std::string> texts;
    for (const FakeCall& call : Fake().Calls()) {
        if (call.name == "readRegister") {
            texts.push_back(Hex(static_cast<std::uint16_t>(call.args[0]), static_cast<std::uint8_t>(call.args[1])) +
                            "/" + std::to_string(call.args[2]));
        }
    }
    return texts;
}

bool ToggleAsAssistiveTechnology(QWidget* button) {
    QAccessibleInterface* control = QAccessible::queryAccessibleInterface(button);
    QAccessibleActionInterface* actions = control != nullptr ? control->actionInterface() : nullptr;
    if (actions == nullptr || !actions->actionNames().contains(QAccessibleActionInterface::toggleAction())) {
        return false;
    }
    actions->doAction(QAccessibleActionInterface::toggleAction());
    return true;
}

std::vector<QString> LogTextsOf(const MessageLogModel& log) {
    std::vector<QString> texts;
    for (int i = 0; i < log.rowCount(); ++i) {
        texts.push_back(log.RowAt(i).message);
    }
    return texts;
}

std::vector<SeenBox> DriveTestFixture::Boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

std::vector<std::int32_t> DriveTestFixture::Pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}
