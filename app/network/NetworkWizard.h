// The network wizard's pages: the first page chooses the serial or the CAN network; the two
// configuration pages set the interface, bit rate and node id and choose what to do next (scan,
// connect one drive, or only keep the settings). Each page starts from NetworkSettings when it is
// built and writes back only when it ends on "Go"; the value a page ends with (NetworkPages.h)
// tells the main frame what to do. The main frame runs the pages through RunModalDialog
// (ui/ModalDialogs.h) and acts on their results.
//
// Every page and control carries its resource id as objectName: the pages "200" (first page),
// "199" (serial page) and "201" (CAN page); "Next >" and "Go" "1", "Cancel" "2", "< Back" "3"; the
// caption bar "1041"; the other controls the ids given with each page below. A number field with
// its spin buttons is one spin box, named by the field's id. Each control carries its label as its
// accessible name (a combo box through the label beside it). The pages follow their radios however
// they are checked (mouse, keyboard or assistive technology) and read them when confirmed.
//
// Threads: GUI thread only.
#pragma once

#include <QDialog>
#include <QStringList>

#include <initializer_list>
#include <vector>

#include "network/NetworkPages.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSettings;
class QSpinBox;
class QVBoxLayout;

// Resource ids of the pages and of the controls they share.
inline constexpr int kDlgNetworkWizard = 200;
inline constexpr int kDlgRs232Configuration = 199;
inline constexpr int kDlgCanConfiguration = 201;
inline constexpr int kIdOk = 1;      // "Next >", "Go"
inline constexpr int kIdCancel = 2;  // "Cancel"
inline constexpr int kIdBack = 3;    // "< Back"
inline constexpr int kIdCaption = 1041;

// What the three pages share: the title, the caption bar over the top, the network picture, the
// buttons, and Escape or closing the window ending the page like its "Cancel".
class CNetworkPage : public QDialog {
    Q_OBJECT

  public:
    void reject() override;

  protected:
    // cancelResult: the value "Cancel" ends the page with.
    CNetworkPage(int resourceId, int cancelResult, QWidget* parent);

    // The caption bar (control 1041) with the program's icon and caption.
    QWidget* MakeCaptionBar(const QString& caption);
    // The network picture (picture control pictureId).
    QLabel* MakePicture(int pictureId, bool canNetwork);
    QPushButton* MakeButton(int id, const QString& text);
    // Lays out the caption bar over the picture and body, and the buttons at the bottom right.
    void LayOut(QWidget* caption, QLabel* picture, QLayout* body, const std::vector<QPushButton*>& buttons);

  private:
    int cancelResult_;
};

// The first page ("Network wizard"): radios 1140 "RS232 network" (wizardChoice 0), 1019
// "CAN-CANopen network" (wizardChoice 1) and 1021 "Virtual network" (no action); picture 1141.
// wizardChoice follows the checked radio and is read again at "Next >". Ends with kWizardNext or
// kWizardCancel.
class CDlgNetworkWizard final : public CNetworkPage {
    Q_OBJECT

  public:
    explicit CDlgNetworkWizard(QWidget* parent = nullptr);
};

// What a configuration page shares: the mode radios that enable the node-id field only in the
// connect mode, and the Enter key in a number field moving the focus to "Go".
class CNetworkConfigurationPage : public CNetworkPage {
    Q_OBJECT

  protected:
    CNetworkConfigurationPage(int resourceId, int cancelResult, bool showBack, QWidget* parent);

    bool eventFilter(QObject* watched, QEvent* event) override;

    QSpinBox* MakeSpin(int id, int minimum, int maximum, int value);
    QRadioButton* MakeModeRadio(int id, const QString& text, int mode);
    // The radio 1138 "Connect to drive with node ID:" of the connect mode, after the node-id field
    // was made; the field carries the radio's text as its accessible name.
    QRadioButton* MakeConnectRadio(int mode);
    // The radio 1139 "Nothing (finish configuration)".
    QRadioButton* MakeNothingRadio(int mode);
    QComboBox* MakeCombo(int id);
    // The page's body: intro over the configuration group, then "After interface configuration
    // do:" over the scan radios, the connect radio with the node-id field and the nothing radio.
    QVBoxLayout* MakeBody(const QString& intro, QWidget* configuration,
                          std::initializer_list<QRadioButton*> scans, QRadioButton* connectRadio,
                          QRadioButton* nothing);
    // Checks the radio of mode and enables the node-id field for it.
    void SelectMode(int mode);
    // Enables the node-id field while the connect mode's radio is checked (and enabled).
    void FollowMode();
    int SelectedMode() const;
    // Asks the page's question; false when the user keeps the page open.
    static bool Ask(PageQuestion question);
    // What "Go" does with the page's step once the fields are read: ends the page with
    // closedResult when the step closes it unchanged, else asks its question. True when the page
    // goes on to take its settings.
    bool Confirm(const GoStep& step, int closedResult);
    // The link's connections as "Go" looks at them.
    static PageConnections Connections();

    // Finishes the page: buttons "< Back" (shown with showBack), "Go", "Cancel".
    void Finish(int pictureId, bool canNetwork, const QString& caption, QLayout* body);

    // Runs on "Go".
    virtual void OnGo() = 0;

    QButtonGroup* modes_ = nullptr;
    QSpinBox* nodeId_ = nullptr;
    int connectMode_ = 0;
    QPushButton* go_ = nullptr;
    bool showBack_;
};

// The serial page ("Network wizard", RS232): combo 1026 the library, combo 1037 the COM port (the
// shared port list), combo 1025 the baud rate, field 1036 the node id (1..127), radios 1137 "Scan
// network", 1138 "Connect to drive with node ID:", 1139 "Nothing (finish configuration)"; picture
// 1052. With no port every input and "Go" are disabled. "Go" writes DEFRS232COM into settings when
// the configuration changed. Ends with kPageBack, a serial mode or kSerialPageClosed.
class CDlgRS232Configuration final : public CNetworkConfigurationPage {
    Q_OBJECT

  public:
    CDlgRS232Configuration(const QStringList& ports, QSettings& settings, bool showBack,
                           QWidget* parent = nullptr);

  protected:
    void OnGo() override;

  private:
    QSettings& settings_;
    QComboBox* library_ = nullptr;
    QComboBox* port_ = nullptr;
    QComboBox* baud_ = nullptr;
};

// The CAN page ("Network wizard", CAN): combo 1024 the interface, combo 1023 the bit rate, field
// 1020 the device (0..10), field 1022 the channel (0..10), field 1036 the node id (1..127), radios
// 1142 "Scan network (via SDO)", 1140 "Scan network (via LSS)", 1138 "Connect to drive with node
// ID:", 1139 "Nothing (finish configuration)"; picture 1053. Ends with kPageBack, a CAN mode or
// kCanPageClosed.
class CDlgCANConfiguration final : public CNetworkConfigurationPage {
    Q_OBJECT

  public:
    explicit CDlgCANConfiguration(bool showBack, QWidget* parent = nullptr);

  protected:
    void OnGo() override;

  private:
    QComboBox* interface_ = nullptr;
    QComboBox* bitRate_ = nullptr;
    QSpinBox* device_ = nullptr;
    QSpinBox* channel_ = nullptr;
};
