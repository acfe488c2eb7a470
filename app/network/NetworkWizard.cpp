// The network wizard's pages, built in code.
#include "network/NetworkWizard.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>

#include "kinetra/link/ConnectSetup.h"
#include "kinetra/link/DriveLink.h"
#include "shell/ProgramSettings.h"
#include "ui/MessageBox.h"

namespace {

// Controls of the first page.
constexpr int kIdRadioRs232 = 1140;
constexpr int kIdRadioCan = 1019;
constexpr int kIdRadioVirtual = 1021;
constexpr int kIdPictureWizard = 1141;

// Controls of the configuration pages.
constexpr int kIdComboLibrary = 1026;
constexpr int kIdComboPort = 1037;
constexpr int kIdComboSerialBaud = 1025;
constexpr int kIdEditNodeId = 1036;
constexpr int kIdRadioSerialScan = 1137;
constexpr int kIdRadioConnect = 1138;
constexpr int kIdRadioNothing = 1139;
constexpr int kIdPictureSerial = 1052;
constexpr int kIdComboInterface = 1024;
constexpr int kIdComboBitRate = 1023;
constexpr int kIdEditDevice = 1020;
constexpr int kIdEditChannel = 1022;
constexpr int kIdRadioScanSdo = 1142;
constexpr int kIdRadioScanLss = 1140;
constexpr int kIdPictureCan = 1053;

// Size of the network pictures and of the caption bar's icon, in pixels.
constexpr int kPictureSize = 48;
constexpr int kCaptionIconSize = 16;

const char kWizardTitle[] = "Network wizard";

// Each widget's object name is the decimal text of its control id, so 1036 becomes "1036".
QString Id(int id) {
    return QString::number(id);
}

QString Text(const char* text) {
    return QString::fromLatin1(text);
}

}  // namespace

// --- what every page shares ---------------------------------------------------------------------

CNetworkPage::CNetworkPage(int resourceId, int cancelResult, QWidget* parent)
    : QDialog(parent), cancelResult_(cancelResult) {
    // The page's object name is its resource id, in the same form as its controls.
    setObjectName(Id(resourceId));
    setWindowTitle(Text(kWizardTitle));
}

// Escape, the close box and "Cancel" all end here with the page's own cancel value rather than
// QDialog's 0. The value 0 is kPageBack on the configuration pages, so ending with 0 would read as
// "< Back".
void CNetworkPage::reject() {
    done(cancelResult_);
}

QWidget* CNetworkPage::MakeCaptionBar(const QString& caption) {
    // A bar in the face colour with a shadow line below, the program's icon and the caption.
    auto* bar = new QFrame(this);
    bar->setObjectName(Id(kIdCaption));
    bar->setFrameShape(QFrame::Panel);
    bar->setFrameShadow(QFrame::Raised);
    bar->setAutoFillBackground(true);
    QPalette colours = bar->palette();
    // With autoFillBackground, the bar is painted in the Window role. Setting that role to the
    // button face colour, and the text to the button text colour, gives the bar the face colour.
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    colours.setColor(QPalette::WindowText, colours.color(QPalette::ButtonText));
    bar->setPalette(colours);

    auto* icon = new QLabel(bar);
    QIcon programIcon = QApplication::windowIcon();
    // When the application has no window icon, a standard computer icon from the style stands in,
    // so the bar always shows some icon.
    if (programIcon.isNull()) {
        programIcon = style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    icon->setPixmap(programIcon.pixmap(kCaptionIconSize, kCaptionIconSize));
    auto* text = new QLabel(caption, bar);
    text->setObjectName(QStringLiteral("caption"));
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);

    auto* row = new QHBoxLayout(bar);
    row->addWidget(icon);
    // Stretch factor 1 lets the caption take all the width the icon leaves.
    row->addWidget(text, 1);
    return bar;
}

QLabel* CNetworkPage::MakePicture(int pictureId, bool canNetwork) {
    auto* picture = new QLabel(this);
    picture->setObjectName(Id(pictureId));
    const QIcon icon = style()->standardIcon(canNetwork ? QStyle::SP_DriveNetIcon : QStyle::SP_ComputerIcon);
    picture->setPixmap(icon.pixmap(kPictureSize, kPictureSize));
    picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return picture;
}

QPushButton* CNetworkPage::MakeButton(int id, const QString& text) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(Id(id));
    // Without autoDefault, a button does not become the default just by taking focus. Enter then
    // reaches only the button set as default explicitly ("Next >" or "Go").
    button->setAutoDefault(false);
    return button;
}

void CNetworkPage::LayOut(QWidget* caption, QLabel* picture, QLayout* body,
                          const std::vector<QPushButton*>& buttons) {
    auto* middle = new QHBoxLayout;
    middle->addWidget(picture);
    middle->addLayout(body, 1);

    auto* bottom = new QHBoxLayout;
    // The leading stretch pushes the buttons to the right-hand end of the row.
    bottom->addStretch(1);
    for (QPushButton* button : buttons) {
        bottom->addWidget(button);
    }

    // Passing this installs the layout on the page, so LayOut can be called only once per page.
    auto* page = new QVBoxLayout(this);
    page->addWidget(caption);
    page->addLayout(middle, 1);
    page->addLayout(bottom);
}

// --- the first page -------------------------------------------------------------------------------

CDlgNetworkWizard::CDlgNetworkWizard(QWidget* parent)
    : CNetworkPage(kDlgNetworkWizard, kWizardCancel, parent) {
    QWidget* caption = MakeCaptionBar(QStringLiteral("Network configuration"));
    QLabel* picture = MakePicture(kIdPictureWizard, false);

    auto* body = new QVBoxLayout;
    body->addWidget(new QLabel(QStringLiteral("Select communication interface:"), this));
    const auto addChoice = [this, body](int id, const char* text, const char* description) {
        auto* radio = new QRadioButton(Text(text), this);
        radio->setObjectName(Id(id));
        body->addWidget(radio);
        if (description != nullptr) {
            auto* label = new QLabel(Text(description), this);
            label->setWordWrap(true);
            // Descriptions are indented by twice the caption icon size, 32 px, so they sit under
            // their radio's text.
            label->setIndent(2 * kCaptionIconSize);
            body->addWidget(label);
        }
        return radio;
    };
    QRadioButton* serial =
        addChoice(kIdRadioRs232, "RS232 network",
                  "Designed for short distances, about 15m or less, and for low communication speeds.");
    QRadioButton* can = addChoice(kIdRadioCan, "CAN-CANopen network",
                                  "Designed for medium distances, and for high communication speeds.");
    addChoice(kIdRadioVirtual, "Virtual network", nullptr);
    body->addStretch(1);

    // A stored choice other than 0 or 1 checks neither radio. If the user then presses "Next >"
    // without choosing, takeChoice leaves the stored value as it was.
    if (NetworkSettings.wizardChoice == kWizardChoiceCan) {
        can->setChecked(true);
    } else if (NetworkSettings.wizardChoice == kWizardChoiceSerial) {
        serial->setChecked(true);
    }
    // The choice follows the checked radio however it was checked (mouse, keyboard, assistive
    // technology), and is read once more as "Next >" confirms the page. The virtual network has no
    // function, so choosing it keeps the previous choice.
    const auto takeChoice = [serial, can] {
        if (serial->isChecked()) {
            NetworkSettings.wizardChoice = kWizardChoiceSerial;
        } else if (can->isChecked()) {
            NetworkSettings.wizardChoice = kWizardChoiceCan;
        }
    };
    // toggled fires for both the radio that turns off and the one that turns on. Both calls read
    // the checked state, so the order in which they run does not matter.
    connect(serial, &QRadioButton::toggled, this, takeChoice);
    connect(can, &QRadioButton::toggled, this, takeChoice);

    QPushButton* next = MakeButton(kIdOk, QStringLiteral("Next >"));
    next->setDefault(true);
    QPushButton* cancel = MakeButton(kIdCancel, QStringLiteral("Cancel"));
    connect(next, &QPushButton::clicked, this, [this, takeChoice] {
        takeChoice();
        done(kWizardNext);
    });
    // Cancel goes through reject, so the first page ends with kWizardCancel.
    connect(cancel, &QPushButton::clicked, this, &CNetworkPage::reject);
    LayOut(caption, picture, body, {next, cancel});
}

// --- what the configuration pages share ------------------------------------------------------------

CNetworkConfigurationPage::CNetworkConfigurationPage(int resourceId, int cancelResult, bool showBack,
                                                     QWidget* parent)
    : CNetworkPage(resourceId, cancelResult, parent), showBack_(showBack) {
    // The group is exclusive and each radio's id in it is its mode, so checkedId reads the chosen
    // mode directly.
    modes_ = new QButtonGroup(this);
    modes_->setExclusive(true);
    // The node-id field follows the checked radio however it was checked; "Go" reads the mode.
    connect(modes_, &QButtonGroup::idToggled, this, [this] { FollowMode(); });
}

QSpinBox* CNetworkConfigurationPage::MakeSpin(int id, int minimum, int maximum, int value) {
    auto* spin = new QSpinBox(this);
    spin->setObjectName(Id(id));
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    // Enter in the field moves the focus to "Go" rather than ending the page.
    spin->installEventFilter(this);
    return spin;
}

QRadioButton* CNetworkConfigurationPage::MakeModeRadio(int id, const QString& text, int mode) {
    auto* radio = new QRadioButton(text, this);
    radio->setObjectName(Id(id));
    // The button id is the mode value, 1..4 on the CAN page and 1..3 on the serial page, which Go
    // later checks against those ranges.
    modes_->addButton(radio, mode);
    return radio;
}

QRadioButton* CNetworkConfigurationPage::MakeConnectRadio(int mode) {
    // The connect mode is remembered so FollowMode knows which checked id enables the node-id
    // field.
    connectMode_ = mode;
    QRadioButton* radio =
        MakeModeRadio(kIdRadioConnect, QStringLiteral("Connect to drive with node ID:"), mode);
    // The radio's text is the label of the node-id field beside it.
    nodeId_->setAccessibleName(radio->text());
    return radio;
}

QRadioButton* CNetworkConfigurationPage::MakeNothingRadio(int mode) {
    return MakeModeRadio(kIdRadioNothing, QStringLiteral("Nothing (finish configuration)"), mode);
}

QComboBox* CNetworkConfigurationPage::MakeCombo(int id) {
    auto* combo = new QComboBox(this);
    combo->setObjectName(Id(id));
    return combo;
}

QVBoxLayout* CNetworkConfigurationPage::MakeBody(const QString& intro, QWidget* configuration,
                                                 std::initializer_list<QRadioButton*> scans,
                                                 QRadioButton* connectRadio, QRadioButton* nothing) {
    auto* body = new QVBoxLayout;
    body->addWidget(new QLabel(intro, this));
    body->addWidget(configuration);
    body->addWidget(new QLabel(QStringLiteral("After interface configuration do:"), this));
    for (QRadioButton* scan : scans) {
        body->addWidget(scan);
    }
    auto* connectRow = new QHBoxLayout;
    connectRow->addWidget(connectRadio);
    // The node-id field is placed beside the connect radio, which again needs nodeId_ to have been
    // made.
    connectRow->addWidget(nodeId_);
    connectRow->addStretch(1);
    body->addLayout(connectRow);
    body->addWidget(nothing);
    body->addStretch(1);
    return body;
}

void CNetworkConfigurationPage::SelectMode(int mode) {
    // A mode that no radio carries, such as 0, checks nothing, and checkedId then stays -1.
    if (QAbstractButton* radio = modes_->button(mode)) {
        radio->setChecked(true);
    }
    // FollowMode is called directly because checking an already-checked radio, or checking
    // nothing, emits no toggled signal.
    FollowMode();
}

void CNetworkConfigurationPage::FollowMode() {
    if (nodeId_ != nullptr) {
        // The field is enabled only when the connect radio is checked and is itself enabled. On a
        // serial page with no ports the radios are disabled, so a saved connect mode still leaves
        // the node id greyed out.
        nodeId_->setEnabled(modes_->checkedId() == connectMode_ && modes_->checkedButton() != nullptr &&
                            modes_->checkedButton()->isEnabled());
    }
}

int CNetworkConfigurationPage::SelectedMode() const {
    // Returns -1 when no radio is checked; both OnGo methods treat -1 as "no action chosen".
    return modes_->checkedId();
}

bool CNetworkConfigurationPage::Ask(PageQuestion question) {
    const char* text = nullptr;
    switch (question) {
        case PageQuestion::kNone:
            // When no question is needed, Go proceeds without showing any dialog.
            return true;
        case PageQuestion::kDisconnect:
            text = kDisconnectQuestionText;
            break;
        case PageQuestion::kConfigurationChanged:
            text = kConfigurationChangedQuestionText;
            break;
    }
    // Only Yes lets Go continue; No, or closing the box, keeps the page open.
    return ShowMessageBox(Text(text), MessageBoxIcon::kWarning, MessageBoxButtons::kYesNo) ==
           MessageBoxResult::kYes;
}

bool CNetworkConfigurationPage::Confirm(const GoStep& step, int closedResult) {
    // For "Nothing" with nothing changed, the page ends at once with its closed value. False is
    // returned so that OnGo neither stores anything nor ends a second time.
    if (step.closeUnchanged) {
        done(closedResult);
        return false;
    }
    return Ask(step.question);
}

PageConnections CNetworkConfigurationPage::Connections() {
    // Reads the three shared connection values into a snapshot: a CAN node, a serial node, and any
    // node (a current node id other than 0).
    return {CanConnected.load() != 0, SerialConnected.load() != 0, CurrentNodeId.load() != 0};
}

bool CNetworkConfigurationPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Only key presses in the spin boxes are handled here. Enter elsewhere still goes to the
        // default button.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && qobject_cast<QSpinBox*>(watched) != nullptr) {
            if (go_ != nullptr && go_->isEnabled()) {
                go_->setFocus(Qt::TabFocusReason);
            }
            // The key is consumed even when Go is disabled, so Enter in a field never ends the
            // page.
            return true;
        }
    }
    return CNetworkPage::eventFilter(watched, event);
}

void CNetworkConfigurationPage::Finish(int pictureId, bool canNetwork, const QString& caption,
                                       QLayout* body) {
    QWidget* bar = MakeCaptionBar(caption);
    QLabel* picture = MakePicture(pictureId, canNetwork);
    QPushButton* back = MakeButton(kIdBack, QStringLiteral("< Back"));
    // The Back button is always created but shown only when showBack is set, so the layout keeps
    // the same button order either way.
    back->setVisible(showBack_);
    go_ = MakeButton(kIdOk, QStringLiteral("Go"));
    go_->setDefault(true);
    QPushButton* cancel = MakeButton(kIdCancel, QStringLiteral("Cancel"));
    // "< Back" ends the page with kPageBack (0).
    connect(back, &QPushButton::clicked, this, [this] { done(kPageBack); });
    connect(go_, &QPushButton::clicked, this, [this] { OnGo(); });
    connect(cancel, &QPushButton::clicked, this, &CNetworkPage::reject);
    LayOut(bar, picture, body, {back, go_, cancel});
}

// --- the serial page --------------------------------------------------------------------------------

CDlgRS232Configuration::CDlgRS232Configuration(const QStringList& ports, QSettings& settings, bool showBack,
                                               QWidget* parent)
    : CNetworkConfigurationPage(kDlgRs232Configuration, kSerialPageClosed, showBack, parent),
      settings_(settings) {
    const SerialPageFields fields = SerialPageFieldsOf(NetworkSettings);

    library_ = MakeCombo(kIdComboLibrary);
    // The serial network has exactly one library, InterfaceTable entry 0, which is always
    // selected.
    library_->addItem(Text(InterfaceTable[kSerialInterfaceEntry].name));
    library_->setCurrentIndex(0);

    port_ = MakeCombo(kIdComboPort);
    port_->addItems(ports);
    if (!ports.isEmpty()) {
        // The port chosen before, wherever the list has it now; a port that is gone since the
        // index was saved gives way to the first port of the list.
        const int chosen = SerialDeviceIndex(NetworkSettings, ports);
        // SerialDeviceIndex gives ports.size() for a chosen port that is gone, and may give an
        // out-of-range saved index when no name was chosen. Both fall back to position 0. For
        // example, ports {COM1, COM3} with the saved name "COM4" give 2, which is not known, so
        // COM1 is shown.
        const bool known = chosen >= 0 && chosen < ports.size();
        port_->setCurrentIndex(known ? chosen : 0);
    }

    baud_ = MakeCombo(kIdComboSerialBaud);
    for (const BaudRecord& rate : SerialBaudTable) {
        baud_->addItem(Text(rate.text));
    }
    // An unknown baud code selects entry 0 of SerialBaudTable.
    baud_->setCurrentIndex(static_cast<int>(SerialBaudEntryOf(fields.baudCode).value_or(0)));

    // The node-id spin box must exist before MakeConnectRadio and MakeBody, which both use
    // nodeId_.
    nodeId_ = MakeSpin(kIdEditNodeId, kPageMinNodeId, kPageMaxNodeId, fields.nodeId);

    auto* configuration = new QGroupBox(QStringLiteral("Configuration"), this);
    auto* form = new QFormLayout(configuration);
    form->addRow(QStringLiteral("RS232 library:"), library_);
    form->addRow(QStringLiteral("COM port:"), port_);
    form->addRow(QStringLiteral("Baud rate:"), baud_);

    QRadioButton* scan = MakeModeRadio(kIdRadioSerialScan, QStringLiteral("Scan network"), kSerialModeScan);
    QRadioButton* connectRadio = MakeConnectRadio(kSerialModeConnect);
    QRadioButton* nothing = MakeNothingRadio(kSerialModeNothing);

    Finish(kIdPictureSerial, false, QStringLiteral("RS232 network"),
           MakeBody(QStringLiteral("Configure your RS232 communication interface:"), configuration, {scan},
                    connectRadio, nothing));

    // Go is disabled along with the inputs, and OnGo checks for an empty port list again in case
    // it is reached another way.
    if (ports.isEmpty()) {
        // Nothing can be configured without a port, so nothing can be started either.
        for (QWidget* input : std::initializer_list<QWidget*>{library_, port_, baud_, nodeId_, scan,
                                                              connectRadio, nothing, go_}) {
            input->setEnabled(false);
        }
    }
    // SelectMode runs after the inputs are disabled, so FollowMode sees a disabled connect radio
    // and keeps the node-id field off.
    SelectMode(fields.mode);
}

void CDlgRS232Configuration::OnGo() {
    if (port_->count() == 0 || port_->currentIndex() < 0) {
        return;  // no port to configure
    }
    SerialPageFields fields;
    fields.comIndex = port_->currentIndex();
    // The max guards against currentIndex -1 on an empty combo, reading entry 0 instead of
    // indexing before the table.
    fields.baudCode = SerialBaudTable[static_cast<std::size_t>(std::max(baud_->currentIndex(), 0))].code;
    fields.nodeId = nodeId_->value();
    fields.mode = SelectedMode();
    if (fields.mode < kSerialModeScan || fields.mode > kSerialModeNothing) {
        return;  // no action chosen
    }

    // The same place in the list may hold another port than the one chosen before.
    const bool changed =
        SerialSettingsChanged(fields, NetworkSettings) ||
        (!NetworkSettings.serialPortName.isEmpty() && port_->currentText() != NetworkSettings.serialPortName);
    // Confirm returns false either when it has already ended the page with kSerialPageClosed or
    // when the user answered No. In both cases nothing below may run.
    if (!Confirm(SerialGoStep(fields.mode, changed, Connections()), kSerialPageClosed)) {
        return;
    }
    if (changed) {
        StoreSerialPageFields(fields, NetworkSettings);
        // Only a changed configuration writes the COM index back to the program's stored settings.
        ProgramSettings(settings_).SetSerialComIndex(NetworkSettings.serialComIndex);
    }
    NetworkSettings.serialMode = fields.mode;
    // The chosen port name is recorded even when unchanged. It anchors SerialDeviceIndex and the
    // changed test on the next Go.
    NetworkSettings.serialPortName = port_->currentText();
    NetworkSettings.serialSettingsText = SerialSettingsTextOf(port_->currentText(), baud_->currentText());
    // The page ends with the mode itself (1..3), which PageActionOf turns into the frame's action.
    done(fields.mode);
}

// --- the CAN page -----------------------------------------------------------------------------------

CDlgCANConfiguration::CDlgCANConfiguration(bool showBack, QWidget* parent)
    : CNetworkConfigurationPage(kDlgCanConfiguration, kCanPageClosed, showBack, parent) {
    const CanPageFields fields = CanPageFieldsOf(NetworkSettings);

    interface_ = MakeCombo(kIdComboInterface);
    for (std::size_t i = kFirstCanInterfaceEntry; i < InterfaceTable.size(); ++i) {
        // Each item carries its adapter's BoardType as item data, which OnGo reads back instead of
        // mapping the index.
        interface_->addItem(Text(InterfaceTable[i].name), InterfaceTable[i].BoardType);
    }
    // Combo positions are table entries minus 1. BoardType 18 is entry 2, so the combo shows
    // position 1. An unknown BoardType falls back to entry 1, position 0.
    interface_->setCurrentIndex(static_cast<int>(
        CanInterfaceEntryOf(fields.boardType).value_or(kFirstCanInterfaceEntry) - kFirstCanInterfaceEntry));

    bitRate_ = MakeCombo(kIdComboBitRate);
    for (const BaudRecord& rate : CanBaudTable) {
        bitRate_->addItem(Text(rate.text));
    }
    bitRate_->setCurrentIndex(static_cast<int>(CanBaudEntryOf(fields.baudCode).value_or(0)));

    // setValue after setRange clamps out-of-range stored values, so a saved device of 12 shows as
    // 10.
    device_ = MakeSpin(kIdEditDevice, kCanMinDevice, kCanMaxDevice, fields.device);
    channel_ = MakeSpin(kIdEditChannel, kCanMinChannel, kCanMaxChannel, fields.channel);
    nodeId_ = MakeSpin(kIdEditNodeId, kPageMinNodeId, kPageMaxNodeId, fields.nodeId);

    auto* configuration = new QGroupBox(QStringLiteral("Configuration"), this);
    auto* form = new QFormLayout(configuration);
    form->addRow(QStringLiteral("Interface:"), interface_);
    form->addRow(QStringLiteral("Baud rate:"), bitRate_);
    form->addRow(QStringLiteral("Device:"), device_);
    form->addRow(QStringLiteral("Channel:"), channel_);

    QRadioButton* sdo =
        MakeModeRadio(kIdRadioScanSdo, QStringLiteral("Scan network (via SDO)"), kCanModeScanSdo);
    QRadioButton* lss =
        MakeModeRadio(kIdRadioScanLss, QStringLiteral("Scan network (via LSS)"), kCanModeScanLss);
    QRadioButton* connectRadio = MakeConnectRadio(kCanModeConnect);
    QRadioButton* nothing = MakeNothingRadio(kCanModeNothing);

    Finish(kIdPictureCan, true, QStringLiteral("CAN-CANopen network"),
           MakeBody(QStringLiteral("Configure your CAN communication interface:"), configuration, {sdo, lss},
                    connectRadio, nothing));
    SelectMode(fields.mode);
}

void CDlgCANConfiguration::OnGo() {
    CanPageFields fields;
    // The BoardType comes from the selected item's data, so it is always one of the three CAN
    // adapters in the table.
    fields.boardType = interface_->currentData().toInt();
    fields.baudCode = CanBaudTable[static_cast<std::size_t>(std::max(bitRate_->currentIndex(), 0))].code;
    fields.device = device_->value();
    fields.channel = channel_->value();
    fields.nodeId = nodeId_->value();
    fields.mode = SelectedMode();
    if (fields.mode < kCanModeScanSdo || fields.mode > kCanModeNothing) {
        return;  // no action chosen
    }

    // The mode is excluded from this test, so switching only between scan, connect and nothing
    // counts as unchanged.
    const bool changed = CanSettingsChanged(fields, NetworkSettings);
    if (!Confirm(CanGoStep(fields.mode, changed, Connections()), kCanPageClosed)) {
        return;
    }
    if (changed) {
        StoreCanPageFields(fields, NetworkSettings);
    }
    NetworkSettings.canMode = fields.mode;
    // The text reads device and channel back from NetworkSettings. After a store these equal the
    // page's values, and when unchanged they already did.
    NetworkSettings.canSettingsText =
        CanSettingsTextOf(interface_->currentText(), bitRate_->currentText(), NetworkSettings.canDevice,
                          NetworkSettings.canChannel);
    // The page ends with its mode (1..4), including "Nothing" when the configuration changed.
    done(fields.mode);
}
