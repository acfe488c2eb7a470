// The message log: the program-wide journal of what the program did, what went wrong and what it
// warns about, one row per message, shown by the output pane ("Output").
//
// Every part of the program appends a row with AddMessage (stamped with the transport and node of
// the open connection) or AddMessageRecord (with the transport and node of the event it reports).
// The rows live in a MessageLogModel that the application owns and installs with
// InstallMessageLog; the model outlives the pane that shows it. Rows are never dropped: rows added
// before a model is installed wait for it, and the user clears rows with the pane's command.
//
// Threads:
// - AddMessage and AddMessageRecord may be called from any thread at any time. They stamp the row
//   with the calling moment and queue it under one internal mutex (held only to queue, install or
//   take rows; never across a model change or a view update). On the model's thread (the GUI
//   thread) the queue is moved into the model before the call returns; from other threads the GUI
//   thread moves it when it next runs its event loop. Either way rows enter the model in the order
//   in which they were added, from all threads together. Neither call blocks beyond the mutex.
// - The model itself, InstallMessageLog and MessageLog belong to the GUI thread.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QImage>
#include <QString>

#include <cstdint>
#include <vector>

#include "kinetra/link/LinkConstants.h"

// The kind of a message, and the index of its icon.
using MessageType = std::int32_t;
inline constexpr MessageType kMessageInformation = 0;
inline constexpr MessageType kMessageWarning = 1;
inline constexpr MessageType kMessageError = 2;

// The log's columns in order, their header texts and their initial widths in pixels.
inline constexpr int kMessageLogColumnCount = 6;
inline constexpr int kMessageColumnIcon = 0;
inline constexpr int kMessageColumnNetwork = 1;
inline constexpr int kMessageColumnNode = 2;
inline constexpr int kMessageColumnMessage = 3;
inline constexpr int kMessageColumnDate = 4;
inline constexpr int kMessageColumnTime = 5;
inline constexpr const char* kMessageLogColumnNames[kMessageLogColumnCount] = {
    "", "Network", "Node ID", "Message", "Date", "Time"};
inline constexpr int kMessageLogColumnWidths[kMessageLogColumnCount] = {22, 70, 60, 600, 180, 80};

// Side in pixels of a message icon.
inline constexpr int kMessageIconSize = 18;

// The texts of a row's network and node columns: "CANopen", "RS232" or "-"; the node id in decimal
// or "-" for 0.
QString MessageTransportText(Transport transport);
QString MessageNodeText(std::uint8_t nodeId);
// The texts of a row's date and time columns in the user's locale: full weekday name, full month
// name, day, four-digit year ("Friday, March 06, 2026"); 24-hour time ("14:05:09").
QString MessageDateText(const QDateTime& stamp);
QString MessageTimeText(const QDateTime& stamp);

// The rows of the log as a read-only table of the six columns. Column 0 shows the type's icon
// (Qt::DecorationRole, an 18 x 18 QImage) and holds the type under kMessageTypeRole; columns 1 to 5
// show their texts. Not sortable.
class MessageLogModel final : public QAbstractTableModel {
    Q_OBJECT

  public:
    // The MessageType of a row, on any column.
    static constexpr int kMessageTypeRole = Qt::UserRole + 1;

    struct Row {
        MessageType type = kMessageInformation;
        QString transport;
        QString node;
        QString message;
        QString date;
        QString time;
    };

    explicit MessageLogModel(QObject* parent = nullptr);
    // Uninstalls the model if it is the installed one.
    ~MessageLogModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const Row& RowAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    bool IsEmpty() const { return rows_.empty(); }

    // Removes every row: those shown and those already added but not yet moved in.
    void Clear();

    // Moves the rows queued by AddMessage into the model, in order; on the model's thread.
    void TakeQueuedRows();

  private:
    std::vector<Row> rows_;
    bool taking_ = false;  // a row insertion is being reported to views
};

// Installs the application's log model (null uninstalls); on the model's thread. Rows queued
// before are moved in.
void InstallMessageLog(MessageLogModel* model);

// The installed model, or null.
MessageLogModel* MessageLog();

// Appends a row stamped with CurrentTransport and CurrentNodeId (the open connection).
void AddMessage(MessageType type, const QString& text);

// Appends a row with the given transport and node id.
void AddMessageRecord(MessageType type, Transport transport, std::uint8_t nodeId, const QString& text);

// The texts of a failed register transfer's error row: "Upload from drive failed - Register
// 0x%02X,0x%02X." for a read, "Download to drive failed - Register 0x%02X,0x%02X." for a write.
QString UploadFailedText(std::uint16_t index, std::uint8_t subindex);
QString DownloadFailedText(std::uint16_t index, std::uint8_t subindex);

// The icon of a message type (information, warning, error); a null image for other values.
QImage MessageIcon(MessageType type);
