// Start-up and exit of the program with a fake drive link: the order of the transport calls, a
// start that fails, the settings read at start, and exit with a drive connected.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ShellTestSupport.h"
#include "kinetra/link/DriveLink.h"
#include "shell/ProgramSettings.h"

namespace {

using ::testing::ElementsAre;

// Adds nothing to ShellTest; the parameterised suites below derive from it, so every test here
// gets the same temporary settings folder, fake link and recorded boxes and dialogs.
class StartupExitTest : public ShellTest {};

// ElementsAre requires exactly these two calls, so starting calls nothing else on either
// transport. The rest checks the state of a fresh start: the frame is the link's notify window, no
// drive is ready, no product is loaded, no defaults file is set, and the global accessors point at
// this app's own objects.
TEST_F(StartupExitTest, StartInitialisesCanThenSerialAndHandsTheFrameToTheLink) {
    CMainFrame& frame = Start();
    EXPECT_THAT(TransportCalls(), ElementsAre("can.getStackVersion", "serial.initLibrary"));
    EXPECT_TRUE(frame.isVisible());
    EXPECT_TRUE(frame.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(LinkNotifyWindow(), frame.Handle());
    EXPECT_EQ(app_->StartupFolder, QDir::currentPath());
    EXPECT_EQ(app_->DriveReady, 0);
    EXPECT_EQ(app_->LoadedProductCode, 0u);
    EXPECT_TRUE(app_->DefaultsFileName.isEmpty());
    EXPECT_EQ(MessageLog(), &app_->MessageLogRows());
    EXPECT_EQ(KinetraApp(), app_.get());
}

TEST_F(StartupExitTest, ExitClosesBothTransportsAndNothingReachesTheFrameAfterwards) {
    CMainFrame& frame = Start();
    const WindowHandle handle = frame.Handle();
    // Clears the calls recorded during start, so that only exit's calls are compared below.
    Fake().Reset();
    // ExitInstance hands its argument back as its result. With no drive connected, the only
    // transport call is closing the serial library.
    EXPECT_EQ(app_->ExitInstance(7), 7);
    EXPECT_THAT(TransportCalls(), ElementsAre("serial.closeLibrary"));
    EXPECT_EQ(app_->MainFrame(), nullptr);
    // Both posts fail after exit, both to the frame's old handle and through the link's notify
    // window, so a late link message has nowhere to go.
    EXPECT_FALSE(PostWindowMessage(handle, WM_LINK_STATUSWORD, kTransportSerial, 0x0237));
    EXPECT_FALSE(LinkPostToNotifyWindow(WM_LINK_SCANSTEP, 0, 0));
    app_.reset();
}

// exitCalls is compared with the whole recorded call list after exit; can chooses which transport
// ConnectCan or ConnectSerial uses.
struct ConnectedCase {
    const char* name;
    bool can;
    std::vector<std::string> exitCalls;
};

// Lets googletest print a failing case by its name rather than as raw bytes.
void PrintTo(const ConnectedCase& value, std::ostream* out) {
    *out << value.name;
}

class ExitConnectedTest : public StartupExitTest, public ::testing::WithParamInterface<ConnectedCase> {};

// A connected drive is disconnected and its transport closed before the transports' libraries
// close.
TEST_P(ExitConnectedTest, ExitDisconnectsTheDriveFirst) {
    Start();
    if (GetParam().can) {
        ConnectCan(4);
    } else {
        ConnectSerial(4);
    }
    // Marks the drive ready, so exit finds it so; afterwards the transport, node id and DriveReady
    // must all be back at their empty values.
    app_->DriveReady = 1;
    EXPECT_EQ(app_->ExitInstance(0), 0);
    EXPECT_EQ(TransportCalls(), GetParam().exitCalls);
    EXPECT_EQ(CurrentTransport.load(), kTransportNone);
    EXPECT_EQ(CurrentNodeId.load(), 0);
    EXPECT_EQ(app_->DriveReady, 0);
    app_.reset();
}

// Both cases end with serial.closeLibrary after the drive's own disconnect and close, even for
// CAN. The lambda names the instances ".../can" and ".../serial".
INSTANTIATE_TEST_SUITE_P(
    Transports, ExitConnectedTest,
    ::testing::Values(ConnectedCase{"can", true, {"can.disconnectNode", "can.close", "serial.closeLibrary"}},
                      ConnectedCase{
                          "serial", false, {"serial.disconnectNode", "serial.close", "serial.closeLibrary"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(StartupExitTest, FailedSerialStartEndsWithAnErrorLineAndNoWindow) {
    // A result of -2 from the serial library's initialisation makes the start fail.
    Fake().SetResult(FakeSide::kSerial, "initLibrary", -2);
    // Points the native user-scope store at the test's folder, so the program's own settings never
    // land outside it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path());
    // A temporary file stands in for the error stream; it is rewound and read byte by byte
    // afterwards.
    std::FILE* errors = std::tmpfile();
    ASSERT_NE(errors, nullptr);
    const int status = RunKinetra(*qApp, errors);
    EXPECT_NE(status, 0);
    std::rewind(errors);
    std::string text;
    for (int c = std::fgetc(errors); c != EOF; c = std::fgetc(errors)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(errors);
    EXPECT_EQ(text, "kinetra: the serial transport did not initialise (code -2)\n");
    EXPECT_EQ(KinetraApp(), nullptr);
    // Passes when there are no top-level widgets or none of them is visible.
    EXPECT_TRUE(QApplication::topLevelWidgets().empty() ||
                std::none_of(QApplication::topLevelWidgets().begin(), QApplication::topLevelWidgets().end(),
                             [](QWidget* w) { return w->isVisible(); }));
    // Guards the two indexed reads below; later calls, if any, are not checked.
    ASSERT_GE(TransportCalls().size(), 2u);
    EXPECT_EQ(TransportCalls()[0], "can.getStackVersion");
    EXPECT_EQ(TransportCalls()[1], "serial.initLibrary");
}

TEST_F(StartupExitTest, RunKinetraRunsUntilTheFrameClosesAndKeepsTheLayout) {
    // The program's own settings store, pointed at the test's folder.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path());
    // The timer polls every 50 ms until the app and its frame exist, then closes the frame. The
    // flag proves the close came from here.
    bool closed = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (KinetraApp() != nullptr && KinetraApp()->MainFrame() != nullptr) {
            KinetraApp()->MainFrame()->close();
            closed = true;
        }
    });
    closer.start(50);
    // If the frame never closes, the loop ends with 99 after 10 s, so the status check fails
    // instead of the test hanging.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });  // never hang
    const int status = RunKinetra(*qApp, stderr);
    EXPECT_TRUE(closed);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TransportCalls().front(), "can.getStackVersion");
    EXPECT_EQ(TransportCalls().back(), "serial.closeLibrary");
    QSettings saved(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Orvalis"),
                    QStringLiteral("Kinetra Suite"));
    EXPECT_TRUE(saved.fileName().startsWith(folder_.path())) << saved.fileName().toStdString();
    // A non-empty layout value shows that closing the frame saved its layout into the redirected
    // store.
    EXPECT_FALSE(saved.value(QStringLiteral("Kinetra_Layout1.8.1.0")).toByteArray().isEmpty());
}

// --- settings read at start --------------------------------------------------------------------

TEST_F(StartupExitTest, FirstStartUsesEveryDefault) {
    // No setting is preset, so each value read at start falls back to its default; the dictionary
    // holds family k204's 72 objects.
    Start();
    ProgramSettings settings(app_->Settings());
    EXPECT_EQ(GetRegisterDictionary().size(), 72u) << "family k204's objects";
    EXPECT_NE(FindRegisterEntry(0x2FFD, 0), nullptr) << "a register of family k204 only";
    EXPECT_EQ(NetworkSettings.serialNodeId, 1);
    EXPECT_EQ(NetworkSettings.canNodeId, 1);
    EXPECT_EQ(NetworkSettings.serialComIndex, 0);
    EXPECT_TRUE(settings.SaveNvmAfterDownload());
    EXPECT_TRUE(settings.SaveNvmAfterDownloadModified());
    EXPECT_TRUE(settings.FilesPath().isEmpty());
    EXPECT_TRUE(settings.HelpFilesPath().isEmpty());
    EXPECT_TRUE(settings.LogFilesPath().isEmpty());
    EXPECT_EQ(settings.DriveMap(), kProductCodeK204First);
}

// stored is written to Settings/DEFDRIVEMAP before start; objects is the dictionary size expected
// afterwards.
struct DriveMapCase {
    const char* name;
    QVariant stored;
    std::size_t objects;
};

void PrintTo(const DriveMapCase& value, std::ostream* out) {
    *out << value.name;
}

class DriveMapTest : public StartupExitTest, public ::testing::WithParamInterface<DriveMapCase> {};

TEST_P(DriveMapTest, StartBuildsTheFamilyOfTheStoredProductCode) {
    PresetSetting(QStringLiteral("Settings/DEFDRIVEMAP"), GetParam().stored);
    Start();
    EXPECT_EQ(GetRegisterDictionary().size(), GetParam().objects);
}

// Both k204 codes give 72 objects and k388 gives 51. An unknown number such as 12345 leaves the
// dictionary empty, while the text "k388" is not read as a number and gives the default family's
// 72.
INSTANTIATE_TEST_SUITE_P(
    ProductCodes, DriveMapTest,
    ::testing::Values(DriveMapCase{"k204_first", QVariant(static_cast<int>(kProductCodeK204First)), 72},
                      DriveMapCase{"k204_second", QVariant(static_cast<int>(kProductCodeK204Second)), 72},
                      DriveMapCase{"k388", QVariant(static_cast<int>(kProductCodeK388)), 51},
                      DriveMapCase{"no_family", QVariant(12345), 0},
                      DriveMapCase{"not_a_number", QVariant(QStringLiteral("k388")), 72}),
    [](const auto& param) { return std::string(param.param.name); });

// Each value is preset as a QVariant, so numbers and non-numeric text go through the same reading
// path.
struct RangeCase {
    const char* name;
    QVariant comIndex;
    QVariant serialNode;
    QVariant canNode;
    int expectedCom;
    int expectedSerialNode;
    int expectedCanNode;
};

void PrintTo(const RangeCase& value, std::ostream* out) {
    *out << value.name;
}

class SettingsRangeTest : public StartupExitTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SettingsRangeTest, NodeIdsAndPortIndexAreBroughtIntoRange) {
    const RangeCase& c = GetParam();
    PresetSetting(QStringLiteral("Settings/DEFRS232COM"), c.comIndex);
    PresetSetting(QStringLiteral("Settings/DEFRS232NODE"), c.serialNode);
    PresetSetting(QStringLiteral("Settings/DEFCANNODE"), c.canNode);
    Start();
    EXPECT_EQ(NetworkSettings.serialComIndex, c.expectedCom);
    EXPECT_EQ(NetworkSettings.serialNodeId, c.expectedSerialNode);
    EXPECT_EQ(NetworkSettings.canNodeId, c.expectedCanNode);
}

// Traced through the cases: -4 becomes port 0 and node ids 0 or -1 become 1; 999 becomes 255 and
// node ids 128 or 100000 become 127; text becomes 0 and 1. So the port index ends in 0..255 and
// the node ids in 1..127.
INSTANTIATE_TEST_SUITE_P(Values, SettingsRangeTest,
                         ::testing::Values(RangeCase{"in_range", 3, 12, 127, 3, 12, 127},
                                           RangeCase{"below", -4, 0, -1, 0, 1, 1},
                                           RangeCase{"above", 999, 128, 100000, 255, 127, 127},
                                           RangeCase{"not_numbers", QStringLiteral("COM3"),
                                                     QStringLiteral("x"), QStringLiteral(""), 0, 1, 1}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
