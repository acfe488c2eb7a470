// The message log's model, its queue of rows added from any thread, and its icons.
#include "messagelog/MessageLog.h"

#include <QLocale>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QThread>

#include <array>
#include <mutex>

#include "kinetra/link/DriveLink.h"

namespace {

// Shown for a transport other than CAN or serial, and for node id 0.
const QString kNoValueText = QStringLiteral("-");
const QString kCanText = QStringLiteral("CANopen");
const QString kSerialText = QStringLiteral("RS232");
// The weekday and month names come from QLocale::system() in MessageDateText, and "dd" pads the
// day to two digits.
const QString kDateFormat = QStringLiteral("dddd, MMMM dd, yyyy");
const QString kTimeFormat = QStringLiteral("HH:mm:ss");

// A row as added, before its texts are formatted on the GUI thread.
struct QueuedRow {
    MessageType type;
    Transport transport;
    std::uint8_t nodeId;
    QString text;
    qint64 stampMs;  // milliseconds since the epoch, taken when the row was added
};

// The rows added and not yet moved into the model, and the installed model. Never destroyed, so
// that threads may log during the program's end.
struct LogQueue {
    std::mutex mutex;
    std::vector<QueuedRow> rows;
    MessageLogModel* model = nullptr;
    // Kept beside the model so an adding thread can decide, under the mutex, whether it is on the
    // model's thread and may take the rows itself.
    QThread* modelThread = nullptr;
    bool takeScheduled = false;  // a call of TakeQueuedRows is queued for the model
};

LogQueue& Queue() {
    static LogQueue* const queue = new LogQueue;
    return *queue;
}

// Asks the model's thread to take the queued rows, once per batch. Call with the queue locked.
void ScheduleTake(LogQueue& queue) {
    // With no model installed, rows stay queued until InstallMessageLog takes them.
    if (queue.model == nullptr || queue.takeScheduled) {
        return;
    }
    // Cleared again when TakeQueuedRows swaps the rows out, or on install or uninstall. Until
    // then, further adds from other threads queue no second call.
    queue.takeScheduled = true;
    MessageLogModel* const model = queue.model;
    // The model is the context object, so the call runs on the model's thread.
    QMetaObject::invokeMethod(
        model, [model] { model->TakeQueuedRows(); }, Qt::QueuedConnection);
}

// Runs on the model's thread when the rows are taken, so the date and time texts come from the
// stamp taken when the row was added, not the moment it is taken.
MessageLogModel::Row FormatRow(const QueuedRow& queued) {
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(queued.stampMs);
    return MessageLogModel::Row{queued.type,
                                MessageTransportText(queued.transport),
                                MessageNodeText(queued.nodeId),
                                queued.text,
                                MessageDateText(stamp),
                                MessageTimeText(stamp)};
}

// --- icons ---------------------------------------------------------------------------------------

constexpr int kIconCount = 3;
constexpr QRgb kInformationColour = 0xFF1E64C8;
constexpr QRgb kWarningColour = 0xFFF0B400;
constexpr QRgb kWarningEdgeColour = 0xFF8C6400;
constexpr QRgb kErrorColour = 0xFFD22828;
constexpr QRgb kMarkLight = 0xFFFFFFFF;
constexpr QRgb kMarkDark = 0xFF202020;

// Draws one 18 x 18 icon in the coordinates below. A type outside the three known values yields a
// fully transparent image.
QImage DrawIcon(MessageType type) {
    QImage image(kMessageIconSize, kMessageIconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The disc spans 1 to 17, leaving a one-pixel margin inside the 18-pixel image.
    const QRectF disc(1.0, 1.0, 16.0, 16.0);
    switch (type) {
        case kMessageInformation:
            painter.setBrush(QColor::fromRgba(kInformationColour));
            painter.drawEllipse(disc);
            painter.setBrush(QColor::fromRgba(kMarkLight));
            painter.drawEllipse(QRectF(7.6, 3.6, 2.8, 2.8));
            painter.drawRoundedRect(QRectF(7.8, 7.5, 2.4, 7.0), 0.8, 0.8);
            break;
        case kMessageWarning: {
            QPainterPath triangle;
            triangle.moveTo(9.0, 1.0);
            triangle.lineTo(17.0, 16.5);
            triangle.lineTo(1.0, 16.5);
            triangle.closeSubpath();
            // The outline pen is used only for the triangle and is switched off before the dark
            // marks are drawn.
            painter.setPen(QPen(QColor::fromRgba(kWarningEdgeColour), 1.0));
            painter.setBrush(QColor::fromRgba(kWarningColour));
            painter.drawPath(triangle);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(kMarkDark));
            painter.drawRoundedRect(QRectF(8.0, 5.5, 2.0, 6.5), 0.8, 0.8);
            painter.drawEllipse(QRectF(7.9, 13.0, 2.2, 2.2));
            break;
        }
        case kMessageError:
            painter.setBrush(QColor::fromRgba(kErrorColour));
            painter.drawEllipse(disc);
            // The cross is drawn as two stroked lines with round caps rather than as filled
            // shapes.
            painter.setPen(QPen(QColor::fromRgba(kMarkLight), 2.2, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(6.0, 6.0), QPointF(12.0, 12.0));
            painter.drawLine(QPointF(12.0, 6.0), QPointF(6.0, 12.0));
            break;
        default:
            break;
    }
    return image;
}

}  // namespace

// --- texts -----------------------------------------------------------------------------------

QString MessageTransportText(Transport transport) {
    switch (transport) {
        case kTransportCan:
            return kCanText;
        case kTransportSerial:
            return kSerialText;
        default:
            return kNoValueText;
    }
}

QString MessageNodeText(std::uint8_t nodeId) {
    // Node id 0 means no node, so 0 shows "-" and 7 shows "7".
    return nodeId != 0 ? QString::number(nodeId) : kNoValueText;
}

QString MessageDateText(const QDateTime& stamp) {
    return QLocale::system().toString(stamp, kDateFormat);
}

QString MessageTimeText(const QDateTime& stamp) {
    return stamp.toString(kTimeFormat);
}

QString UploadFailedText(std::uint16_t index, std::uint8_t subindex) {
    // unsigned{} promotes the values for the variadic call. The index is 16-bit, so 0x6041 prints
    // as "0x6041", while subindex 5 prints as "0x05".
    return QString::asprintf("Upload from drive failed - Register 0x%02X,0x%02X.", unsigned{index},
                             unsigned{subindex});
}

QString DownloadFailedText(std::uint16_t index, std::uint8_t subindex) {
    return QString::asprintf("Download to drive failed - Register 0x%02X,0x%02X.", unsigned{index},
                             unsigned{subindex});
}

QImage MessageIcon(MessageType type) {
    // Built once, on the first call. The array's order matches the type values, so a type is used
    // directly as the index.
    static const std::array<QImage, kIconCount> icons = {DrawIcon(kMessageInformation),
                                                         DrawIcon(kMessageWarning), DrawIcon(kMessageError)};
    // Any other value gets a null image, not a blank icon.
    if (type < 0 || type >= kIconCount) {
        return QImage();
    }
    return icons[static_cast<std::size_t>(type)];
}

// --- model -----------------------------------------------------------------------------------

MessageLogModel::MessageLogModel(QObject* parent) : QAbstractTableModel(parent) {}

// Clearing takeScheduled lets a later installed model schedule again. The call queued for this
// model is not run once the model is gone.
MessageLogModel::~MessageLogModel() {
    LogQueue& queue = Queue();
    std::lock_guard lock(queue.mutex);
    if (queue.model == this) {
        queue.model = nullptr;
        queue.modelThread = nullptr;
        queue.takeScheduled = false;
    }
}

int MessageLogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int MessageLogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kMessageLogColumnCount;
}

QVariant MessageLogModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the model's own row count, because views may ask with indexes
    // that have gone stale.
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= kMessageLogColumnCount) {
        return {};
    }
    const Row& row = RowAt(index.row());
    // The type is answered on any column and before the role checks, so filters can read it from
    // any cell.
    if (role == kMessageTypeRole) {
        return row.type;
    }
    // Only column 0 has an icon. It has no display text and falls through to the default branch.
    if (role == Qt::DecorationRole && index.column() == kMessageColumnIcon) {
        return MessageIcon(row.type);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    switch (index.column()) {
        case kMessageColumnNetwork:
            return row.transport;
        case kMessageColumnNode:
            return row.node;
        case kMessageColumnMessage:
            return row.message;
        case kMessageColumnDate:
            return row.date;
        case kMessageColumnTime:
            return row.time;
        default:
            return {};
    }
}

QVariant MessageLogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kMessageLogColumnCount) {
        return {};
    }
    return QString::fromLatin1(kMessageLogColumnNames[section]);
}

Qt::ItemFlags MessageLogModel::flags(const QModelIndex& index) const {
    // Without ItemIsEditable the table stays read-only.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void MessageLogModel::TakeQueuedRows() {
    LogQueue& queue = Queue();
    std::vector<QueuedRow> taken;
    {
        std::lock_guard lock(queue.mutex);
        // The call was queued for a model that has since been replaced or destroyed, so it leaves
        // the rows for the current one.
        if (queue.model != this) {
            return;  // uninstalled since the call was queued
        }
        // A view reacting to rowsInserted may call AddMessage on this thread, which comes back
        // here while the outer insertion is still being reported. Insertions must not nest, so a
        // new take is queued instead.
        if (taking_) {
            // Added from a view's reaction to an insertion: insert after this one has ended.
            ScheduleTake(queue);
            return;
        }
        queue.takeScheduled = false;
        // Only the swap happens under the lock. The model change and view updates below run
        // without it, so adders on other threads block only briefly.
        taken.swap(queue.rows);
    }
    if (taken.empty()) {
        return;
    }
    // For example, with 10 rows shown and 3 taken, views are told rows 10 to 12 are inserted.
    const int first = rowCount();
    taking_ = true;
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(taken.size()) - 1);
    for (const QueuedRow& queued : taken) {
        rows_.push_back(FormatRow(queued));
    }
    endInsertRows();
    taking_ = false;
}

// It first moves the queued rows in, so they are cleared too. During an insertion's report it
// returns and removes nothing.
void MessageLogModel::Clear() {
    TakeQueuedRows();
    if (rows_.empty() || taking_) {
        return;
    }
    // For example, with 25 rows, rows 0 to 24 are reported removed.
    beginRemoveRows(QModelIndex(), 0, rowCount() - 1);
    rows_.clear();
    endRemoveRows();
}

// --- installation and adding -----------------------------------------------------------------

void InstallMessageLog(MessageLogModel* model) {
    LogQueue& queue = Queue();
    bool rowsWaiting = false;
    {
        std::lock_guard lock(queue.mutex);
        // Replacing the model leaves any call queued for the old one to be refused by its model
        // check, so takeScheduled starts over here.
        queue.model = model;
        queue.modelThread = model != nullptr ? model->thread() : nullptr;
        queue.takeScheduled = false;
        rowsWaiting = !queue.rows.empty();
    }
    // The take runs outside the lock, because TakeQueuedRows locks the same non-recursive mutex.
    if (model != nullptr && rowsWaiting) {
        model->TakeQueuedRows();
    }
}

MessageLogModel* MessageLog() {
    LogQueue& queue = Queue();
    std::lock_guard lock(queue.mutex);
    return queue.model;
}

void AddMessage(MessageType type, const QString& text) {
    // The transport and node id are loaded one after the other, each by its own load.
    AddMessageRecord(type, CurrentTransport.load(), CurrentNodeId.load(), text);
}

void AddMessageRecord(MessageType type, Transport transport, std::uint8_t nodeId, const QString& text) {
    LogQueue& queue = Queue();
    MessageLogModel* takeNow = nullptr;
    {
        std::lock_guard lock(queue.mutex);
        // Stamped under the lock, so stamps follow the order of the rows.
        queue.rows.push_back(QueuedRow{type, transport, nodeId, text, QDateTime::currentMSecsSinceEpoch()});
        // On the model's thread the row is moved in before the call returns. From any other thread
        // a queued take is scheduled once per batch.
        if (queue.model != nullptr && queue.modelThread == QThread::currentThread()) {
            takeNow = queue.model;
        } else {
            ScheduleTake(queue);
        }
    }
    // Called after the lock is released, because TakeQueuedRows locks the same mutex and then
    // changes the model.
    if (takeNow != nullptr) {
        takeNow->TakeQueuedRows();
    }
}
