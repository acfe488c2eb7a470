// Shared set-up of the drive-test tests (the test program's QApplication comes with the shell's
// test support): the link's fake transports with a k204 drive connected on the serial line, the message log,
// message boxes that record what they were asked and answer at once, and a clock that only the wait's pauses
// move. The fake drive's statusword follows its controlword as far as the tests need: a controlword without
// enable operation (bit 3) takes a statusword that shows operation enabled out of that state (bit 2 cleared),
// and enable operation gives it back, unless the test set the statusword in between.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeTransport.h"
#include "LoggedLinkFixture.h"
#include "ShellTestSupport.h"  // Control
#include "kinetra/dictionary/NodeRecords.h"
#include "messagelog/MessageLog.h"
#include "ui/MessageBox.h"

// A message box the test saw, with the thread it was shown on.
struct SeenBox {
    QString text;
    MessageBoxIcon icon;
    MessageBoxButtons buttons;
    std::thread::id thread;
};

// The message texts of the log's rows, in order.
std::vector<QString> LogTextsOf(const MessageLogModel& log);

// One register write as the tests compare them: "index:subindex=value/width".
std::string WriteText(const FakeWrite& write);

// Checks or unchecks a button as assistive technology does, through its accessible toggle action
// (no mouse click); false when the button offers no such action (it is disabled, for instance).
bool ToggleAsAssistiveTechnology(QWidget* button);

class DriveTestFixture : public LoggedLinkFixture {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Connects a drive of the product code as node 3 on the serial line, builds its register-id
    // map and dictionary, and forgets the connect's calls.
    void ConnectDrive(std::uint32_t productCode);

    // The writes since the last Reset, as WriteText.
    static std::vector<std::string> WriteTexts();
    // The register reads, as "index:subindex/width".
    static std::vector<std::string> ReadTexts();
    std::vector<QString> LogTexts() const { return LogTextsOf(log_); }
    std::vector<SeenBox> Boxes() const;

    // The answer of every question from now on.
    void AnswerQuestions(MessageBoxResult answer) { answer_ = answer; }
    // Milliseconds the fake clock moved (the pauses of the wait).
    std::int64_t ElapsedMs() const { return elapsedMs_.load(); }
    std::vector<std::int32_t> Pauses() const;

    NodeInfo* drive_ = nullptr;

    // From now on the fake drive's statusword no longer follows its controlword (a drive that
    // keeps operation enabled whatever it is told).
    void KeepStatusword() { followControlword_ = false; }
    // Boxes once at least count were seen (they may be handed over from a worker), false on the
    // bound.
    bool WaitForBoxes(std::size_t count);

  private:
    void FollowControlword(const FakeWrite& write);

    mutable std::mutex mutex_;
    std::atomic<bool> followControlword_{true};
    std::optional<std::uint16_t> enabledStatusword_;  // the statusword a stop took out of enabled
    std::uint16_t stoppedStatusword_ = 0;             // and the one it left
    std::vector<SeenBox> boxes_;
    std::vector<std::int32_t> pauses_;
    std::atomic<std::int64_t> elapsedMs_{0};
    std::atomic<MessageBoxResult> answer_{MessageBoxResult::kNo};
};
