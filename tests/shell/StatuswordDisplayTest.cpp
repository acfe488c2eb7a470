// The drive state and the fault in the status bar: the main frame's handling of the drive link's
// statusword message with the link's fake transports. Each drive state's text and colours, the
// fault text after the error read and a failed error read, and the words that are dropped because
// they are not the connected drive's.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QStatusBar>

#include <cstdint>
#include <string>
#include <vector>

#include "ShellTestSupport.h"
#include "kinetra/dictionary/FaultTexts.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/DriveLink.h"
#include "messagelog/MessageLog.h"

namespace {

// The expected pane colours: white text on the drive-state pane, and black on yellow for a shown
// fault. kNeutral is the fault pane's background when it holds no fault, and both
// ExpectFaultPaneClear and the painted checks compare against it.
const QColor kWhite(255, 255, 255);
const QColor kBlack(0, 0, 0);
const QColor kOrange(225, 100, 20);
const QColor kGreen(0, 130, 0);
const QColor kRed(255, 0, 0);
const QColor kYellow(255, 255, 0);
const QColor kNeutral(134, 153, 183);

// Indexes passed to CMainFrame::StatusPane: pane 1 holds the drive state and pane 2 the fault
// text.
constexpr int kDriveStatePane = 1;
constexpr int kFaultPane = 2;

// kFaultWord is not in the drive-state table below, yet the tests expect it to show FAULT, just as
// 0x0218 does. The other two words are the table's words for their states.
constexpr std::uint16_t kFaultWord = 0x0208;
constexpr std::uint16_t kOperationEnabledWord = 0x0237;
constexpr std::uint16_t kSwitchOnDisabledWord = 0x0250;
constexpr std::uint8_t kNode = 3;

// The text of the error row the message log must hold after each failed read of register 0x1003,
// subindex 1.
constexpr char kErrorReadFailed[] = "Upload from drive failed - Register 0x1003,0x01.";

// What a status pane shows.
struct Pane {
    QString text;
    QColor textColour;
    QColor background;
};

// Returns the label's text and the WindowText and Window roles of its palette. These are the
// colours the frame set, not what is painted; PaintedBackground checks the painted colour.
Pane PaneOf(const CMainFrame& frame, int pane) {
    const QLabel* label = frame.StatusPane(pane);
    return {label->text(), label->palette().color(QPalette::WindowText),
            label->palette().color(QPalette::Window)};
}

// The colour the pane is painted with, away from its text.
QColor PaintedBackground(const CMainFrame& frame, int pane) {
    QLabel* label = frame.StatusPane(pane);
    // grab renders the label as it is shown, so a palette colour that is set but not painted fails
    // this check.
    const QImage image = label->grab().toImage();
    // Samples one pixel in from the right edge, on the second row, well away from the text glyphs.
    return image.pixelColor(image.width() - 2, 1);
}

class StatuswordDisplayTest : public ShellTest {
  protected:
    // Starts the program and connects node kNode over the serial line (or CAN), as after a
    // successful connect.
    CMainFrame& StartConnected(Transport transport = kTransportSerial) {
        CMainFrame& frame = Start();
        // Handles the events pending after start-up before the link is connected.
        ProcessEvents();
        if (transport == kTransportCan) {
            ConnectCan(kNode);
        } else {
            ConnectSerial(kNode);
        }
        // The frame's connection state is set by hand and the status refreshed, so the frame
        // counts node kNode as connected without running its own connect handling.
        frame.ConnectionState = CMainFrame::kStateConnected;
        frame.UpdateConnectionStatus();
        return frame;
    }

    // Hands the frame a statusword as the link's transports post it.
    static void Deliver(CMainFrame& frame, WParam transport, std::uint16_t word, std::uint8_t node = kNode) {
        // The word is sent to the frame's handle, so the tests check the panes right after Deliver
        // without processing events. The assertion fails only if the send reports failure.
        ASSERT_TRUE(SendWindowMessage(frame.Handle(), WM_LINK_STATUSWORD, transport,
                                      LinkStatuswordParam(word, node)));
    }

    // Uses the serial transport and node kNode, as most tests connect.
    static void Deliver(CMainFrame& frame, std::uint16_t word) { Deliver(frame, kTransportSerial, word); }

    // Collects the text of every error-type row in the message log, in log order. Fake().Reset()
    // does not clear the log, so rows build up across a test.
    std::vector<QString> ErrorRows() const {
        std::vector<QString> rows;
        for (const LogRow& row : LogRows()) {
            if (row.type == kMessageError) {
                rows.push_back(row.text);
            }
        }
        return rows;
    }
};

// Checks the text, both palette colours, and that the label fills its background. Without
// autoFillBackground the palette's Window colour is not painted, whatever the palette holds.
void ExpectPane(const CMainFrame& frame, int pane, const QString& text, const QColor& textColour,
                const QColor& background) {
    const Pane shown = PaneOf(frame, pane);
    EXPECT_EQ(shown.text, text) << "pane " << pane;
    EXPECT_EQ(shown.textColour, textColour) << "pane " << pane << " " << shown.text.toStdString();
    EXPECT_EQ(shown.background, background) << "pane " << pane << " " << shown.text.toStdString();
    EXPECT_TRUE(frame.StatusPane(pane)->autoFillBackground());
}

// A clear fault pane has no text and the neutral background. Its text colour is not checked.
void ExpectFaultPaneClear(const CMainFrame& frame) {
    const Pane shown = PaneOf(frame, kFaultPane);
    EXPECT_TRUE(shown.text.isEmpty()) << shown.text.toStdString();
    EXPECT_EQ(shown.background, kNeutral);
}

// --- drive states --------------------------------------------------------------------------------

TEST_F(StatuswordDisplayTest, EachDriveStateShowsItsTextWhiteOnItsColour) {
    CMainFrame& frame = StartConnected();
    EXPECT_EQ(FaultTextTable.size(), 50u) << "the frame fills the fault texts";
    // Sets an error code for the error read that the FAULT word in the table triggers.
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x2200);
    RegisterEntry* entry = FindRegisterEntry(kStatuswordIndex, kStatuswordSubindex);
    ASSERT_NE(entry, nullptr);
    // Puts the flags at known values, so each word's delivery can be checked to leave them
    // unchanged.
    entry->modified = 0;
    entry->available = 1;

    // Each word with the state text and background it must show. Both 0x0277 and 0x0258 fall
    // outside the known states and show UNKNOWN in red.
    const struct {
        std::uint16_t word;
        const char* text;
        QColor background;
    } cases[] = {
        {0x0000, "NOTREADYTOSWITCHON", kOrange},
        {0x0250, "SWITCHON_DISABLED", kOrange},
        {0x0231, "READYTOSWITCHON", kGreen},
        {0x0233, "SWITCHEDON", kGreen},
        {0x0237, "OPERATIONENABLED", kGreen},
        {0x0217, "QUICKSTOPACTIVE", kOrange},
        {0x021F, "FAULTREACTIONACTIVE", kRed},
        {0x0218, "FAULT", kRed},
        {0x0277, "UNKNOWN", kRed},
        {0x0258, "UNKNOWN", kRed},
    };
    // The words run in order on one frame, so each check also proves the previous display was
    // replaced. For example, the fault text left by 0x0218 must be gone once 0x0277 shows UNKNOWN.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Deliver(frame, c.word);
        ExpectPane(frame, kDriveStatePane, QLatin1String(c.text), kWhite, c.background);
        EXPECT_EQ(PaintedBackground(frame, kDriveStatePane), c.background);
        // After FAULT the fault pane holds the text read for 0x2200, so only the other states are
        // checked clear.
        if (std::string(c.text) != "FAULT") {
            ExpectFaultPaneClear(frame);
        }
        // The word is the drive's: stored without marking the entry modified or unavailable.
        EXPECT_EQ(ReadEntryValue(*entry), c.word);
        EXPECT_EQ(entry->modified, 0);
        EXPECT_EQ(entry->available, 1);
    }
}

TEST_F(StatuswordDisplayTest, WithoutADictionaryNothingIsShown) {
    // With this map setting the program starts without a statusword entry in its dictionary, as
    // the assertion below requires.
    PresetSetting(QStringLiteral("Settings/DEFDRIVEMAP"), 0x12345678u);
    CMainFrame& frame = StartConnected();
    ASSERT_EQ(FindRegisterEntry(kStatuswordIndex, kStatuswordSubindex), nullptr);
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x2200);
    const Pane before = PaneOf(frame, kDriveStatePane);
    // With no entry to store the word in, the frame neither changes the pane nor reads the error,
    // even though an error code is set.
    Deliver(frame, kFaultWord);
    EXPECT_EQ(PaneOf(frame, kDriveStatePane).text, before.text);
    EXPECT_EQ(PaneOf(frame, kDriveStatePane).background, before.background);
    EXPECT_TRUE(Reads().empty());
}

// --- the fault --------------------------------------------------------------------------------------

TEST_F(StatuswordDisplayTest, FaultShowsTheNewestErrorBlackOnYellow) {
    CMainFrame& frame = StartConnected();
    // The code is shown in hex without leading zeros. 0x00012200 shows as 0x12200 and, not being
    // in the fault table, as Unknown Error; zero shows as 0x00.
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0x00002200, "Error 0x2200: Phases or bus peak over-current detected (system protection)."},
        {0x00012200, "Error 0x12200: Unknown Error."},
        {0x00000000, "Error 0x00: No error."},
        {0x00008613, "Error 0x8613: Homming error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears the previous case's recorded reads, so Reads() holds only this word's read.
        Fake().Reset();
        Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, c.code);
        Deliver(frame, kFaultWord);
        ExpectPane(frame, kFaultPane, QLatin1String(c.text), kBlack, kYellow);
        EXPECT_EQ(PaintedBackground(frame, kFaultPane), kYellow);
        ExpectPane(frame, kDriveStatePane, QStringLiteral("FAULT"), kWhite, kRed);
        // 0x1003:1, 4 bytes, 200 ms over the serial line.
        EXPECT_EQ(Reads(), (std::vector<std::vector<std::int64_t>>{{0x1003, 1, 4, 200}}));
    }
    // A successful error read writes no error row to the log.
    EXPECT_TRUE(ErrorRows().empty());
}

TEST_F(StatuswordDisplayTest, EveryWordInTheFaultStateReadsTheErrorAgain) {
    // The link is connected over CAN, so each message must name CAN too, or the word is dropped.
    CMainFrame& frame = StartConnected(kTransportCan);
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x2200);
    Deliver(frame, kTransportCan, kFaultWord);
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x3210);
    // There is no reset between the words, and the second FAULT word reads the error again instead
    // of keeping the first text. The pane therefore changes from 0x2200's text to 0x3210's, and
    // two reads are recorded.
    Deliver(frame, kTransportCan, kFaultWord);
    EXPECT_EQ(PaneOf(frame, kFaultPane).text,
              QStringLiteral("Error 0x3210: System over voltage detected (system protection)."));
    // Over CAN the time-out is in 0.1 ms units.
    EXPECT_EQ(Reads(), (std::vector<std::vector<std::int64_t>>{{0x1003, 1, 4, 2000}, {0x1003, 1, 4, 2000}}));
}

TEST_F(StatuswordDisplayTest, LeavingTheFaultClearsTheFaultPane) {
    CMainFrame& frame = StartConnected();
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x2200);
    Deliver(frame, kFaultWord);
    ASSERT_EQ(PaneOf(frame, kFaultPane).background, kYellow);
    // Clears the recorded reads, so the check below sees only what the switch-on-disabled word
    // caused.
    Fake().Reset();
    Deliver(frame, kSwitchOnDisabledWord);
    ExpectFaultPaneClear(frame);
    // The painted colour is checked as well, because a palette change alone does not prove the
    // pane was repainted.
    EXPECT_EQ(PaintedBackground(frame, kFaultPane), kNeutral);
    ExpectPane(frame, kDriveStatePane, QStringLiteral("SWITCHON_DISABLED"), kWhite, kOrange);
    EXPECT_TRUE(Reads().empty()) << "no error read outside the fault state";
}

TEST_F(StatuswordDisplayTest, FailedErrorReadStillShowsTheFaultAndLogsOncePerWord) {
    CMainFrame& frame = StartConnected();
    // A non-fault state comes first, so the FAULT that follows is a real change of state.
    Deliver(frame, kOperationEnabledWord);
    ExpectPane(frame, kDriveStatePane, QStringLiteral("OPERATIONENABLED"), kWhite, kGreen);

    // A fault whose error cannot be read: the state shows, the fault pane stays clear.
    Fake().FailRead(kErrorFieldIndex, kErrorFieldNewestSubindex);
    Deliver(frame, kFaultWord);
    ExpectPane(frame, kDriveStatePane, QStringLiteral("FAULT"), kWhite, kRed);
    ExpectFaultPaneClear(frame);
    EXPECT_EQ(ErrorRows(), std::vector<QString>{QLatin1String(kErrorReadFailed)});

    // A fault text shown before is cleared when the next read fails; one row per word.
    Fake().Reset();
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x2200);
    Deliver(frame, kFaultWord);
    ASSERT_EQ(PaneOf(frame, kFaultPane).background, kYellow);
    Fake().FailRead(kErrorFieldIndex, kErrorFieldNewestSubindex);
    // This second failure clears the yellow pane that the successful read left. The row from the
    // first failure plus this one make two, since Fake().Reset() leaves the log alone.
    Deliver(frame, kFaultWord);
    ExpectPane(frame, kDriveStatePane, QStringLiteral("FAULT"), kWhite, kRed);
    ExpectFaultPaneClear(frame);
    EXPECT_EQ(ErrorRows().size(), 2u);
}

// --- words that are not the connected drive's ------------------------------------------------------

struct DropCase {
    const char* name;
    Transport connected;  // kTransportNone: no connection
    // The transport the message names as its sender; kTransportNone means a word of no transport.
    WParam from;
    std::uint8_t node;  // the node in the message; 0 not given
    // Whether the frame must show the word, store it in the entry and read the error.
    bool shown;
};

// Makes gtest print only the case name in its messages.
void PrintTo(const DropCase& value, std::ostream* out) {
    *out << value.name;
}

class StatuswordDropTest : public StatuswordDisplayTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(StatuswordDropTest, OnlyTheConnectedDrivesWordsAreShown) {
    const DropCase& c = GetParam();
    CMainFrame* frame = nullptr;
    // With no connection the frame is started, but the link is not connected and the frame's state
    // is not set.
    if (c.connected == kTransportNone) {
        frame = &Start();
        ProcessEvents();
    } else {
        frame = &StartConnected(c.connected);
    }
    RegisterEntry* entry = FindRegisterEntry(kStatuswordIndex, kStatuswordSubindex);
    ASSERT_NE(entry, nullptr);
    // Putting zero in the entry beforehand tells a stored word, which reads back as 0x0208, from a
    // dropped one.
    ASSERT_TRUE(WriteEntryValue(*entry, 0));
    // Sets an error code so the error read of a shown FAULT word succeeds; Reads() then counts
    // that one read.
    Fake().SetRegister<std::uint32_t>(kErrorFieldIndex, kErrorFieldNewestSubindex, 0x2200);
    const Pane before = PaneOf(*frame, kDriveStatePane);

    Deliver(*frame, c.from, kFaultWord, c.node);

    if (c.shown) {
        EXPECT_EQ(PaneOf(*frame, kDriveStatePane).text, QStringLiteral("FAULT"));
        EXPECT_EQ(ReadEntryValue(*entry), kFaultWord);
        EXPECT_EQ(Reads().size(), 1u);
    } else {
        EXPECT_EQ(PaneOf(*frame, kDriveStatePane).text, before.text);
        EXPECT_EQ(PaneOf(*frame, kDriveStatePane).background, before.background);
        EXPECT_EQ(ReadEntryValue(*entry), 0);
        EXPECT_TRUE(Reads().empty());
    }
}

// A word is shown only when the link is connected, the message names the connected transport, and
// its node is kNode or 0, a 0 being taken as the connected node. The lambda turns each case name
// into the test's suffix, which gtest requires to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, StatuswordDropTest,
    ::testing::Values(
        DropCase{"no_connection", kTransportNone, kTransportSerial, kNode, false},
        DropCase{"no_connection_node_not_given", kTransportNone, kTransportSerial, 0, false},
        DropCase{"serial_connected_word_over_can", kTransportSerial, kTransportCan, kNode, false},
        DropCase{"serial_connected_word_of_no_transport", kTransportSerial, kTransportNone, kNode, false},
        DropCase{"serial_connected_word_of_another_node", kTransportSerial, kTransportSerial, 5, false},
        DropCase{"serial_connected_word_of_the_node", kTransportSerial, kTransportSerial, kNode, true},
        DropCase{"serial_connected_node_not_given", kTransportSerial, kTransportSerial, 0, true},
        DropCase{"can_connected_word_over_serial", kTransportCan, kTransportSerial, kNode, false},
        DropCase{"can_connected_word_of_another_node", kTransportCan, kTransportCan, 4, false},
        DropCase{"can_connected_word_of_the_node", kTransportCan, kTransportCan, kNode, true},
        DropCase{"can_connected_node_not_given", kTransportCan, kTransportCan, 0, true}),
    [](const ::testing::TestParamInfo<DropCase>& param) { return std::string(param.param.name); });

TEST_F(StatuswordDisplayTest, WordsQueuedBeforeADisconnectAreDropped) {
    CMainFrame& frame = StartConnected();
    Deliver(frame, kOperationEnabledWord);
    // The word is posted, so it waits in the event queue while the disconnect runs. The pane ends
    // at N/A, which shows the queued word was dropped rather than shown over the disconnect.
    ASSERT_TRUE(LinkPostToNotifyWindow(WM_LINK_STATUSWORD, kTransportSerial,
                                       LinkStatuswordParam(kSwitchOnDisabledWord, kNode)));
    ASSERT_EQ(LinkDisconnect(), kLinkOk);
    ProcessEvents();
    // The connection's end shows "N/A" in the normal text colour; the queued word changes nothing.
    EXPECT_EQ(PaneOf(frame, kDriveStatePane).text, QStringLiteral("N/A"));
    // The application palette's default text colour means the state colours have been taken off
    // the pane.
    EXPECT_EQ(PaneOf(frame, kDriveStatePane).textColour, QApplication::palette().color(QPalette::WindowText));
}

TEST_F(StatuswordDisplayTest, APostedWordReachesTheStatusBar) {
    CMainFrame& frame = StartConnected();
    // Posted rather than sent, so the frame only handles the word once events are processed, which
    // is why the test waits for the pane text.
    ASSERT_TRUE(LinkPostToNotifyWindow(WM_LINK_STATUSWORD, kTransportSerial,
                                       LinkStatuswordParam(kOperationEnabledWord, kNode)));
    ASSERT_TRUE(
        WaitFor([&] { return PaneOf(frame, kDriveStatePane).text == QStringLiteral("OPERATIONENABLED"); }));
    ExpectPane(frame, kDriveStatePane, QStringLiteral("OPERATIONENABLED"), kWhite, kGreen);
}

}  // namespace
