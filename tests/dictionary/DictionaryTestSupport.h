// Shared fixture of the dictionary tests: every test starts with no drive connected and every
// register cell at the value it had before the test, and leaves the dictionary empty.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <tuple>

#include "kinetra/dictionary/NodeRecords.h"
#include "kinetra/dictionary/RegisterDictionary.h"

// Saves the value cells of every register of both families (both k388 firmware generations)
// and writes them back on destruction.
class CellSnapshot {
  public:
    CellSnapshot() {
        VisitEveryCell(
            [this](DriveFamily family, std::uint16_t index, std::uint8_t subindex, RegisterEntry& e) {
                saved_[{family, index, subindex}] = ReadEntryValue(e).value_or(0);
            });
    }
    ~CellSnapshot() {
        VisitEveryCell(
            [this](DriveFamily family, std::uint16_t index, std::uint8_t subindex, RegisterEntry& e) {
                WriteEntryValue(e, saved_.at({family, index, subindex}));
            });
    }
    CellSnapshot(const CellSnapshot&) = delete;
    CellSnapshot& operator=(const CellSnapshot&) = delete;

  private:
    template <class Fn>
    static void VisitEveryCell(Fn fn) {
        NodeInfo* const connected = ConnectedDriveInfo;
        ConnectedDriveInfo = nullptr;
        BuildDictionaryK204();
        ForEachRegisterEntry(
            [&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) { fn(DriveFamily::kK204, i, s, e); });
        BuildDictionaryK388();
        ForEachRegisterEntry(
            [&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) { fn(DriveFamily::kK388, i, s, e); });
        NodeMap nodes;
        NodeInfo& oldDrive = nodes.FindOrAddNode(1);
        oldDrive.firmwareVersion.Set("0.0");
        ConnectedDriveInfo = &oldDrive;
        BuildDictionaryK388();
        ForEachRegisterEntry(
            [&](std::uint16_t i, std::uint8_t s, RegisterEntry& e) { fn(DriveFamily::kK388, i, s, e); });
        ConnectedDriveInfo = connected;
        ClearDictionary();
    }

    std::map<std::tuple<DriveFamily, std::uint16_t, std::uint8_t>, std::int64_t> saved_;
};

class DictionaryTest : public ::testing::Test {
  protected:
    void SetUp() override { ConnectedDriveInfo = nullptr; }
    void TearDown() override {
        ConnectedDriveInfo = nullptr;
        ClearDictionary();
    }

    // Builds family k388 as for a connected drive with the given firmware version text.
    static void BuildK388ForFirmware(const char* firmwareVersion) {
        NodeMap nodes;
        NodeInfo& drive = nodes.FindOrAddNode(1);
        drive.productCode = kProductCodeK388;
        drive.firmwareVersion.Set(firmwareVersion);
        ConnectedDriveInfo = &drive;
        BuildDictionaryK388();
        ConnectedDriveInfo = nullptr;
    }

    static QString ValueText(std::uint16_t index, std::uint8_t subindex) {
        QString text = QStringLiteral("untouched");
        EXPECT_TRUE(FormatRegisterValue(index, subindex, text));
        return text;
    }

    static std::size_t EntryCount() {
        std::size_t count = 0;
        ForEachRegisterEntry([&](std::uint16_t, std::uint8_t, const RegisterEntry&) { ++count; });
        return count;
    }

  private:
    CellSnapshot cells_;
};
