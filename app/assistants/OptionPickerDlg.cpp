#include "assistants/OptionPickerDlg.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "assistants/TestDialogSupport.h"

namespace {

constexpr int kOkId = 1;
constexpr int kCancelId = 2;
constexpr int kNoteIndent = 20;

const OptionPicker& PickerOf(RegisterAssistant assistant) {
    // Every picker class names an assistant of the table (checked by the pickers' tests).
    return *FindOptionPicker(assistant);
}

}  // namespace

OptionPickerDlg::OptionPickerDlg(const OptionPicker& picker) : QDialog(nullptr), picker_(picker) {
    setObjectName(QString::number(picker_.resourceId));
    setWindowTitle(QString::fromUtf8(picker_.title));
    BuildControls();
    ShowCurrentValue();
}

OptionPickerDlg::~OptionPickerDlg() = default;

void OptionPickerDlg::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* prompt = new QLabel(QString::fromUtf8(picker_.prompt), this);
    prompt->setWordWrap(true);
    prompt->setTextFormat(Qt::PlainText);
    layout->addWidget(prompt);

    for (const PickerGroup& group : picker_.groups) {
        QWidget* holder = this;
        QVBoxLayout* options = layout;
        if (group.title != nullptr) {
            auto* box = new QGroupBox(QString::fromUtf8(group.title), this);
            options = new QVBoxLayout(box);
            layout->addWidget(box);
            holder = box;
        }
        auto* buttons = new QButtonGroup(this);
        int position = 0;
        for (const PickerOption& option : group.options) {
            QRadioButton* radio = MakeRadio(holder, option.id, QString::fromUtf8(option.text));
            buttons->addButton(radio, position++);
            options->addWidget(radio);
            if (option.note != nullptr) {
                auto* note = new QLabel(QString::fromUtf8(option.note), holder);
                note->setTextFormat(Qt::PlainText);
                note->setContentsMargins(kNoteIndent, 0, 0, 0);
                options->addWidget(note);
            }
        }
        groups_.push_back(buttons);
    }

    QPushButton* ok = MakeButton(this, kOkId, QStringLiteral("Ok"));
    QPushButton* cancel = MakeButton(this, kCancelId, QStringLiteral("Cancel"));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &OptionPickerDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &OptionPickerDlg::reject);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
}

void OptionPickerDlg::ShowCurrentValue() {
    for (std::size_t group = 0; group < groups_.size(); ++group) {
        QButtonGroup* buttons = groups_[group];
        buttons->setExclusive(false);
        for (QAbstractButton* radio : buttons->buttons()) {
            radio->setChecked(false);
        }
        buttons->setExclusive(true);
        const PickerGroup& options = picker_.groups[group];
        for (std::size_t position = 0; position < options.options.size(); ++position) {
            if (options.options[position].disabled) {
                buttons->button(static_cast<int>(position))->setEnabled(false);
            }
        }
    }
    const std::vector<int> selection = PickerOpeningSelection(picker_, PickerCurrentValue(picker_));
    for (std::size_t group = 0; group < groups_.size() && group < selection.size(); ++group) {
        if (QAbstractButton* radio = groups_[group]->button(selection[group])) {
            radio->setChecked(true);
        }
    }
}

std::vector<int> OptionPickerDlg::Selection() const {
    std::vector<int> selection;
    selection.reserve(groups_.size());
    for (const QButtonGroup* buttons : groups_) {
        selection.push_back(buttons->checkedId());
    }
    return selection;
}

void OptionPickerDlg::accept() {
    // The result is not looked at: a register the dictionary lacks simply stays absent.
    StorePickerSelection(picker_, Selection());
    QDialog::accept();
}

std::unique_ptr<OptionPickerDlg> CreateOptionPicker(RegisterAssistant assistant) {
    using enum RegisterAssistant;
    switch (assistant) {
        case kBaseFormatCalculator:
            return std::make_unique<CBaseFormatCalculator>();
        case kBrakeCalculator:
            return std::make_unique<CBrakeCalculator>();
        case kCommandSourceCalculator:
            return std::make_unique<CCommandSourceCalculator>();
        case kCommutationSensorCalculator:
            return std::make_unique<CCommutationSensorCalculator>();
        case kDaisyChainModeCalculator:
            return std::make_unique<CDaisyChainModeCalculator>();
        case kMicroStepsCalculator:
            return std::make_unique<CMicroStepsCalculator>();
        case kMotionProfileTypeCalculator:
            return std::make_unique<CMotionProfileTypeCalculator>();
        case kPhasingTypeCalculator:
            return std::make_unique<CPhasingTypeCalculator>();
        case kPolarityCalculator:
            return std::make_unique<CPolarityCalculator>();
        case kPositionEncTypeCalculator:
            return std::make_unique<CPositionEncTypeCalculator>();
        case kPositionSensorCalculator:
            return std::make_unique<CPositionSensorCalculator>();
        case kShuntCalculator:
            return std::make_unique<CShuntCalculator>();
        case kStatusWordModeCalculator:
            return std::make_unique<CStatusWordModeCalculator>();
        case kSysPolarityCalculator:
            return std::make_unique<CSysPolarityCalculator>();
        case kTorqueProfileTypeCalculator:
            return std::make_unique<CTorqueProfileTypeCalculator>();
        case kTorqueSensorCalculator:
            return std::make_unique<CTorqueSensorCalculator>();
        case kVelocitySensorCalculator:
            return std::make_unique<CVelocitySensorCalculator>();
        default:
            return nullptr;
    }
}

// --- the pickers -------------------------------------------------------------------------------

CBaseFormatCalculator::CBaseFormatCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kBaseFormatCalculator)) {}
CBrakeCalculator::CBrakeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kBrakeCalculator)) {}
CCommandSourceCalculator::CCommandSourceCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kCommandSourceCalculator)) {}
CCommutationSensorCalculator::CCommutationSensorCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kCommutationSensorCalculator)) {}
CDaisyChainModeCalculator::CDaisyChainModeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kDaisyChainModeCalculator)) {}
CMicroStepsCalculator::CMicroStepsCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kMicroStepsCalculator)) {}
CMotionProfileTypeCalculator::CMotionProfileTypeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kMotionProfileTypeCalculator)) {}
CPhasingTypeCalculator::CPhasingTypeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kPhasingTypeCalculator)) {}
CPolarityCalculator::CPolarityCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kPolarityCalculator)) {}
CPositionEncTypeCalculator::CPositionEncTypeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kPositionEncTypeCalculator)) {}
CPositionSensorCalculator::CPositionSensorCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kPositionSensorCalculator)) {}
CShuntCalculator::CShuntCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kShuntCalculator)) {}
CStatusWordModeCalculator::CStatusWordModeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kStatusWordModeCalculator)) {}
CSysPolarityCalculator::CSysPolarityCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kSysPolarityCalculator)) {}
CTorqueProfileTypeCalculator::CTorqueProfileTypeCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kTorqueProfileTypeCalculator)) {}
CTorqueSensorCalculator::CTorqueSensorCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kTorqueSensorCalculator)) {}
CVelocitySensorCalculator::CVelocitySensorCalculator() : OptionPickerDlg(PickerOf(RegisterAssistant::kVelocitySensorCalculator)) {}
