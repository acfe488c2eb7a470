// The docking panes' states without widgets: the built-in layout, the state changes, the saved
// form and how layouts saved before panes could hide to their edges are read.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QIODevice>

#include "panes/PaneLayout.h"
#include "shell/CommandIds.h"

namespace {

// Tests PaneLayout and its saved form without any widgets. A layout holds one entry per docking
// pane (id, auto-hidden, open, edge, slide size), starts from the three built-in entries, and is
// changed by Pin, Unpin, SetOpen, SetSlideSize and Set; TabsOn lists the open auto-hidden panes of
// an edge. Encode writes a window state and the entries, and DecodePaneLayout reads them back,
// repairs odd entries, rejects damaged forms and takes bytes of any other form as a bare window
// state. LegacyPaneEntry turns a pane's state in an older layout into an entry.
TEST(PaneLayoutTest, BuiltInLayoutKeepsExplorerAndOutputAtTheirEdges) {
    const PaneLayout layout;
    ASSERT_EQ(layout.Entries().size(), 3u);
    const PaneLayoutEntry expected[] = {
        {kPaneNetworkExplorer, true, true, Qt::LeftDockWidgetArea, 250},
        {kPaneRegisterGroups, false, true, Qt::RightDockWidgetArea, 300},
        {kPaneOutput, true, true, Qt::BottomDockWidgetArea, 200},
    };
    for (const PaneLayoutEntry& entry : expected) {
        ASSERT_NE(layout.Find(entry.id), nullptr) << entry.id;
        EXPECT_EQ(*layout.Find(entry.id), entry) << entry.id;
        ASSERT_NE(BuiltInPaneEntry(entry.id), nullptr) << entry.id;
        EXPECT_EQ(*BuiltInPaneEntry(entry.id), entry) << entry.id;
    }
    // The register groups pane starts pinned, so the right edge has no tab.
    EXPECT_EQ(layout.TabsOn(Qt::LeftDockWidgetArea), std::vector<int>{kPaneNetworkExplorer});
    EXPECT_EQ(layout.TabsOn(Qt::BottomDockWidgetArea), std::vector<int>{kPaneOutput});
    EXPECT_TRUE(layout.TabsOn(Qt::RightDockWidgetArea).empty());
    EXPECT_EQ(layout.Find(4004), nullptr) << "a dormant pane is no pane of the layout";
    EXPECT_EQ(BuiltInPaneEntry(4004), nullptr);
}

TEST(PaneLayoutTest, PinUnpinAndCloseChangeOnlyTheirPane) {
    PaneLayout layout;
    // Unpin sets auto-hidden together with the given edge and size.
    layout.Unpin(kPaneRegisterGroups, Qt::RightDockWidgetArea, 320);
    layout.Unpin(kPaneOutput, Qt::LeftDockWidgetArea, 0);  // 0 keeps its size
    // Pin clears auto-hidden only; the explorer keeps its edge and its size of 250.
    layout.Pin(kPaneNetworkExplorer);
    EXPECT_EQ(*layout.Find(kPaneRegisterGroups),
              (PaneLayoutEntry{kPaneRegisterGroups, true, true, Qt::RightDockWidgetArea, 320}));
    EXPECT_EQ(*layout.Find(kPaneOutput),
              (PaneLayoutEntry{kPaneOutput, true, true, Qt::LeftDockWidgetArea, 200}));
    EXPECT_EQ(*layout.Find(kPaneNetworkExplorer),
              (PaneLayoutEntry{kPaneNetworkExplorer, false, true, Qt::LeftDockWidgetArea, 250}));
    // The pinned explorer leaves the left edge with the output pane alone.
    EXPECT_EQ(layout.TabsOn(Qt::LeftDockWidgetArea), std::vector<int>{kPaneOutput});

    // A closed pane has no tab; opened again, it is back in tab order.
    layout.Unpin(kPaneNetworkExplorer, Qt::LeftDockWidgetArea, 250);
    layout.SetOpen(kPaneOutput, false);
    EXPECT_EQ(layout.TabsOn(Qt::LeftDockWidgetArea), std::vector<int>{kPaneNetworkExplorer});
    layout.SetOpen(kPaneOutput, true);
    // Tabs follow entry order, not reopening order: the output pane reopened last still comes
    // after the explorer.
    EXPECT_EQ(layout.TabsOn(Qt::LeftDockWidgetArea), (std::vector<int>{kPaneNetworkExplorer, kPaneOutput}));

    // An edge that is none keeps the pane's edge; sizes keep their bounds; unknown ids do nothing.
    layout.Unpin(kPaneOutput, Qt::NoDockWidgetArea, 10);
    EXPECT_EQ(layout.Find(kPaneOutput)->edge, Qt::LeftDockWidgetArea);
    // A size of 10 is raised to kMinSlideSize; below, 1 << 30 is lowered to kMaxSlideSize.
    EXPECT_EQ(layout.Find(kPaneOutput)->slideSize, kMinSlideSize);
    layout.SetSlideSize(kPaneOutput, 1 << 30);
    EXPECT_EQ(layout.Find(kPaneOutput)->slideSize, kMaxSlideSize);
    const auto before = layout.Entries();
    // 4711 is no pane of the layout, so Pin, SetOpen and Set with it leave every entry as it was.
    layout.Pin(4711);
    layout.SetOpen(4711, false);
    layout.Set({4711, true, true, Qt::TopDockWidgetArea, 100});
    EXPECT_EQ(layout.Entries(), before);
}

TEST(PaneLayoutTest, SavedFormGivesBackWindowStateAndPanes) {
    PaneLayout layout;
    layout.Pin(kPaneOutput);
    layout.Unpin(kPaneRegisterGroups, Qt::TopDockWidgetArea, 180);
    layout.SetOpen(kPaneNetworkExplorer, false);
    // The explicit length keeps the embedded zero bytes, so the round trip must carry arbitrary
    // bytes unchanged.
    const QByteArray windowState("\x00\x00\x00\xff window state", 17);

    const auto decoded = DecodePaneLayout(layout.Encode(windowState));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->windowState, windowState);
    ASSERT_TRUE(decoded->panes.has_value());
    // The decoded entries equal the changed ones, not the built-in ones.
    EXPECT_EQ(decoded->panes->Entries(), layout.Entries());
}

// An entry as stored, whatever numbers it holds.
struct StoredEntry {
    qint32 id;
    bool autoHidden;
    bool open;
    // Stored as a plain integer so a value that is no dock edge can be written.
    qint32 edge;
    qint32 slideSize;
};

// A saved form written by hand: magic, format version, window state and entries.
QByteArray SavedForm(quint32 format, const std::vector<StoredEntry>& entries, quint32 count) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Fixes the stream version so the bytes do not depend on the Qt version's default.
    out.setVersion(QDataStream::Qt_6_0);
    // The count is written as given, independent of the entries, so a form can claim more entries
    // than it holds.
    out << quint32{0x4B504C59} << format << QByteArray("state") << count;
    for (const StoredEntry& entry : entries) {
        out << entry.id << entry.autoHidden << entry.open << entry.edge << entry.slideSize;
    }
    return bytes;
}

TEST(PaneLayoutTest, SavedFormWithStrangeEntriesKeepsWhatIsSound) {
    const std::vector<StoredEntry> entries = {
        {kPaneOutput, false, false, 0x40, 99999},                       // no edge, too large
        {4711, true, true, Qt::LeftDockWidgetArea, 100},                // no pane
        {kPaneNetworkExplorer, true, false, Qt::TopDockWidgetArea, 3},  // too small
    };
    const auto decoded = DecodePaneLayout(SavedForm(1, entries, 3));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded->panes.has_value());
    const PaneLayout& panes = *decoded->panes;
    // An edge value that is no dock edge falls back to the built-in bottom edge, and 99999 is
    // lowered to kMaxSlideSize.
    EXPECT_EQ(*panes.Find(kPaneOutput),
              (PaneLayoutEntry{kPaneOutput, false, false, Qt::BottomDockWidgetArea, kMaxSlideSize}));
    EXPECT_EQ(*panes.Find(kPaneNetworkExplorer),
              (PaneLayoutEntry{kPaneNetworkExplorer, true, false, Qt::TopDockWidgetArea, kMinSlideSize}));
    EXPECT_EQ(*panes.Find(kPaneRegisterGroups), *BuiltInPaneEntry(kPaneRegisterGroups))
        << "missing: built in";
    // An entry for an unknown id is dropped.
    EXPECT_EQ(panes.Find(4711), nullptr);
}

struct DamagedCase {
    const char* name;
    QByteArray bytes;
};

// Each case's name becomes the suffix of its test name.
class DamagedLayoutTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedLayoutTest, IsNoLayout) {
    // A damaged form gives no result at all, not a fallback to a bare window state.
    EXPECT_FALSE(DecodePaneLayout(GetParam().bytes).has_value());
}

QByteArray Truncated() {
    // A sound form with its last three bytes cut off.
    QByteArray bytes = PaneLayout().Encode(QByteArray(64, 'x'));
    bytes.chop(3);
    return bytes;
}

QByteArray WithTrailingBytes() {
    // A complete form with extra bytes after it is also rejected.
    return PaneLayout().Encode(QByteArray("state")) + QByteArray("more");
}

// Cases: a cut form, trailing bytes, format 2, a count of 2 with one entry, a count of 0xFFFFFFFF
// with none, and the leading constant alone.
INSTANTIATE_TEST_SUITE_P(
    Forms, DamagedLayoutTest,
    ::testing::Values(DamagedCase{"truncated", Truncated()},
                      DamagedCase{"trailing_bytes", WithTrailingBytes()},
                      DamagedCase{"unknown_format_version", SavedForm(2, {}, 0)},
                      DamagedCase{"more_entries_than_stored",
                                  SavedForm(1, {{kPaneOutput, true, true, Qt::LeftDockWidgetArea, 100}}, 2)},
                      DamagedCase{"absurd_entry_count", SavedForm(1, {}, 0xFFFFFFFF)},
                      DamagedCase{"magic_only", QByteArray("\x4B\x50\x4C\x59", 4)}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PaneLayoutTest, BytesOfAnotherFormAreTheOlderBareWindowState) {
    for (const QByteArray& bytes :
         {QByteArray("\x00\x00\x00\xff\x00\x10\x7b\x24", 8), QByteArray("xy"), QByteArray()}) {
        const auto decoded = DecodePaneLayout(bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->windowState, bytes);
        EXPECT_FALSE(decoded->panes.has_value());
    }
}

// A pane as an older layout held it: whether it was open and the edge it was docked at.
struct LegacyCase {
    const char* name;
    int id;
    bool open;
    Qt::DockWidgetArea dockedAt;
    PaneLayoutEntry expected;
};

class LegacyPaneTest : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyPaneTest, OpenPanesStayDockedClosedOnesGoBackToTheirEdge) {
    const LegacyCase& c = GetParam();
    // Each case starts from the pane's built-in entry.
    EXPECT_EQ(LegacyPaneEntry(*BuiltInPaneEntry(c.id), c.open, c.dockedAt), c.expected);
}

// Open panes stay pinned at the edge they were docked at, a floating one at its built-in edge;
// closed explorer and output panes come back open and auto-hidden, while closed register groups
// stay pinned and closed.
INSTANTIATE_TEST_SUITE_P(
    Panes, LegacyPaneTest,
    ::testing::Values(LegacyCase{"explorer_open",
                                 kPaneNetworkExplorer,
                                 true,
                                 Qt::LeftDockWidgetArea,
                                 {kPaneNetworkExplorer, false, true, Qt::LeftDockWidgetArea, 250}},
                      LegacyCase{"explorer_open_moved_right",
                                 kPaneNetworkExplorer,
                                 true,
                                 Qt::RightDockWidgetArea,
                                 {kPaneNetworkExplorer, false, true, Qt::RightDockWidgetArea, 250}},
                      LegacyCase{"explorer_open_floating",
                                 kPaneNetworkExplorer,
                                 true,
                                 Qt::NoDockWidgetArea,
                                 {kPaneNetworkExplorer, false, true, Qt::LeftDockWidgetArea, 250}},
                      LegacyCase{"explorer_closed",
                                 kPaneNetworkExplorer,
                                 false,
                                 Qt::LeftDockWidgetArea,
                                 {kPaneNetworkExplorer, true, true, Qt::LeftDockWidgetArea, 250}},
                      LegacyCase{"output_closed",
                                 kPaneOutput,
                                 false,
                                 Qt::BottomDockWidgetArea,
                                 {kPaneOutput, true, true, Qt::BottomDockWidgetArea, 200}},
                      LegacyCase{"groups_open",
                                 kPaneRegisterGroups,
                                 true,
                                 Qt::RightDockWidgetArea,
                                 {kPaneRegisterGroups, false, true, Qt::RightDockWidgetArea, 300}},
                      LegacyCase{"groups_closed",
                                 kPaneRegisterGroups,
                                 false,
                                 Qt::RightDockWidgetArea,
                                 {kPaneRegisterGroups, false, false, Qt::RightDockWidgetArea, 300}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
