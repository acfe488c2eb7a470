// The frame's dormant panes: absent in the running program, where the calls into them change
// nothing, and each made by the test to check that it works (registers pane grid types and edits,
// the wizards pane's form, the help pane's page, the environment pane's watches, the last-errors
// pane's command).
#include <QAction>
#include <QGroupBox>
#include <QLineEdit>
#include <QTest>
#include <QToolBar>
#include <QTreeWidget>

#include "DictionaryTestSupport.h"
#include "ShellTestSupport.h"
#include "kinetra/link/DriveLink.h"
#include "panes/DockingPanes.h"
#include "panes/DormantPanes.h"
#include "shell/CommandIds.h"
#include "shell/ShellMessages.h"

namespace {

// Checks the frame's five dormant panes, whose ids kDormantPanes lists. The fixture posts window
// messages to the frame and processes events at once, so each handler has run before the next
// assertion. Create asks the frame to make one pane's window and casts it to the pane class a test
// drives. The first test starts a frame and expects none of the panes, even after the messages and
// calls that would feed them. Each later test makes one pane and drives it through those same
// messages, calls and actions, and the cells_ snapshot restores the register values the tests
// store.
constexpr int kDormantPanes[] = {kPaneLastErrors, kPaneEnvironment, kPaneViewer, kPaneWizards, kPaneHelp};

// Fixture for every test here; each test starts its own frame with StartSettled.
class DormantPanesTest : public ShellTest {
  protected:
    // The tests store register values; the cells get theirs back afterwards.
    CellSnapshot cells_;

    // Posting alone only queues the message; ProcessEvents runs the frame's handler, so the
    // caller's assertions see its effect.
    void Post(CMainFrame& frame, std::uint32_t id, WParam wParam, LParam lParam) {
        PostWindowMessage(frame.Handle(), id, wParam, lParam);
        ProcessEvents();
    }
    template <class Pane>
    Pane& Create(CMainFrame& frame, int paneId) {
        // dynamic_cast gives nullptr both when the frame makes no window and when it is another
        // pane class, so either case throws and fails the test.
        auto* pane = dynamic_cast<Pane*>(frame.CreateDormantPaneWindow(paneId));
        if (pane == nullptr) {
            throw std::runtime_error("no pane window");
        }
        return *pane;
    }
};

// Collects the captions of the grid's categories in grid order, so comparing the vector also
// checks their order.
std::vector<QString> CategoryCaptions(const PropertyGrid& grid) {
    std::vector<QString> captions;
    for (PropertyGridItem* category : grid.Categories()) {
        captions.push_back(category->Caption());
    }
    return captions;
}

// Linear search of the pane's row-to-register map; nullptr when the register has no row on the
// page now shown.
PropertyGridItem* RowOf(const CRegistersPane& pane, std::uint16_t index, std::uint8_t subindex) {
    for (const auto& [row, id] : pane.Rows()) {
        if (id.index == index && id.subindex == subindex) {
            return row;
        }
    }
    return nullptr;
}

TEST_F(DormantPanesTest, TheProgramMakesNoneAndItsCallsIntoThemChangeNothing) {
    CMainFrame& frame = StartSettled();
    for (int id : kDormantPanes) {
        // Both lookups must be empty before anything is sent; streaming the id names the pane that
        // fails.
        EXPECT_EQ(frame.DormantPaneWindow(id), nullptr) << id;
        EXPECT_EQ(frame.DockingPane(id), nullptr) << id;
    }
    MessageSpy spy(&frame);
    // A disconnection, a register page and a register's help.
    ConnectSerial(1);
    LinkDisconnect();
    // Page type 1, then type 0, are posted with no viewer pane to receive them.
    Post(frame, WM_SHOW_REGISTER_PAGE, 1, 0);
    Post(frame, WM_SHOW_REGISTER_PAGE, 0, 0);
    // A help request for register 0x2500 subindex 1, again with no wizards or help pane.
    Post(frame, WM_SHOW_REGISTER_HELP, 0x2500, 1);
    frame.ClearEnvironmentPane();
    frame.RefreshWatchValues();
    for (int id : kDormantPanes) {
        EXPECT_EQ(frame.DormantPaneWindow(id), nullptr) << id;
    }
    // Grid type 0 still asks for the motor type's help.
    const auto help = spy.WithId(WM_SHOW_REGISTER_HELP);
    // any_of rather than back(), since the spy also holds the help message posted above for
    // 0x2500.
    EXPECT_TRUE(std::any_of(help.begin(), help.end(), [](const MessageSpy::Message& m) {
        return m.wParam == 0x6402 && m.lParam == 0;
    }));
    // No pane exists to edit a row, so no edit is ever announced.
    EXPECT_TRUE(spy.WithId(WM_REGISTER_EDITED).empty());
}

TEST_F(DormantPanesTest, EachPaneIsMadeOnceWithItsTitle) {
    CMainFrame& frame = StartSettled();
    // Each dormant id with the window title it must carry, compared verbatim.
    const std::pair<int, const char*> titles[] = {
        {kPaneLastErrors, "Last errors"},
        {kPaneEnvironment, "Environment"},
        {kPaneViewer, "Viewer"},
        {kPaneWizards, "Wizards"},
        {kPaneHelp, "help"},
    };
    for (const auto& [id, title] : titles) {
        QWidget* window = frame.CreateDormantPaneWindow(id);
        ASSERT_NE(window, nullptr) << id;
        EXPECT_EQ(window->windowTitle(), QLatin1String(title));
        // A second call gives back the same window rather than making another, and the frame's
        // lookup returns it too.
        EXPECT_EQ(frame.CreateDormantPaneWindow(id), window);
        EXPECT_EQ(frame.DormantPaneWindow(id), window);
    }
    // The output pane is a docking pane, not a dormant one, so this call makes nothing.
    EXPECT_EQ(frame.CreateDormantPaneWindow(kPaneOutput), nullptr);
}

TEST_F(DormantPanesTest, RegistersPaneShowsTheCategoriesOfEachGridType) {
    CMainFrame& frame = StartSettled();
    auto& pane = Create<CRegistersPane>(frame, kPaneViewer);
    // One page: the grid type posted, the category captions expected in order, and whether the
    // loop dialog command is enabled.
    struct Case {
        WParam type;
        std::vector<QString> categories;
        bool loopCommand;
    };
    const Case cases[] = {
        {0, {"Motor parameters", "Motor sensors", "Commutation"}, true},
        {1, {"Position loop parameters"}, true},
        {2, {"Velocity loop parameters"}, true},
        {3, {"Current loop parameters"}, true},
        {4, {"Profile torque mode"}, false},
        {5, {"Profiler"}, false},
        {6, {"Profiler", "Profile position mode"}, false},
        {7, {"Position control function", "Velocity control function"}, false},
        {8, {"Interpolated position mode"}, false},
        {9, {"UART configuration"}, false},
        {10, {"Digital inputs/ouputs", "Analog outputs"}, true},
        {11, {}, false},
        {1000, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Each post replaces the page, so a category left from the previous case would make the
        // caption lists differ.
        Post(frame, WM_SHOW_REGISTER_PAGE, c.type, 0);
        EXPECT_EQ(CategoryCaptions(*pane.Grid()), c.categories);
        EXPECT_EQ(pane.LoopDialogAction()->isEnabled(), c.loopCommand);
        // Every row is traced to its register, opened, and of the category's group.
        for (PropertyGridItem* category : pane.Grid()->Categories()) {
            EXPECT_TRUE(category->IsExpanded());
        }
        // Every row of the page maps back to an entry of the dictionary.
        for (const auto& [row, id] : pane.Rows()) {
            EXPECT_NE(FindRegisterEntry(id.index, id.subindex), nullptr);
        }
    }

    // The position loop: the rows of group 15 in ascending order, read-only as listed registers.
    Post(frame, WM_SHOW_REGISTER_PAGE, 1, 0);
    std::vector<std::pair<std::uint16_t, std::uint8_t>> expected;
    // Collects group 15's registers in the order ForEachRegisterEntry visits them; the category's
    // rows must match this list one to one.
    ForEachRegisterEntry([&](std::uint16_t index, std::uint8_t subindex, RegisterEntry& entry) {
        if (entry.groupId == 15) {
            expected.emplace_back(index, subindex);
        }
    });
    ASSERT_FALSE(expected.empty());
    // Page type 1 has a single category, so the first one holds all of group 15.
    PropertyGridItem* category = pane.Grid()->Categories().at(0);
    ASSERT_EQ(category->ChildRowCount(), static_cast<int>(expected.size()));
    for (int i = 0; i < category->ChildRowCount(); ++i) {
        PropertyGridItem* row = category->ChildRow(i);
        // at() throws for a row with no register, which fails the test.
        const RegisterId id = pane.Rows().at(row);
        EXPECT_EQ(std::make_pair(id.index, id.subindex), expected[static_cast<std::size_t>(i)]);
        const RegisterEntry* entry = FindRegisterEntry(id.index, id.subindex);
        EXPECT_EQ(row->Caption(), entry->entryName);
        // A register with a nonzero listed flag gives a read-only row.
        EXPECT_EQ(row->IsReadOnly(), entry->listed != 0);
        EXPECT_EQ(row->Value(), RegisterGridValueText(*entry));
    }
}

TEST_F(DormantPanesTest, RegistersPaneRowsShowModifiedValuesInRedAndUnavailableOnes) {
    CMainFrame& frame = StartSettled();
    auto& pane = Create<CRegistersPane>(frame, kPaneViewer);
    RegisterEntry* gain = FindRegisterEntry(0x2500, 2);
    ASSERT_NE(gain, nullptr);
    // Clearing available shows the row is made anyway; clearing modified makes the red below come
    // from SetRegisterValue alone.
    gain->available = 0;
    gain->modified = 0;
    // SetRegisterValue returns 0 here and marks the entry modified, so its row is drawn red in the
    // value column.
    ASSERT_EQ(SetRegisterValue(0x2500, 2, 77), 0);
    ASSERT_TRUE(gain->modified);
    // The neighbour at subindex 3 stays unmodified, so its row must not be red.
    FindRegisterEntry(0x2500, 3)->modified = 0;
    Post(frame, WM_SHOW_REGISTER_PAGE, 1, 0);
    PropertyGridItem* row = RowOf(pane, 0x2500, 2);
    ASSERT_NE(row, nullptr);  // made whatever the available flag
    EXPECT_EQ(row->Value(), QStringLiteral("77"));
    EXPECT_EQ(row->foreground(1).color(), kRed);
    ASSERT_NE(RowOf(pane, 0x2500, 3), nullptr);
    EXPECT_NE(RowOf(pane, 0x2500, 3)->foreground(1).color(), kRed);
}

TEST_F(DormantPanesTest, RegistersPaneSelectionAsksForHelpAndEditsStoreTheValue) {
    CMainFrame& frame = StartSettled();
    auto& pane = Create<CRegistersPane>(frame, kPaneViewer);
    FindRegisterEntry(0x2500, 3)->modified = 0;  // the drive's value: black
    Post(frame, WM_SHOW_REGISTER_PAGE, 1, 0);
    PropertyGridItem* row = RowOf(pane, 0x2500, 3);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->foreground(1).color(), kRed);

    MessageSpy spy(&frame);
    // Selecting a row makes the pane post a help message for the row's register.
    pane.Grid()->SelectItem(row);
    ProcessEvents();
    const auto help = spy.WithId(WM_SHOW_REGISTER_HELP);
    ASSERT_FALSE(help.empty());
    // The last help message names the selected row: index 0x2500, subindex 3.
    EXPECT_EQ(help.back().wParam, 0x2500u);
    EXPECT_EQ(help.back().lParam, 3);

    // A number is stored; the listed row is read-only and keeps its colour.
    row->SetValue(QStringLiteral(" 42 "));
    // Called directly, as the grid would call it; " 42 " is stored as 42 and the row shows the
    // trimmed "42".
    pane.OnValueChanged(row);
    EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2500, 3)), 42);
    EXPECT_EQ(row->Value(), QStringLiteral("42"));
    EXPECT_NE(row->foreground(1).color(), kRed);

    // A typo stores nothing, says why, and the row shows the dictionary's value again.
    row->SetValue(QStringLiteral("4x"));
    pane.OnValueChanged(row);
    EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2500, 3)), 42);
    EXPECT_EQ(row->Value(), QStringLiteral("42"));
    const auto rows = LogRows();
    ASSERT_FALSE(rows.empty());
    // The rejected text is reported as a warning that quotes it, and the stored 42 is kept.
    EXPECT_EQ(rows.back().type, kMessageWarning);
    EXPECT_TRUE(rows.back().text.contains(QStringLiteral("4x")));

    // An editable row turns red.
    row->SetReadOnly(false);
    row->SetValue(QStringLiteral("43"));
    pane.OnValueChanged(row);
    // The same store on an editable row draws it red.
    EXPECT_EQ(row->foreground(1).color(), kRed);
}

TEST_F(DormantPanesTest, LoopCommandOpensTheLoopDialogOfTheGridType) {
    // Only types 1, 2 and 3 map to a loop dialog; 0, 10 and -1 map to none.
    const std::pair<int, RegisterAssistant> cases[] = {
        {0, RegisterAssistant::kNone},     {1, RegisterAssistant::kDlgPLoop},
        {2, RegisterAssistant::kDlgVLoop}, {3, RegisterAssistant::kDlgILoop},
        {10, RegisterAssistant::kNone},    {-1, RegisterAssistant::kNone},
    };
    for (const auto& [type, dialog] : cases) {
        EXPECT_EQ(LoopDialogOfGridType(type), dialog) << type;
    }
    // Types 1 to 3 open their loop dialog; 0 and 10 have the command but no dialog.
    CMainFrame& frame = StartSettled();
    auto& pane = Create<CRegistersPane>(frame, kPaneViewer);
    std::vector<QString> opened;
    // Records each modal dialog's title and rejects it, so no dialog waits for input;
    // RestoreDialogs removes the handler afterwards.
    SetModalDialogHandler([&](QDialog& dialog) {
        opened.push_back(dialog.windowTitle());
        return int{QDialog::Rejected};
    });
    // Types 0 and 10 come last and open nothing, so exactly three titles are recorded, in the
    // order of types 1 to 3.
    for (WParam type : {1, 2, 3, 0, 10}) {
        Post(frame, WM_SHOW_REGISTER_PAGE, type, 0);
        pane.LoopDialogAction()->trigger();
    }
    RestoreDialogs();
    // Titles are compared verbatim, spacing and capitals included.
    EXPECT_EQ(opened, (std::vector<QString>{QStringLiteral("Position loop "), QStringLiteral("Velocity Loop"),
                                            QStringLiteral("Current loop ")}));
}

TEST_F(DormantPanesTest, WizardsPaneFormShowsTheRegisterAndEnterStoresItsValue) {
    CMainFrame& frame = StartSettled();
    auto& wizards = Create<CWizardsPane>(frame, kPaneWizards);
    // Sized before any form exists; the form made later must take the pane's whole rect.
    wizards.resize(300, 200);
    Post(frame, WM_SHOW_REGISTER_HELP, 0x2500, 2);
    CGenericWizard* form = wizards.Form();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->Index(), 0x2500);
    EXPECT_EQ(form->Subindex(), 2);
    EXPECT_EQ(form->geometry(), wizards.rect());
    QString text;
    // The group's title is the register's text, and the minimum, maximum and value edits hold the
    // dictionary's formatted values.
    ASSERT_TRUE(GetRegisterText(0x2500, 2, text));
    EXPECT_EQ(form->Group()->title(), text);
    ASSERT_TRUE(FormatRegisterMinimum(0x2500, 2, text));
    EXPECT_EQ(form->Edit(CGenericWizard::kMinimumId)->text(), text);
    ASSERT_TRUE(FormatRegisterMaximum(0x2500, 2, text));
    EXPECT_EQ(form->Edit(CGenericWizard::kMaximumId)->text(), text);
    ASSERT_TRUE(FormatRegisterValue(0x2500, 2, text));
    EXPECT_EQ(form->Edit(CGenericWizard::kValueId)->text(), text);
    // The three caption edits hold fixed labels.
    EXPECT_EQ(form->Edit(CGenericWizard::kValueCaptionId)->text(), QStringLiteral("Value"));
    EXPECT_EQ(form->Edit(CGenericWizard::kMinimumCaptionId)->text(), QStringLiteral("Minimum"));
    EXPECT_EQ(form->Edit(CGenericWizard::kMaximumCaptionId)->text(), QStringLiteral("Maximum"));

    MessageSpy spy(&frame);
    QLineEdit* value = form->Edit(CGenericWizard::kValueId);
    value->setText(QStringLiteral("1234"));
    // Return stores the parsed value and the frame receives one WM_REGISTER_EDITED.
    QTest::keyClick(value, Qt::Key_Return);
    ProcessEvents();
    EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2500, 2)), 1234);
    EXPECT_EQ(spy.WithId(WM_REGISTER_EDITED).size(), 1u);

    // A typo is not stored and nothing is announced.
    value->setText(QStringLiteral("12 34"));
    // Enter is handled like Return, but "12 34" does not parse, so the stored 1234 and the message
    // count stay.
    QTest::keyClick(value, Qt::Key_Enter);
    ProcessEvents();
    EXPECT_EQ(ReadEntryValue(*FindRegisterEntry(0x2500, 2)), 1234);
    EXPECT_EQ(spy.WithId(WM_REGISTER_EDITED).size(), 1u);

    // The motor type and index 0 have no form; the pane then resizes no form.
    Post(frame, WM_SHOW_REGISTER_HELP, 0x6402, 0);
    EXPECT_EQ(wizards.Form(), nullptr);
    // Resizing with no form must work without one.
    wizards.resize(320, 240);
    // The form is made again before index 0 clears it once more.
    Post(frame, WM_SHOW_REGISTER_HELP, 0x2500, 2);
    ASSERT_NE(wizards.Form(), nullptr);
    Post(frame, WM_SHOW_REGISTER_HELP, 0, 0);
    EXPECT_EQ(wizards.Form(), nullptr);
}

TEST_F(DormantPanesTest, HelpPaneNavigatesToTheRegistersPage) {
    CMainFrame& frame = StartSettled();
    auto& help = Create<CHelpPane>(frame, kPaneHelp);
    // Before any help request the page is empty, yet the view shows a start page.
    EXPECT_TRUE(help.View()->Page().isEmpty());
    EXPECT_FALSE(help.View()->toPlainText().isEmpty());  // the start page
    Post(frame, WM_SHOW_REGISTER_HELP, 0x2500, 2);
    QString name;
    ASSERT_TRUE(GetRegisterText(0x2500, 2, name));
    // The page is the startup folder, "/help/parameters/", the register's text and ".html".
    EXPECT_EQ(help.View()->Page(),
              app_->StartupFolder + QStringLiteral("/help/parameters/") + name + QStringLiteral(".html"));
    // A register the family lacks leaves the page.
    Post(frame, WM_SHOW_REGISTER_HELP, 0x1234, 9);
    // The previous page is still shown.
    EXPECT_TRUE(help.View()->Page().endsWith(name + QStringLiteral(".html")));
}

TEST_F(DormantPanesTest, HelpPagePathsStayInTheHelpFolder) {
    // Spaces are kept; '/', '\\', ':' and tab become '_'; a name that is just ".." becomes "__"
    // and an empty name "_", so each path stays under /start/help/parameters.
    const std::pair<const char*, const char*> cases[] = {
        {"Velocity integral constant", "/start/help/parameters/Velocity integral constant.html"},
        {"Digital I/O polarity", "/start/help/parameters/Digital I_O polarity.html"},
        {"../../etc/passwd", "/start/help/parameters/.._.._etc_passwd.html"},
        {"..", "/start/help/parameters/__.html"},
        {"", "/start/help/parameters/_.html"},
        {"a\\b:c", "/start/help/parameters/a_b_c.html"},
        {"tab\there", "/start/help/parameters/tab_here.html"},
    };
    for (const auto& [name, path] : cases) {
        EXPECT_EQ(RegisterHelpPagePath(QStringLiteral("/start"), QString::fromUtf8(name)),
                  QString::fromUtf8(path))
            << name;
    }
}

TEST_F(DormantPanesTest, EnvironmentPaneReadsItsWatchesAndADisconnectionClearsIt) {
    CMainFrame& frame = StartSettled();
    auto& environment = Create<CEnvironmentPane>(frame, kPaneEnvironment);
    // Three empty rows; each watch below is given a first field equal to its row, and the value
    // shows in column 1.
    for (int row = 0; row < 3; ++row) {
        environment.List()->addTopLevelItem(new QTreeWidgetItem({QStringLiteral("r%1").arg(row), QString()}));
    }
    RegisterEntry* gain = FindRegisterEntry(0x2500, 1);
    ASSERT_NE(gain, nullptr);
    environment.Watches()[0] = {0, 0x2500, 1};
    environment.Watches()[1] = {1, 0x1234, 9};  // not in the dictionary: skipped
    environment.Watches()[2] = {2, 0x2500, 2};
    ConnectSerial(1);
    // 4000000000 exceeds a signed 32-bit int and must show as the unsigned number.
    Fake().SetRegister<std::uint32_t>(0x2500, 1, 321);
    Fake().SetRegister<std::uint32_t>(0x2500, 2, 4000000000u);
    frame.RefreshWatchValues();
    EXPECT_EQ(environment.List()->topLevelItem(0)->text(1), QStringLiteral("321"));
    EXPECT_TRUE(environment.List()->topLevelItem(1)->text(1).isEmpty());
    EXPECT_EQ(environment.List()->topLevelItem(2)->text(1), QStringLiteral("4000000000"));

    // A read that fails leaves the row.
    Fake().FailRead(0x2500, 1);
    // The failed read on row 0 does not stop row 2 from showing its new value in the same refresh.
    Fake().SetRegister<std::uint32_t>(0x2500, 2, 5);
    frame.RefreshWatchValues();
    EXPECT_EQ(environment.List()->topLevelItem(0)->text(1), QStringLiteral("321"));
    EXPECT_EQ(environment.List()->topLevelItem(2)->text(1), QStringLiteral("5"));

    // A disconnection empties both the list and the watches.
    LinkDisconnect();
    ProcessEvents();
    EXPECT_EQ(environment.List()->topLevelItemCount(), 0);
    EXPECT_TRUE(environment.Watches().empty());
}

TEST_F(DormantPanesTest, LastErrorsPaneCleansItsRows) {
    CMainFrame& frame = StartSettled();
    auto& errors = Create<CLastErrorsPane>(frame, kPaneLastErrors);
    EXPECT_EQ(errors.List()->headerItem()->text(1), QStringLiteral("Code"));
    EXPECT_EQ(errors.List()->headerItem()->text(2), QStringLiteral("Time"));
    // Clean all is disabled while the list is empty, enabled once it has a row, and disabled again
    // after clearing it.
    EXPECT_FALSE(errors.CleanAllAction()->isEnabled());
    errors.List()->addTopLevelItem(
        new QTreeWidgetItem({QString(), QStringLiteral("0x2310"), QStringLiteral("12:00")}));
    EXPECT_TRUE(errors.CleanAllAction()->isEnabled());
    errors.CleanAllAction()->trigger();
    EXPECT_EQ(errors.List()->topLevelItemCount(), 0);
    EXPECT_FALSE(errors.CleanAllAction()->isEnabled());
}

}  // namespace
