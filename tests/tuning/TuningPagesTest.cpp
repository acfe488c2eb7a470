// The six tuning pages as widgets: set-up from the stored inputs, the bandwidth control, unit
// lists, the mechanical panel's models, "Tune", "Apply", the Enter key and what the pages store
// when they close. The dictionary is family k204's; the scaling that of old k388 firmware.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CurrentLoopPages.h"
#include "MechanicalLoopPages.h"
#include "MechanicalPanel.h"
#include "TuningControls.h"
#include "TuningInputs.h"
#include "TuningMessages.h"
#include "TuningNumbers.h"
#include "TuningTestSupport.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "kinetra/link/WindowMessage.h"

namespace {

// The loop dialog that holds a page: records the window messages it receives.
class Host final : public QWidget {
  public:
    // Ids of the window messages received, in the order they arrived.
    std::vector<std::uint32_t> messages;

    // Takes only WindowMessageEvent. It requires both parameters to be zero, since the pages post
    // bare message ids. It returns true so QWidget never sees the custom type; every other event
    // goes to the base class.
    bool event(QEvent* e) override {
        if (e->type() == WindowMessageEvent::EventType()) {
            const auto* message = static_cast<WindowMessageEvent*>(e);
            EXPECT_EQ(message->wParam(), 0u);
            EXPECT_EQ(message->lParam(), 0);
            messages.push_back(message->id());
            return true;
        }
        return QWidget::event(e);
    }

    // Delivers what was posted; true once count messages arrived.
    bool WaitForMessages(std::size_t count) {
        // Posted events arrive only through the event loop, so this pumps it in 10 ms slices for
        // at most 5 s. It returns false on timeout instead of failing, leaving the caller to
        // ASSERT.
        const QDeadlineTimer deadline(5000);
        while (messages.size() < count && !deadline.hasExpired()) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return messages.size() >= count;
    }
};

template <class T>
T* Control(const QWidget* page, int id) {
    // The pages name each control by its numeric id. A missing control records a failure and
    // yields null.
    T* control = page->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << "no control " << id;
    return control;
}

QLineEdit* Edit(const QWidget* page, int id) {
    return Control<QLineEdit>(page, id);
}

QString Text(const QWidget* page, int id) {
    return Edit(page, id)->text();
}

// The unit is whatever text the combo box currently shows.
QString Unit(const QWidget* page, int id) {
    return Control<QComboBox>(page, id)->currentText();
}

void Press(const QWidget* page, int id) {
    Control<QPushButton>(page, id)->click();
}

// The gains a page shows after "Tune".
struct Shown {
    // kd stays empty for pages without a derivative edit, which matches the {} expected for the
    // velocity page.
    QString kp, ki, kd;
};

// Presses Tune, then reads the result edits. The derivative edit is looked up without Control so
// that its absence on a PI page records no failure.
Shown Tune(const QWidget* page) {
    Press(page, TuningPageIds::kTune);
    Shown shown{Text(page, TuningPageIds::kProportionalGain), Text(page, TuningPageIds::kIntegralGain), {}};
    if (auto* kd = page->findChild<QLineEdit*>(QString::number(TuningPageIds::kDerivativeGain))) {
        shown.kd = kd->text();
    }
    return shown;
}

// How many entries the dictionary holds.
std::size_t EntryCount() {
    // Sums the subentries of every dictionary object. Tests compare the count before and after
    // opening pages to prove that reading registers inserts nothing.
    std::size_t count = 0;
    for (const auto& [index, object] : GetRegisterDictionary()) {
        count += object.size();
    }
    return count;
}

using namespace MechanicalPanelIds;
using namespace MechanicalLoopPageIds;
namespace Current = CurrentLoopPageIds;

// Each test starts from a freshly built k204 dictionary with a known motor, and a Host to parent
// the pages. TearDown rebuilds the dictionary and writes back the three motor registers that
// SetMotor changes.
class TuningPages : public ::testing::Test {
  protected:
    void SetUp() override {
        // The dictionary is built before the saved values are read, so saved_ holds the built
        // values and not a previous test's.
        BuildDictionaryK204();
        for (Saved& saved : saved_) {
            RegisterEntry* entry = FindRegisterEntry(saved.index, saved.subindex);
            ASSERT_NE(entry, nullptr);
            // A register that holds no value is saved, and later restored, as 0.
            saved.value = ReadEntryValue(*entry).value_or(0);
        }
        // A rotary servo motor with a 2000-count encoder.
        SetMotor(1, 4, 2000);
        host_ = std::make_unique<Host>();
    }

    void TearDown() override {
        host_.reset();
        // Rebuilt before the write-back, because a test empties the dictionary with
        // ClearDictionary and FindRegisterEntry would then find nothing.
        BuildDictionaryK204();
        for (const Saved& saved : saved_) {
            WriteEntryValue(*FindRegisterEntry(saved.index, saved.subindex), saved.value);
        }
    }

    // The register roles follow the parameter names. An ASSERT here returns from SetMotor only, so
    // the calling test carries on after a failed write.
    static void SetMotor(std::int64_t type, std::int64_t polePairs, std::int64_t increments) {
        ASSERT_EQ(SetRegisterValue(0x6402, 0, type), 0);
        ASSERT_EQ(SetRegisterValue(0x2301, 0, polePairs), 0);
        ASSERT_EQ(SetRegisterValue(0x608F, 1, increments), 0);
    }

    template <class Page>
    std::unique_ptr<Page> Open() {
        // Computing pages take the inputs, the scaling and the host; instruction pages take only
        // the host. inputs_ and scaling_ are passed by reference.
        // GainsThatAreNotFiniteAreShownAsSuchAndNeverApplied relies on an open page seeing a later
        // assignment to scaling_.
        if constexpr (std::is_constructible_v<Page, TuningInputs&, const DriveScaling&, QWidget*>) {
            return std::make_unique<Page>(inputs_, scaling_, host_.get());
        } else {
            return std::make_unique<Page>(host_.get());
        }
    }

    // The four computing pages, open side by side.
    struct ComputingPages {
        // CIloopTune1 is the Ziegler-Nichols calculator, CIloopTune2 the current-loop model page.
        std::unique_ptr<CIloopTune1> zn;
        std::unique_ptr<CIloopTune2> current;
        std::unique_ptr<CPloopTune1> position;
        std::unique_ptr<CVloopTune1> velocity;

        // The order matches the message order that ApplyPostsThePagesMessageToTheDialog expects.
        std::vector<const QWidget*> All() const {
            return {zn.get(), current.get(), position.get(), velocity.get()};
        }
    };
    ComputingPages OpenComputingPages() {
        // A braced initializer evaluates left to right, so the pages are created in this order.
        return {Open<CIloopTune1>(), Open<CIloopTune2>(), Open<CPloopTune1>(), Open<CVloopTune1>()};
    }

    // Shows the host and makes it the active window, for the focus tests.
    void Activate() {
        // Without an active window, setFocus and QApplication::focusWidget do not report the focus
        // the Enter test checks.
        host_->show();
        host_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
    }

    struct Saved {
        std::uint16_t index;
        std::uint8_t subindex;
        std::int64_t value = 0;
    };
    // The three registers that SetMotor writes, as index and subindex; value is filled in by
    // SetUp.
    Saved saved_[3] = {{0x6402, 0}, {0x2301, 0}, {0x608F, 1}};
    TuningInputs inputs_;
    // The fixed scaling of old k388 firmware; one test replaces it with an empty DriveScaling to
    // simulate no drive.
    DriveScaling scaling_ = OldK388Scaling();
    std::unique_ptr<Host> host_;
};

// --- current loop ---------------------------------------------------------------------------------

TEST_F(TuningPages, CurrentModelPageShowsTheDefaultsAndTheirGains) {
    // Defaults are 24 V, 7 Ohm, 1 mH and 2000 rad/s, shown with 1, 3 and 5 decimals. The track bar
    // runs to 4000, and the spin control starts at the same 2000.
    const auto page = Open<CIloopTune2>();
    EXPECT_EQ(Text(page.get(), Current::kSupplyVoltage), QStringLiteral("24.0"));
    EXPECT_EQ(Text(page.get(), Current::kResistance), QStringLiteral("7.000"));
    EXPECT_EQ(Text(page.get(), Current::kInductance), QStringLiteral("0.00100"));
    EXPECT_EQ(Unit(page.get(), Current::kSupplyVoltageList), QStringLiteral("V"));
    EXPECT_EQ(Unit(page.get(), Current::kResistanceList), QStringLiteral("Ohm"));
    EXPECT_EQ(Unit(page.get(), Current::kInductanceList), QStringLiteral("H"));
    EXPECT_EQ(Unit(page.get(), Current::kBandwidthList), QStringLiteral("rad/s"));
    EXPECT_EQ(Text(page.get(), Current::kBandwidth), QStringLiteral("2000"));
    EXPECT_EQ(Control<QSlider>(page.get(), Current::kTrackBar)->value(), 2000);
    EXPECT_EQ(Control<QSlider>(page.get(), Current::kTrackBar)->maximum(), 4000);
    EXPECT_EQ(page->Bandwidth()->Spin()->Position(), 2000);
    // The result edits stay empty until Tune is pressed.
    EXPECT_TRUE(Text(page.get(), TuningPageIds::kProportionalGain).isEmpty());

    const Shown shown = Tune(page.get());
    // The same gains the formula test gives for these defaults.
    EXPECT_EQ(shown.kp, QStringLiteral("404"));
    EXPECT_EQ(shown.ki, QStringLiteral("283"));
}

TEST_F(TuningPages, CurrentModelUnitChangesGiveTheSameGains) {
    const auto page = Open<CIloopTune2>();
    struct Change {
        int list;
        int edit;
        int index;
        const char* shown;
    };
    // Index 0 of each list is a unit a thousand times smaller than the base unit, so 7 Ohm shows
    // "7000", 24 V "24000" and 0.001 H "1.00". Tune converts back, so the gains stay 404 and 283.
    const Change changes[] = {
        {Current::kResistanceList, Current::kResistance, 0, "7000"},
        {Current::kSupplyVoltageList, Current::kSupplyVoltage, 0, "24000"},
        {Current::kInductanceList, Current::kInductance, 0, "1.00"},
    };
    for (const Change& change : changes) {
        Control<QComboBox>(page.get(), change.list)->setCurrentIndex(change.index);
        EXPECT_EQ(Text(page.get(), change.edit), QString::fromLatin1(change.shown));
        const Shown shown = Tune(page.get());
        EXPECT_EQ(shown.kp, QStringLiteral("404")) << change.shown;
        EXPECT_EQ(shown.ki, QStringLiteral("283")) << change.shown;
    }
    // Back to the base units; selecting the unit already selected changes nothing.
    Control<QComboBox>(page.get(), Current::kResistanceList)->setCurrentIndex(1);
    Control<QComboBox>(page.get(), Current::kResistanceList)->setCurrentIndex(1);
    // Back in the base unit the value shows with its base decimals again, not as the rescaled
    // text.
    EXPECT_EQ(Text(page.get(), Current::kResistance), QStringLiteral("7.000"));
    Control<QComboBox>(page.get(), Current::kSupplyVoltageList)->setCurrentIndex(1);
    EXPECT_EQ(Text(page.get(), Current::kSupplyVoltage), QStringLiteral("24.0"));
}

// The inner block closes the page, and closing is what stores its inputs into inputs_. 500 in the
// smaller unit is stored as 0.5 Ohm.
TEST_F(TuningPages, CurrentModelPageStoresItsInputsInBaseUnitsAndShowsThemAgain) {
    {
        const auto page = Open<CIloopTune2>();
        Control<QComboBox>(page.get(), Current::kResistanceList)->setCurrentIndex(0);
        Edit(page.get(), Current::kResistance)->setText(QStringLiteral("500"));
        Edit(page.get(), Current::kSupplyVoltage)->setText(QStringLiteral("48"));
        Edit(page.get(), Current::kBandwidth)->setText(QStringLiteral("3000"));
    }
    EXPECT_DOUBLE_EQ(inputs_.phaseResistance, 0.5);
    EXPECT_DOUBLE_EQ(inputs_.supplyVoltage, 48.0);
    // The inductance edit was not touched, so its stored value is unchanged.
    EXPECT_DOUBLE_EQ(inputs_.phaseInductance, 0.001);
    EXPECT_DOUBLE_EQ(inputs_.currentBandwidth, 3000.0);
    const auto page = Open<CIloopTune2>();
    // A reopened page shows the base unit again; the unit choice is not stored.
    EXPECT_EQ(Text(page.get(), Current::kResistance), QStringLiteral("0.500"));
    EXPECT_EQ(Unit(page.get(), Current::kResistanceList), QStringLiteral("Ohm"));
    EXPECT_EQ(Text(page.get(), Current::kSupplyVoltage), QStringLiteral("48.0"));
    EXPECT_EQ(Control<QSlider>(page.get(), Current::kTrackBar)->value(), 3000);
}

TEST_F(TuningPages, ValuesTheEditsShowRoundedAreKeptWhenNotChanged) {
    // 1.2e-6 H at five decimals shows "0.00000". Writing the shown text back would store 0.
    inputs_.phaseInductance = 0.0000012;  // shows "0.00000" H
    inputs_.friction = 0.00001;           // shows "0.000" N in the linear model
    inputs_.mass = 0.0123;                // shows "0.01" Kg
    {
        const auto current = Open<CIloopTune2>();
        EXPECT_EQ(Text(current.get(), Current::kInductance), QStringLiteral("0.00000"));
        // A unit change alone is no change of the value.
        Control<QComboBox>(current.get(), Current::kInductanceList)->setCurrentIndex(0);
        // The same value in the thousand-times-smaller unit is 0.0012, which shows "0.00" at two
        // decimals.
        EXPECT_EQ(Text(current.get(), Current::kInductance), QStringLiteral("0.00"));
        const auto position = Open<CPloopTune1>();
        EXPECT_EQ(Text(position.get(), kFrictionEdit), QStringLiteral("0.000"));
        EXPECT_EQ(Text(position.get(), kMassEdit), QStringLiteral("0.01"));
    }
    // None of the three edits was changed by the user, so the exact values survive the pages
    // closing.
    EXPECT_DOUBLE_EQ(inputs_.phaseInductance, 0.0000012);
    EXPECT_DOUBLE_EQ(inputs_.friction, 0.00001);
    EXPECT_DOUBLE_EQ(inputs_.mass, 0.0123);
    {
        // What the user types is stored, also a zero and also after a unit change.
        const auto velocity = Open<CVloopTune1>();
        // A typed zero is stored as 0 and not treated as "no change".
        Edit(velocity.get(), kFrictionEdit)->setText(QStringLiteral("0"));
        Control<QComboBox>(velocity.get(), kMassList)->setCurrentIndex(0);
        Edit(velocity.get(), kMassEdit)->setText(QStringLiteral("25"));
        Control<QComboBox>(velocity.get(), kMassList)->setCurrentIndex(1);
        // 25 in the smaller unit is 0.025 kg, which shows "0.03" at two decimals. That shown value
        // is what gets stored, as the checks below show.
        EXPECT_EQ(Text(velocity.get(), kMassEdit), QStringLiteral("0.03"));
    }
    EXPECT_DOUBLE_EQ(inputs_.friction, 0.0);
    EXPECT_DOUBLE_EQ(inputs_.mass, 0.03);
}

TEST_F(TuningPages, ZieglerNicholsCalculator) {
    struct Case {
        const char* gain;
        const char* period;
        const char* kp;
        const char* ki;
    };
    // Empty texts read 0, so Kp is 0, and a zero period makes Ki infinite. Either way Ki shows
    // "Not computable".
    const Case cases[] = {
        {"100", "2", "45", "3"},
        {"2.9", "2", "1", "0"},  // the gain is taken as 2
        {"", "", "0", "Not computable"},
        {"100", "0", "45", "Not computable"},
    };
    for (const Case& c : cases) {
        const auto page = Open<CIloopTune1>();
        // The measured gain and period are not stored, so each page opens with them empty.
        EXPECT_TRUE(Text(page.get(), Current::kGainAtOscillation).isEmpty())
            << "starts empty at every opening";
        Edit(page.get(), Current::kGainAtOscillation)->setText(QString::fromLatin1(c.gain));
        Edit(page.get(), Current::kOscillationPeriod)->setText(QString::fromLatin1(c.period));
        const Shown shown = Tune(page.get());
        EXPECT_EQ(shown.kp, QString::fromLatin1(c.kp)) << c.gain << " " << c.period;
        EXPECT_EQ(shown.ki, QString::fromLatin1(c.ki)) << c.gain << " " << c.period;
    }
}

// --- bandwidth control ------------------------------------------------------------------------------

TEST_F(TuningPages, BandwidthControlHoldsItsEditAndTrackBarTogether) {
    const auto current = Open<CIloopTune2>();
    const auto position = Open<CPloopTune1>();
    const auto velocity = Open<CVloopTune1>();
    // Texts pasted at once, or typed key by key (where the edit takes digits only).
    struct Case {
        const QWidget* page;
        int edit;
        int trackBar;
        const char* text;
        bool typed;
        const char* shown;
        int position;
    };
    // Typed keys pass only digits, so "12.5" becomes "125" and "-30" becomes "30". A value above
    // the maximum is replaced by the maximum: 1500 becomes 1000, and 5000 becomes 4000 on the
    // current page. Pasted text with a point also loses the point, and a pasted negative shows
    // "0". Pasted text without digits stays as typed while the track bar goes to 0.
    const Case cases[] = {
        {position.get(), kPositionBandwidth, kPositionTrackBar, "12.5", true, "125", 125},
        {velocity.get(), kVelocityBandwidth, kVelocityTrackBar, "12.5", false, "125", 125},
        {position.get(), kPositionBandwidth, kPositionTrackBar, "1500", true, "1000", 1000},
        {velocity.get(), kVelocityBandwidth, kVelocityTrackBar, "1500", false, "1000", 1000},
        {position.get(), kPositionBandwidth, kPositionTrackBar, "-20", false, "0", 0},
        {velocity.get(), kVelocityBandwidth, kVelocityTrackBar, "1.000", false, "1000", 1000},
        {position.get(), kPositionBandwidth, kPositionTrackBar, "350", true, "350", 350},
        {position.get(), kPositionBandwidth, kPositionTrackBar, "abc", false, "abc", 0},
        {current.get(), Current::kBandwidth, Current::kTrackBar, "5000", true, "4000", 4000},
        {current.get(), Current::kBandwidth, Current::kTrackBar, "12.5", true, "125", 125},
        {current.get(), Current::kBandwidth, Current::kTrackBar, "-30", true, "30", 30},
    };
    for (const Case& c : cases) {
        QLineEdit* edit = Edit(c.page, c.edit);
        if (c.typed) {
            edit->clear();
            QTest::keyClicks(edit, QString::fromLatin1(c.text));
        } else {
            edit->setText(QString::fromLatin1(c.text));
        }
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.shown)) << c.text;
        EXPECT_EQ(Control<QSlider>(c.page, c.trackBar)->value(), c.position) << c.text;
    }
    // Set-up: stored bandwidths and ranges.
    EXPECT_EQ(Control<QSlider>(position.get(), kPositionTrackBar)->maximum(), 1000);
    EXPECT_EQ(Control<QSlider>(velocity.get(), kVelocityTrackBar)->tickInterval(), 50);
    EXPECT_EQ(Control<QSlider>(current.get(), Current::kTrackBar)->tickInterval(), 100);
}

TEST_F(TuningPages, BandwidthControlFollowsTheTrackBarAndTheSpinButton) {
    const auto velocity = Open<CVloopTune1>();
    EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("400"));
    EXPECT_EQ(Control<QSlider>(velocity.get(), kVelocityTrackBar)->value(), 400);
    QSlider* trackBar = Control<QSlider>(velocity.get(), kVelocityTrackBar);
    // An arrow key moves the track bar by one unit, and the edit follows it.
    QTest::keyClick(trackBar, Qt::Key_Right);
    EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("401"));
    trackBar->setValue(730);
    EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("730"));

    auto* spin = Control<SpinButton>(velocity.get(), kSpin);
    // The spin step equals the track bar's tick interval: 50 here (730 to 780), 100 on the current
    // page (2000 to 1900).
    spin->UpButton()->click();
    EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("780"));
    EXPECT_EQ(trackBar->value(), 780);
    // Ten more steps from 780 would pass 1000, so the value stops at the maximum.
    for (int i = 0; i < 10; ++i) {
        spin->UpButton()->click();
    }
    EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("1000")) << "held at the maximum";
    // The Down key in the edit steps the spin control down by 50.
    QTest::keyClick(Edit(velocity.get(), kVelocityBandwidth), Qt::Key_Down);
    EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("950"));

    const auto current = Open<CIloopTune2>();
    current->Bandwidth()->Spin()->DownButton()->click();
    EXPECT_EQ(Text(current.get(), Current::kBandwidth), QStringLiteral("1900"));
    // Four digits without a thousands separator, so every reader takes the whole number.
    EXPECT_EQ(Control<QSlider>(current.get(), Current::kTrackBar)->value(), 1900);
}

// --- position and velocity pages ----------------------------------------------------------------

TEST_F(TuningPages, MechanicalPagesShowTheStoredInputsAndTheirGains) {
    struct Case {
        std::int32_t model;
        const char* modelText;
        const char* mass;
        const char* massUnit;
        const char* friction;
        const char* frictionUnit;
        const char* constantUnit;
        const char* countsUnit;
        const char* massLabel;
        const char* constantLabel;
        Shown position;
        Shown velocity;
    };
    // Per model the cases give mass and friction at their base decimals, the unit and label texts,
    // and the gains the formula tests give for these defaults. The linear velocity Ki is 0 because
    // zero friction gives a zero Ki.
    const Case cases[] = {
        {kLinearMotion,
         "Linear motion",
         "0.01",
         "Kg",
         "0.000",
         "N",
         "N/A",
         "Counts/mm",
         "Total moving mass:",
         "Force constant:",
         {"408605", "2043", "3243287"},
         {"764566", "0", {}}},
        {kRotaryMotion,
         "Rotary motion",
         "0.00000100",
         "Kgm^2",
         "0.0000100",
         "Nm/(rad/s)",
         "Nm/A",
         "Counts/rev",
         "Total inertia:",
         "Torque constant",
         {"256734", "1284", "2037816"},
         {"480390", "961", {}}},
    };
    SetMotor(13, 4, 2000);  // a linear motor, so that "Counts/mm" is offered; 2000 increments
    for (const Case& c : cases) {
        // The model is read when a page opens, so it is set before Open.
        inputs_.model = c.model;
        const auto position = Open<CPloopTune1>();
        const auto velocity = Open<CVloopTune1>();
        // Both pages share the mechanical panel's controls and ids, so the same checks apply to
        // each.
        for (const QWidget* page :
             {static_cast<QWidget*>(position.get()), static_cast<QWidget*>(velocity.get())}) {
            EXPECT_EQ(Unit(page, kModelList), QString::fromLatin1(c.modelText));
            EXPECT_EQ(Text(page, kMassEdit), QString::fromLatin1(c.mass));
            EXPECT_EQ(Unit(page, kMassList), QString::fromLatin1(c.massUnit));
            EXPECT_EQ(Text(page, kFrictionEdit), QString::fromLatin1(c.friction));
            EXPECT_EQ(Unit(page, kFrictionList), QString::fromLatin1(c.frictionUnit));
            EXPECT_EQ(Text(page, kConstantEdit), QStringLiteral("0.0100"));
            EXPECT_EQ(Unit(page, kConstantList), QString::fromLatin1(c.constantUnit));
            EXPECT_EQ(Text(page, kCountsEdit), QStringLiteral("2000"));
            EXPECT_EQ(Unit(page, kCountsList), QString::fromLatin1(c.countsUnit));
            EXPECT_EQ(Control<QLabel>(page, kMassLabel)->text(), QString::fromLatin1(c.massLabel));
            EXPECT_EQ(Control<QLabel>(page, kConstantLabel)->text(), QString::fromLatin1(c.constantLabel));
            // Unknown friction starts unchecked.
            EXPECT_FALSE(Control<QCheckBox>(page, kUnknownCheck)->isChecked());
        }
        EXPECT_EQ(Text(position.get(), kPositionBandwidth), QStringLiteral("200"));
        EXPECT_EQ(Text(velocity.get(), kVelocityBandwidth), QStringLiteral("400"));

        const Shown p = Tune(position.get());
        EXPECT_EQ(p.kp, c.position.kp) << c.modelText;
        EXPECT_EQ(p.ki, c.position.ki) << c.modelText;
        EXPECT_EQ(p.kd, c.position.kd) << c.modelText;
        const Shown v = Tune(velocity.get());
        EXPECT_EQ(v.kp, c.velocity.kp) << c.modelText;
        EXPECT_EQ(v.ki, c.velocity.ki) << c.modelText;
    }
}

TEST_F(TuningPages, FrictionAndUnknown) {
    inputs_.model = kRotaryMotion;
    const auto position = Open<CPloopTune1>();
    const auto velocity = Open<CVloopTune1>();
    struct Case {
        const char* friction;
        bool unknown;
        const char* velocityKi;
    };
    // With Unknown checked, the velocity Ki is 961 whatever friction was typed, even 0. That is
    // the same Ki a friction of 0.00001 gives. Unchecked, Ki follows the friction: three times the
    // friction gives 2882, and zero gives 0.
    const Case cases[] = {
        {"0.0000100", false, "961"}, {"0.0000300", false, "2882"},
        {"0.0000300", true, "961"},  {"0", true, "961"},
        {"0", false, "0"},
    };
    for (const Case& c : cases) {
        for (const QWidget* page :
             {static_cast<QWidget*>(position.get()), static_cast<QWidget*>(velocity.get())}) {
            Edit(page, kFrictionEdit)->setText(QString::fromLatin1(c.friction));
            auto* unknown = Control<QCheckBox>(page, kUnknownCheck);
            // click toggles the box, so it is pressed only when its state differs from the case.
            if (unknown->isChecked() != c.unknown) {
                unknown->click();
            }
            // Checking Unknown disables both the friction edit and its unit list.
            EXPECT_EQ(Edit(page, kFrictionEdit)->isEnabled(), !c.unknown);
            EXPECT_EQ(Control<QComboBox>(page, kFrictionList)->isEnabled(), !c.unknown);
        }
        const Shown p = Tune(position.get());
        EXPECT_EQ(p.kp, QStringLiteral("256734")) << "the friction never changes the position gains";
        EXPECT_EQ(p.ki, QStringLiteral("1284"));
        EXPECT_EQ(p.kd, QStringLiteral("2037816"));
        const Shown v = Tune(velocity.get());
        EXPECT_EQ(v.kp, QStringLiteral("480390")) << c.friction << (c.unknown ? " unknown" : "");
        EXPECT_EQ(v.ki, QString::fromLatin1(c.velocityKi)) << c.friction << (c.unknown ? " unknown" : "");
    }
}

TEST_F(TuningPages, MechanicalUnitChangesGiveTheSameGains) {
    for (const std::int32_t model : {kLinearMotion, kRotaryMotion}) {
        inputs_.model = model;
        // A nonzero friction, so that the velocity Ki also takes part in the comparison.
        inputs_.friction = 0.00002;
        const auto position = Open<CPloopTune1>();
        const auto velocity = Open<CVloopTune1>();
        const Shown p = Tune(position.get());
        const Shown v = Tune(velocity.get());
        for (const QWidget* page :
             {static_cast<QWidget*>(position.get()), static_cast<QWidget*>(velocity.get())}) {
            // Index 0 is the smaller unit of each list. Tune must undo the conversion and give the
            // same gains.
            for (const int list : {kMassList, kFrictionList, kConstantList}) {
                Control<QComboBox>(page, list)->setCurrentIndex(0);
            }
        }
        if (model == kRotaryMotion) {
            // The inline comments name the index-0 units. An inertia of 1e-6 in units of 1e-7
            // shows 10, and 0.01 for the constant in thousandths shows 10.
            EXPECT_EQ(Text(position.get(), kMassEdit), QStringLiteral("10.0"));        // Kgm^2E-7
            EXPECT_EQ(Text(position.get(), kFrictionEdit), QStringLiteral("0.0200"));  // mNm/(rad/s)
            EXPECT_EQ(Text(position.get(), kConstantEdit), QStringLiteral("10.0"));    // mNm/A
        } else {
            EXPECT_EQ(Text(position.get(), kMassEdit), QStringLiteral("10"));        // g
            EXPECT_EQ(Text(position.get(), kConstantEdit), QStringLiteral("10.0"));  // mN/A
        }
        const Shown pAfter = Tune(position.get());
        const Shown vAfter = Tune(velocity.get());
        EXPECT_EQ(pAfter.kp, p.kp) << model;
        EXPECT_EQ(pAfter.ki, p.ki) << model;
        EXPECT_EQ(pAfter.kd, p.kd) << model;
        EXPECT_EQ(vAfter.kp, v.kp) << model;
        EXPECT_EQ(vAfter.ki, v.ki) << model;
        // And back: 10 g shows 0.01 Kg again.
        Control<QComboBox>(position.get(), kMassList)->setCurrentIndex(1);
        // Switching the position mass list back to index 1 shows the base value again.
        EXPECT_EQ(Text(position.get(), kMassEdit),
                  model == kRotaryMotion ? QStringLiteral("0.00000100") : QStringLiteral("0.01"));
    }
}

TEST_F(TuningPages, RotaryCountsComeFromTheMotorWithoutInsertingIntoTheDictionary) {
    inputs_.model = kRotaryMotion;
    struct Case {
        std::int64_t motorType;
        std::int64_t polePairs;
        std::int64_t increments;
        const char* counts;
    };
    // Type 11 takes six times the pole pairs (4 gives 24, 0 gives 0). Types 1 and 13 take the
    // encoder increments.
    const Case cases[] = {
        {1, 4, 2000, "2000"},   // the encoder increments
        {11, 4, 2000, "24"},    // six times the pole pairs
        {11, 0, 2000, "0"},     //
        {13, 5, 4096, "4096"},  //
    };
    // Reading the motor registers must not insert entries, so the count is the same after all four
    // openings.
    const std::size_t entries = EntryCount();
    for (const Case& c : cases) {
        SetMotor(c.motorType, c.polePairs, c.increments);
        const auto page = Open<CPloopTune1>();
        EXPECT_EQ(Text(page.get(), kCountsEdit), QString::fromLatin1(c.counts)) << c.motorType;
    }
    EXPECT_EQ(EntryCount(), entries);

    // No family loaded: the registers count as 0 and none is created.
    ClearDictionary();
    {
        const auto page = Open<CVloopTune1>();
        EXPECT_EQ(Text(page.get(), kCountsEdit), QStringLiteral("0"));
        // Index 0 is the linear model. Its counts list then offers no unit, because no motor type
        // can be read.
        Control<QComboBox>(page.get(), kModelList)->setCurrentIndex(0);
        EXPECT_EQ(Control<QComboBox>(page.get(), kCountsList)->count(), 0);
    }
    EXPECT_EQ(EntryCount(), 0u);
    EXPECT_EQ(FindRegisterEntry(0x6402, 0), nullptr);
}

TEST_F(TuningPages, LinearCountsUnitOnlyForLinearMotorTypes) {
    for (const std::int64_t type : {0, 1, 9, 10, 11, 12, 13, 14}) {
        SetMotor(type, 4, 2000);
        const auto page = Open<CVloopTune1>();
        // Only types 10, 11 and 13 offer "Counts/mm"; every other type leaves the counts list
        // empty.
        const bool linear = type == 10 || type == 11 || type == 13;
        auto* list = Control<QComboBox>(page.get(), kCountsList);
        EXPECT_EQ(list->count(), linear ? 1 : 0) << type;
        EXPECT_EQ(list->currentText(), linear ? QStringLiteral("Counts/mm") : QString()) << type;
    }
}

TEST_F(TuningPages, CountsStoredFromEitherModelShowInTheLinearModel) {
    inputs_.model = kRotaryMotion;
    {
        const auto page = Open<CPloopTune1>();
        // Counts typed on a rotary page are stored in the single encoderCounts, which both models
        // share.
        Edit(page.get(), kCountsEdit)->setText(QStringLiteral("4000"));
        Edit(page.get(), kPositionBandwidth)->setText(QStringLiteral("250"));
    }
    EXPECT_EQ(inputs_.encoderCounts, 4000);
    EXPECT_EQ(inputs_.model, kRotaryMotion);
    EXPECT_DOUBLE_EQ(inputs_.positionBandwidth, 250.0);
    // Only the position bandwidth was edited; the velocity bandwidth keeps its default of 400.
    EXPECT_DOUBLE_EQ(inputs_.velocityBandwidth, 400.0);
    inputs_.model = kLinearMotion;
    const auto page = Open<CVloopTune1>();
    EXPECT_EQ(Text(page.get(), kCountsEdit), QStringLiteral("4000"));
}

TEST_F(TuningPages, ModelSwitchReloadsTheStoredInputsAndKeepsTheCounts) {
    const auto page = Open<CPloopTune1>();
    Edit(page.get(), kMassEdit)->setText(QStringLiteral("5"));
    Edit(page.get(), kFrictionEdit)->setText(QStringLiteral("1"));
    Edit(page.get(), kConstantEdit)->setText(QStringLiteral("2"));
    Edit(page.get(), kCountsEdit)->setText(QStringLiteral("1234"));
    auto* model = Control<QComboBox>(page.get(), kModelList);
    // Switching the model reloads that model's stored mass, friction and constant. The texts typed
    // above are discarded, not stored, while the shared counts edit keeps 1234.
    model->setCurrentIndex(1);
    EXPECT_EQ(Text(page.get(), kMassEdit), QStringLiteral("0.00000100"));
    model->setCurrentIndex(0);
    EXPECT_EQ(Text(page.get(), kMassEdit), QStringLiteral("0.01"));
    EXPECT_EQ(Text(page.get(), kFrictionEdit), QStringLiteral("0.000"));
    EXPECT_EQ(Text(page.get(), kConstantEdit), QStringLiteral("0.0100"));
    EXPECT_EQ(Text(page.get(), kCountsEdit), QStringLiteral("1234"));
    EXPECT_EQ(Control<QLabel>(page.get(), kMassLabel)->text(), QStringLiteral("Total moving mass:"));
}

// 25 in units of 1e-7 kgm^2 is stored as 2.5e-6, and 88 in thousandths is stored as 0.088. The
// linear mass, not shown on a rotary page, keeps its default of 0.01.
TEST_F(TuningPages, RotaryInputsAreStoredInBaseUnits) {
    inputs_.model = kRotaryMotion;
    {
        const auto page = Open<CVloopTune1>();
        Control<QComboBox>(page.get(), kMassList)->setCurrentIndex(0);
        Edit(page.get(), kMassEdit)->setText(QStringLiteral("25"));
        Control<QComboBox>(page.get(), kConstantList)->setCurrentIndex(0);
        Edit(page.get(), kConstantEdit)->setText(QStringLiteral("88"));
        Edit(page.get(), kVelocityBandwidth)->setText(QStringLiteral("600"));
    }
    EXPECT_DOUBLE_EQ(inputs_.inertia, 0.0000025);
    EXPECT_DOUBLE_EQ(inputs_.torqueConstant, 0.088);
    EXPECT_DOUBLE_EQ(inputs_.mass, 0.01);
    EXPECT_DOUBLE_EQ(inputs_.velocityBandwidth, 600.0);
}

// --- frame: Enter, Apply, instructions, names -----------------------------------------------------

TEST_F(TuningPages, EnterInAnInputEditMovesTheFocusToTune) {
    // Focus tests need the host shown and active before the pages are created.
    Activate();
    const ComputingPages pages = OpenComputingPages();
    const QWidget* zn = pages.zn.get();
    const QWidget* current = pages.current.get();
    const QWidget* position = pages.position.get();
    const QWidget* velocity = pages.velocity.get();
    struct Case {
        const QWidget* page;
        int edit;
        bool passes;
    };
    // passes records whether Enter in that edit moves the focus to Tune. Five edits keep it: the
    // position constant and the counts edits of both pages.
    const Case cases[] = {
        {zn, Current::kGainAtOscillation, true},
        {zn, Current::kOscillationPeriod, true},
        {current, Current::kSupplyVoltage, true},
        {current, Current::kResistance, true},
        {current, Current::kInductance, true},
        {current, Current::kBandwidth, true},
        {position, kMassEdit, true},
        {position, kFrictionEdit, true},
        {position, kPositionBandwidth, true},
        {position, kConstantEdit, false},
        {position, kCountsEdit, false},
        {velocity, kMassEdit, true},
        {velocity, kFrictionEdit, true},
        {velocity, kConstantEdit, true},
        {velocity, kVelocityBandwidth, true},
        {velocity, kCountsEdit, false},
    };
    for (const Case& c : cases) {
        host_->messages.clear();
        QLineEdit* edit = Edit(c.page, c.edit);
        edit->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), edit) << c.edit;
        const QString before = Text(c.page, TuningPageIds::kProportionalGain);
        QTest::keyClick(edit, Qt::Key_Return);
        QWidget* tune = Control<QPushButton>(c.page, TuningPageIds::kTune);
        // Enter only moves the focus: the gains are not computed, and no message reaches the host.
        EXPECT_EQ(QApplication::focusWidget() == tune, c.passes) << c.edit;
        EXPECT_EQ(Text(c.page, TuningPageIds::kProportionalGain), before) << "Enter does not press Tune";
    }
    EXPECT_TRUE(host_->messages.empty());
}

TEST_F(TuningPages, ApplyPostsThePagesMessageToTheDialog) {
    // Apply posts its message even before Tune, with empty result edits.
    const ComputingPages pages = OpenComputingPages();
    // Before "Tune" too, with empty result edits.
    for (const QWidget* page : pages.All()) {
        Press(page, TuningPageIds::kApply);
    }
    // The messages are posted, not sent, so they arrive only once the event loop runs.
    ASSERT_TRUE(host_->WaitForMessages(4));
    EXPECT_EQ(host_->messages, (std::vector<std::uint32_t>{WM_ILOOP_ZN_APPLY, WM_ILOOP_MODEL_APPLY,
                                                           WM_PLOOP_MODEL_APPLY, WM_VLOOP_MODEL_APPLY}));
    EXPECT_EQ(WM_ILOOP_ZN_APPLY, 0x611u);
    EXPECT_EQ(WM_ILOOP_MODEL_APPLY, 0x612u);
    EXPECT_EQ(WM_VLOOP_MODEL_APPLY, 0x614u);
    EXPECT_EQ(WM_PLOOP_MODEL_APPLY, 0x616u);
}

TEST_F(TuningPages, GainsThatAreNotFiniteAreShownAsSuchAndNeverApplied) {
    // An empty DriveScaling makes every model gain infinite, as the formula tests show.
    scaling_ = DriveScaling{};  // no drive connected since the program started
    const auto current = Open<CIloopTune2>();
    const auto position = Open<CPloopTune1>();
    const auto velocity = Open<CVloopTune1>();
    for (const QWidget* page : {static_cast<QWidget*>(current.get()), static_cast<QWidget*>(position.get()),
                                static_cast<QWidget*>(velocity.get())}) {
        const Shown shown = Tune(page);
        EXPECT_EQ(shown.kp, kNotFiniteGainText);
        // Apply with a gain that is not finite posts nothing. The final check of this test shows
        // this, since only one message ever arrives.
        Press(page, TuningPageIds::kApply);
    }
    EXPECT_EQ(Text(position.get(), TuningPageIds::kDerivativeGain), kNotFiniteGainText);

    // With a drive's scaling the same pages compute and apply again; only that message arrives.
    scaling_ = OldK388Scaling();
    Tune(velocity.get());
    Press(velocity.get(), TuningPageIds::kApply);
    ASSERT_TRUE(host_->WaitForMessages(1));
    // Gives any later message a chance to arrive, so the check would catch one posted by the
    // earlier Apply presses.
    QCoreApplication::processEvents();
    EXPECT_EQ(host_->messages, std::vector<std::uint32_t>{WM_VLOOP_MODEL_APPLY});
}

TEST_F(TuningPages, InstructionPages) {
    const auto position = Open<CPloopTune2>();
    const auto velocity = Open<CVloopTune2>();
    const QString p = Control<QPlainTextEdit>(position.get(), kPositionHandTuning)->toPlainText();
    const QString v = Control<QPlainTextEdit>(velocity.get(), kVelocityInstructions)->toPlainText();
    EXPECT_TRUE(p.startsWith(
        QStringLiteral("For position loop a PID controller is the most common system used.\n\n")));
    EXPECT_TRUE(p.contains(QStringLiteral("\n\nZone 3: Integral gain\nRaise the Ki")));
    EXPECT_TRUE(v.startsWith(
        QStringLiteral("For velocity loop a PI controller is the most common system used.\n\n")));
    EXPECT_TRUE(v.endsWith(
        QStringLiteral("no-overshoot.\nNext, add in KI until the overshoot reaches about 10-15%.")));
    EXPECT_TRUE(Control<QPlainTextEdit>(position.get(), kPositionHandTuning)->isReadOnly());
    const auto model = Open<CPloopTune1>();
    // The double space in the expected text is part of the page's text.
    EXPECT_TRUE(Control<QPlainTextEdit>(model.get(), kPositionInstructions)
                    ->toPlainText()
                    .contains(QStringLiteral("motor and the  counts per turn")));
    // The instruction text must open with no text selected.
    EXPECT_FALSE(Control<QPlainTextEdit>(model.get(), kPositionInstructions)->textCursor().hasSelection());
}

TEST_F(TuningPages, EveryControlCarriesItsLabelAsItsName) {
    const ComputingPages pages = OpenComputingPages();
    for (const QWidget* page : pages.All()) {
        for (const QWidget* control : page->findChildren<QWidget*>()) {
            const bool named = !control->accessibleName().isEmpty();
            // Edits, lists, sliders and spin buttons must carry an accessible name. Buttons may be
            // named by their own text instead.
            if (qobject_cast<const QLineEdit*>(control) || qobject_cast<const QComboBox*>(control) ||
                qobject_cast<const QSlider*>(control) || qobject_cast<const SpinButton*>(control)) {
                EXPECT_TRUE(named) << control->objectName().toStdString();
            } else if (const auto* button = qobject_cast<const QAbstractButton*>(control)) {
                EXPECT_TRUE(named || !button->text().isEmpty()) << control->objectName().toStdString();
            }
        }
    }
    // A control's name is the text of its label, including the colon.
    EXPECT_EQ(Edit(pages.position.get(), kMassEdit)->accessibleName(), QStringLiteral("Total moving mass:"));
}

TEST(TuningLocale, TheEnvironmentsNumberLocaleIsInForce) {
    // Under LC_ALL=de_DE.UTF-8 the program's C library really writes decimal commas, so the pages
    // above were checked against them.
    const char* all = std::getenv("LC_ALL");
    // Only the first five characters are compared, so any encoding suffix on de_DE passes.
    if (all == nullptr || QString::fromLatin1(all).left(5) != QStringLiteral("de_DE")) {
        GTEST_SKIP() << "run without a German locale in the environment";
    }
    char text[16];
    // Under that locale the C library itself writes a decimal comma. This shows the pages'
    // C-locale results held against a real German locale.
    std::snprintf(text, sizeof text, "%.2f", 20.0);
    EXPECT_STREQ(text, "20,00");
}

}  // namespace
