// The "Options" sheet with its "General" page, the help folder text of the run, and "Help Folder"
// (F1) with an injected folder opener, through the running program's commands.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <algorithm>

#include "ShellTestSupport.h"
#include "sheets/OptionsSheet.h"
#include "shell/CommandIds.h"
#include "shell/ProgramSettings.h"

namespace {

// Keys in the program settings that the tests inspect directly. Whether a key exists, and what it
// holds, shows whether the sheet wrote on OK or Cancel and what the Help Folder command will read.
const QString kSaveKey = QStringLiteral("Settings/SNVMAFTERDOWNLOAD");
const QString kSaveModifiedKey = QStringLiteral("Settings/SNVMAFTERDOWNLOADMODIFIED");
const QString kHelpKey = QStringLiteral("Settings/DEFHELPFILESPATH");

// Looks for the General page anywhere under the sheet. It throws instead of returning null, so a
// sheet without the page fails the running test and no caller dereferences a null pointer.
COptions_GeneralPage& PageOf(QDialog& sheet) {
    auto* page = sheet.findChild<COptions_GeneralPage*>();
    if (page == nullptr) {
        throw std::runtime_error("the sheet has no General page");
    }
    return *page;
}

// Presses a button of the sheet's button box with a real mouse click, so the sheet closes through
// its own accept or reject handling. The ASSERT_NE returns only from this helper, not from the
// calling test.
void Click(QDialog& sheet, QDialogButtonBox::StandardButton which) {
    auto* buttons = sheet.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(which), Qt::LeftButton);
}

class OptionsSheetTest : public ShellTest {
  protected:
    // The run's help folder text lives outside any one sheet; the browse test shows it outlives a
    // cancelled sheet. Clearing it here keeps one test's browsed folder out of the next test's
    // sheet.
    void SetUp() override {
        ShellTest::SetUp();
        HelpFolderText().clear();
    }
    // The opener lambda captures this fixture, so it is removed before teardown to keep any later
    // Help Folder command from calling into a destroyed object.
    void TearDown() override {
        SetFolderOpener(nullptr);
        HelpFolderText().clear();
        ShellTest::TearDown();
    }

    // Runs "Options..." with user acting on the sheet; the sheet's result.
    int RunOptions(CMainFrame& frame, const std::function<void(QDialog&)>& user) {
        // -1 is left when the handler never ran, which differs from QDialog::Rejected (0) and
        // QDialog::Accepted (1).
        int result = -1;
        SetModalDialogHandler([&](QDialog& sheet) {
            user(sheet);
            // Read after user has acted, so an OK or Cancel click, or Return or Escape, has
            // already set the result returned here.
            result = sheet.result();
            return result;
        });
        frame.Action(kCmdOptions)->trigger();
        RestoreDialogs();
        return result;
    }

    // The opener's calls.
    std::vector<QUrl> opened_;
    // The value the fake opener reports back to the program. Setting it to false makes an open
    // fail, and the F1 test expects that failure to be reported in a message box.
    bool openerAnswer_ = true;
    // Records each URL the program asks to open instead of launching anything, so tests can count
    // the calls and compare the exact URL.
    void InstallOpener() {
        SetFolderOpener([this](const QUrl& url) {
            opened_.push_back(url);
            return openerAnswer_;
        });
    }
};

// On first start none of the three keys exist, yet the page shows both boxes checked and an empty
// folder.
TEST_F(OptionsSheetTest, FirstStartShowsBothSwitchesOnAndNoFolder) {
    CMainFrame& frame = StartSettled();
    RunOptions(frame, [](QDialog& sheet) {
        EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Options"));
        COptions_GeneralPage& page = PageOf(sheet);
        EXPECT_EQ(page.windowTitle(), QStringLiteral("General"));
        EXPECT_TRUE(page.SaveAfterDownload()->isChecked());
        EXPECT_TRUE(page.SaveAfterDownloadModified()->isChecked());
        EXPECT_TRUE(page.HelpFolder()->text().isEmpty());
        // OK and Cancel, no Apply.
        auto* buttons = sheet.findChild<QDialogButtonBox*>();
        // Comparing the whole set of flags fails if an Apply button or any other standard button
        // is added.
        EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        Click(sheet, QDialogButtonBox::Cancel);
    });
}

// A stored 0 clears a box; 1, the absent value and any other number check it.
TEST_F(OptionsSheetTest, StoredSwitchValuesSetTheBoxes) {
    struct Case {
        QVariant stored;
        bool checked;
    };
    // The string "x" is expected to check the box like every value other than 0.
    const Case cases[] = {{0, false}, {1, true}, {-1, true}, {2, true}, {QStringLiteral("x"), true}};
    for (const Case& c : cases) {
        // A fresh store for each case. The page is built straight from it, without the main frame,
        // so only its reading of the two keys is tested.
        auto settings = OpenSettings();
        settings->setValue(kSaveKey, c.stored);
        settings->setValue(kSaveModifiedKey, c.stored);
        COptions_GeneralPage page(*settings);
        // The stored value is streamed into the failure message so a failing case names itself.
        EXPECT_EQ(page.SaveAfterDownload()->isChecked(), c.checked) << c.stored.toString().toStdString();
        EXPECT_EQ(page.SaveAfterDownloadModified()->isChecked(), c.checked)
            << c.stored.toString().toStdString();
    }
}

TEST_F(OptionsSheetTest, OkWritesTheThreeSettingsAndCancelWritesNone) {
    CMainFrame& frame = StartSettled();
    // The box and the folder are changed and then cancelled. The result is Rejected and none of
    // the keys exist afterwards, so nothing is written, not even the first-start values on screen.
    const int cancelled = RunOptions(frame, [](QDialog& sheet) {
        COptions_GeneralPage& page = PageOf(sheet);
        page.SaveAfterDownload()->setChecked(false);
        page.HelpFolder()->setText(QStringLiteral("/tmp"));
        Click(sheet, QDialogButtonBox::Cancel);
    });
    EXPECT_EQ(cancelled, QDialog::Rejected);
    for (const QString& key : {kSaveKey, kSaveModifiedKey, kHelpKey}) {
        EXPECT_FALSE(app_->Settings().contains(key)) << key.toStdString();
    }

    const int confirmed = RunOptions(frame, [](QDialog& sheet) {
        COptions_GeneralPage& page = PageOf(sheet);
        // A real click flips the box from its checked first-start state through the box's own
        // toggle, which gives the stored 0 below.
        QTest::mouseClick(page.SaveAfterDownload(), Qt::LeftButton);
        page.HelpFolder()->setText(QStringLiteral("/usr/share/doc"));
        Click(sheet, QDialogButtonBox::Ok);
    });
    EXPECT_EQ(confirmed, QDialog::Accepted);
    EXPECT_EQ(app_->Settings().value(kSaveKey).toInt(), 0);
    // The second box was never touched but is still stored as 1, so OK writes all three settings,
    // not only the changed ones.
    EXPECT_EQ(app_->Settings().value(kSaveModifiedKey).toInt(), 1);
    EXPECT_EQ(app_->Settings().value(kHelpKey).toString(), QStringLiteral("/usr/share/doc"));
    // ProgramSettings built over the same store already sees the new value, without a restart.
    EXPECT_FALSE(ProgramSettings(app_->Settings()).SaveNvmAfterDownload());

    // The next opening shows what was written.
    RunOptions(frame, [](QDialog& sheet) {
        COptions_GeneralPage& page = PageOf(sheet);
        EXPECT_FALSE(page.SaveAfterDownload()->isChecked());
        EXPECT_TRUE(page.SaveAfterDownloadModified()->isChecked());
        EXPECT_EQ(page.HelpFolder()->text(), QStringLiteral("/usr/share/doc"));
        Click(sheet, QDialogButtonBox::Cancel);
    });
}

// By keyboard alone: Tab walks the pages list, both boxes, the folder text and its browse button;
// Space ticks a box; Return in the folder text confirms the sheet, Escape cancels it.
TEST_F(OptionsSheetTest, KeyboardReachesEveryControlAndConfirmsOrCancels) {
    CMainFrame& frame = StartSettled();
    // Key events in these checks need the sheet shown and active, so each run shows it and waits
    // for activation before any key is sent.
    const auto showFocused = [](QDialog& sheet) {
        sheet.show();
        sheet.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&sheet));
    };
    const int confirmed = RunOptions(frame, [&](QDialog& sheet) {
        showFocused(sheet);
        COptions_GeneralPage& page = PageOf(sheet);
        auto* buttons = sheet.findChild<QDialogButtonBox*>();
        ASSERT_NE(buttons, nullptr);
        // The expected Tab order on the page. The browse button is the first QPushButton that
        // findChild returns under the page.
        const std::vector<QWidget*> order = {page.SaveAfterDownload(), page.SaveAfterDownloadModified(),
                                             page.HelpFolder(), page.findChild<QPushButton*>()};
        // From the pages list, Tab reaches each control in turn.
        auto* navigator = sheet.findChild<QListWidget*>();
        ASSERT_NE(navigator, nullptr);
        navigator->setFocus();
        std::vector<QWidget*> reached;
        // At most 8 Tab presses, stopping once all four controls are reached. Focus may pass
        // through other widgets or wrap around, so only the first visit to each listed control is
        // recorded, and the order of those visits must equal order.
        for (int i = 0; i < 8 && reached.size() < order.size(); ++i) {
            QTest::keyClick(sheet.focusWidget(), Qt::Key_Tab);
            QWidget* focused = sheet.focusWidget();
            if (std::find(order.begin(), order.end(), focused) != order.end() &&
                std::find(reached.begin(), reached.end(), focused) == reached.end()) {
                reached.push_back(focused);
            }
        }
        EXPECT_EQ(reached, order);
        page.SaveAfterDownloadModified()->setFocus();
        // Space unchecks the checked second box, which gives the 0 stored below while the first
        // box stays at 1.
        QTest::keyClick(page.SaveAfterDownloadModified(), Qt::Key_Space);
        page.HelpFolder()->setFocus();
        // Selecting everything first makes the typed text replace the field's contents instead of
        // being added to them.
        page.HelpFolder()->selectAll();
        QTest::keyClicks(page.HelpFolder(), QStringLiteral("/usr/share"));
        // Return pressed inside the line edit must confirm the whole sheet; the Accepted result
        // checked below shows that it does.
        QTest::keyClick(page.HelpFolder(), Qt::Key_Return);
    });
    EXPECT_EQ(confirmed, QDialog::Accepted);
    EXPECT_EQ(app_->Settings().value(kSaveKey).toInt(), 1);
    EXPECT_EQ(app_->Settings().value(kSaveModifiedKey).toInt(), 0);
    EXPECT_EQ(app_->Settings().value(kHelpKey).toString(), QStringLiteral("/usr/share"));

    const int cancelled = RunOptions(frame, [&](QDialog& sheet) {
        showFocused(sheet);
        COptions_GeneralPage& page = PageOf(sheet);
        page.SaveAfterDownload()->setFocus();
        QTest::keyClick(page.SaveAfterDownload(), Qt::Key_Space);
        // Escape after a Space toggle rejects the sheet, and the first key keeps its earlier 1, so
        // the toggle is dropped.
        QTest::keyClick(page.SaveAfterDownload(), Qt::Key_Escape);
    });
    EXPECT_EQ(cancelled, QDialog::Rejected);
    EXPECT_EQ(app_->Settings().value(kSaveKey).toInt(), 1);
}

TEST_F(OptionsSheetTest, BrowsedFolderSurvivesACancelledSheetWhileTheSettingIsAbsent) {
    CMainFrame& frame = StartSettled();
    const QString chosen = folder_.path();
    // The faked folder picker returns dialogAnswer_, and dialogs_ records each call with its kind,
    // title and starting folder.
    dialogAnswer_ = chosen;
    RunOptions(frame, [&](QDialog& sheet) {
        COptions_GeneralPage& page = PageOf(sheet);
        QTest::mouseClick(page.BrowseButton(), Qt::LeftButton);
        EXPECT_EQ(page.HelpFolder()->text(), chosen);
        Click(sheet, QDialogButtonBox::Cancel);
    });
    ASSERT_EQ(dialogs_.size(), 1u);
    EXPECT_TRUE(dialogs_[0].directory);
    EXPECT_EQ(dialogs_[0].title, QStringLiteral("Select a folder"));
    // The first picker starts from the run's text, which SetUp cleared, so it starts empty.
    EXPECT_TRUE(dialogs_[0].folder.isEmpty());  // the run's text, empty at first
    // After the cancel the setting is still absent, while the run's text keeps the browsed folder.
    // The next sheet shows that folder because no setting overrides it.
    EXPECT_FALSE(app_->Settings().contains(kHelpKey));
    EXPECT_EQ(HelpFolderText(), chosen);

    RunOptions(frame, [&](QDialog& sheet) {
        COptions_GeneralPage& page = PageOf(sheet);
        EXPECT_EQ(page.HelpFolder()->text(), chosen);
        // The browser starts at the run's text; cancelling it changes nothing.
        dialogAnswer_.clear();
        page.HelpFolder()->setText(QStringLiteral("typed"));
        QTest::mouseClick(page.BrowseButton(), Qt::LeftButton);
        EXPECT_EQ(page.HelpFolder()->text(), QStringLiteral("typed"));
        Click(sheet, QDialogButtonBox::Cancel);
    });
    ASSERT_EQ(dialogs_.size(), 2u);
    // The second picker starts at the run's text (chosen), not at "typed" in the line edit. The
    // check at 228 shows a cancelled picker leaves the run's text unchanged.
    EXPECT_EQ(dialogs_[1].folder, chosen);
    EXPECT_EQ(HelpFolderText(), chosen);
}

TEST_F(OptionsSheetTest, HelpFolderOpensOnlyAnExistingFolder) {
    // An existing plain file, so that a path that exists but is not a folder can be one of the
    // cases.
    QFile file(folder_.filePath(QStringLiteral("readme.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case {
        const char* name;
        QString setting;
        bool opens;
    };
    // Only an existing folder opens, with or without a trailing slash. A file, a missing folder,
    // an empty or blank value, a command line and a web address each give one information box and
    // no call to the opener.
    const Case cases[] = {
        {"folder", folder_.path(), true},
        {"folder with a trailing slash", folder_.path() + QLatin1Char('/'), true},
        {"file", file.fileName(), false},
        {"missing folder", folder_.filePath(QStringLiteral("missing")), false},
        {"empty", QString(), false},
        {"blanks", QStringLiteral("   "), false},
        {"program", QStringLiteral("/bin/sh -c true"), false},
        {"web address", QStringLiteral("https://www.example.com/"), false},
    };
    CMainFrame& frame = StartSettled();
    InstallOpener();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        boxes_.clear();
        // The value goes straight into the store before each trigger, so the command must read the
        // setting at trigger time.
        app_->Settings().setValue(kHelpKey, c.setting);
        frame.Action(kCmdHelpFolder)->trigger();
        if (c.opens) {
            ASSERT_EQ(opened_.size(), 1u);
            EXPECT_TRUE(opened_[0].isLocalFile());
            // The opener receives a local-file URL of the folder's canonical path. This makes the
            // trailing-slash case produce the same URL as the plain path.
            EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QFileInfo(folder_.path()).canonicalFilePath()));
            EXPECT_TRUE(boxes_.empty());
        } else {
            EXPECT_TRUE(opened_.empty());
            ASSERT_EQ(boxes_.size(), 1u);
            EXPECT_EQ(boxes_[0].icon, MessageBoxIcon::kInformation);
        }
    }
}

TEST_F(OptionsSheetTest, F1OpensTheFolderAndAFailedOpenIsReported) {
    CMainFrame& frame = StartSettled();
    InstallOpener();
    app_->Settings().setValue(kHelpKey, folder_.path());
    // F1 reaches the frame only while it is the active window, so the test waits for activation
    // before sending the key.
    frame.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return frame.isActiveWindow(); }));
    QTest::keyClick(&frame, Qt::Key_F1);
    EXPECT_EQ(opened_.size(), 1u);
    // The opener answered true, so no message box appears.
    EXPECT_TRUE(boxes_.empty());

    // With the opener answering false, it is still called (2 calls) and then one box reports the
    // failure, with the folder path in its text.
    openerAnswer_ = false;
    frame.Action(kCmdHelpFolder)->trigger();
    EXPECT_EQ(opened_.size(), 2u);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(boxes_[0].text.contains(folder_.path()));
}

}  // namespace
