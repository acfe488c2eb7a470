// The docking panes' states, the built-in layout and the saved form of a layout.
#include "panes/PaneLayout.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>

#include "shell/CommandIds.h"

namespace {

// The saved form: magic, format version, the main window's state, the number of entries and the
// entries (id, auto-hidden, open, edge, slide size), in a QDataStream of the version below.
constexpr quint32 kLayoutMagic = 0x4B504C59;  // "KPLY"
// Decoding refuses any other format version outright rather than reading it as the older, bare
// form.
constexpr quint32 kLayoutFormatVersion = 1;
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;
// More entries than any layout holds: the form is damaged.
constexpr quint32 kMaxSavedEntries = 64;

// Only the four frame edges count; NoDockWidgetArea, combined flags and any other number are
// rejected.
bool IsEdge(int area) {
    return area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea ||
           area == Qt::TopDockWidgetArea || area == Qt::BottomDockWidgetArea;
}

// Used by Unpin, SetSlideSize and Set: e.g. 30 becomes 60 and 5000 becomes 4000.
int BoundedSlideSize(int size) {
    return std::clamp(size, kMinSlideSize, kMaxSlideSize);
}

}  // namespace

const std::vector<PaneLayoutEntry>& BuiltInPaneLayout() {
    static const std::vector<PaneLayoutEntry> layout = {
        {kPaneNetworkExplorer, true, true, Qt::LeftDockWidgetArea, 250},
        {kPaneRegisterGroups, false, true, Qt::RightDockWidgetArea, 300},
        {kPaneOutput, true, true, Qt::BottomDockWidgetArea, 200},
    };
    return layout;
}

const PaneLayoutEntry* BuiltInPaneEntry(int id) {
    const auto& layout = BuiltInPaneLayout();
    const auto found = std::find_if(layout.begin(), layout.end(),
                                    [id](const PaneLayoutEntry& entry) { return entry.id == id; });
    // Returns a pointer into the static vector, so it stays valid for the program's life.
    return found == layout.end() ? nullptr : &*found;
}

// An open pane becomes docked at the area it was at, or at its built-in edge when that area is no
// edge (floating). A closed pane keeps its built-in autoHidden and is open only if that is set:
// Output, auto-hidden in the built-in layout, comes back as its tab on the bottom edge, while
// Register groups stays closed.
PaneLayoutEntry LegacyPaneEntry(const PaneLayoutEntry& builtIn, bool open, Qt::DockWidgetArea dockedAt) {
    PaneLayoutEntry entry = builtIn;
    if (open) {
        entry.autoHidden = false;
        entry.open = true;
        if (IsEdge(dockedAt)) {
            entry.edge = dockedAt;
        }
        return entry;
    }
    entry.open = builtIn.autoHidden;
    return entry;
}

// Starts from a copy of the built-in entries; no method adds or removes an entry, so entries_
// always holds exactly the built-in panes in their order.
PaneLayout::PaneLayout() : entries_(BuiltInPaneLayout()) {}

const PaneLayoutEntry* PaneLayout::Find(int id) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [id](const PaneLayoutEntry& entry) { return entry.id == id; });
    return found == entries_.end() ? nullptr : &*found;
}

PaneLayoutEntry* PaneLayout::FindMutable(int id) {
    // The const_cast is valid because this overload runs on a non-const object.
    return const_cast<PaneLayoutEntry*>(Find(id));
}

bool PaneLayout::AutoHidden(int id) const {
    const PaneLayoutEntry* entry = Find(id);
    return entry != nullptr && entry->autoHidden;
}

bool PaneLayout::Open(int id) const {
    const PaneLayoutEntry* entry = Find(id);
    return entry != nullptr && entry->open;
}

void PaneLayout::Pin(int id) {
    if (PaneLayoutEntry* entry = FindMutable(id)) {
        entry->autoHidden = false;
        entry->open = true;
    }
}

// Zero keeps the current size; any other value, negatives included, is clamped, so -5 becomes 60.
void PaneLayout::Unpin(int id, Qt::DockWidgetArea edge, int slideSize) {
    if (PaneLayoutEntry* entry = FindMutable(id)) {
        entry->autoHidden = true;
        entry->open = true;
        if (IsEdge(edge)) {
            entry->edge = edge;
        }
        if (slideSize != 0) {
            entry->slideSize = BoundedSlideSize(slideSize);
        }
    }
}

void PaneLayout::SetOpen(int id, bool open) {
    if (PaneLayoutEntry* entry = FindMutable(id)) {
        entry->open = open;
    }
}

void PaneLayout::SetSlideSize(int id, int slideSize) {
    if (PaneLayoutEntry* entry = FindMutable(id)) {
        entry->slideSize = BoundedSlideSize(slideSize);
    }
}

void PaneLayout::Set(const PaneLayoutEntry& entry) {
    PaneLayoutEntry* mine = FindMutable(entry.id);
    if (mine == nullptr) {
        return;
    }
    // Read before the copy, because an edge that is no frame edge falls back to the built-in edge,
    // not to the pane's current one. The lookup is not null here: mine was found, and every id in
    // entries_ comes from the built-in layout.
    const Qt::DockWidgetArea builtInEdge = BuiltInPaneEntry(entry.id)->edge;
    *mine = entry;
    mine->edge = IsEdge(entry.edge) ? entry.edge : builtInEdge;
    mine->slideSize = BoundedSlideSize(entry.slideSize);
}

std::vector<int> PaneLayout::TabsOn(Qt::DockWidgetArea edge) const {
    std::vector<int> ids;
    for (const PaneLayoutEntry& entry : entries_) {
        // Order follows entries_, the built-in order, so tabs sharing an edge keep a fixed order.
        if (entry.autoHidden && entry.open && entry.edge == edge) {
            ids.push_back(entry.id);
        }
    }
    return ids;
}

QByteArray PaneLayout::Encode(const QByteArray& windowState) const {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    // The count goes before the entries so a reader knows how many to read; for the built-in
    // layout it is 3.
    out << kLayoutMagic << kLayoutFormatVersion << windowState << static_cast<quint32>(entries_.size());
    for (const PaneLayoutEntry& entry : entries_) {
        out << static_cast<qint32>(entry.id) << entry.autoHidden << entry.open
            << static_cast<qint32>(entry.edge) << static_cast<qint32>(entry.slideSize);
    }
    return bytes;
}

std::optional<SavedPaneLayout> DecodePaneLayout(const QByteArray& bytes) {
    QDataStream in(bytes);
    in.setVersion(kStreamVersion);
    quint32 magic = 0;
    in >> magic;
    // Bytes too short to hold the magic, or holding another magic, are the older form: the whole
    // input becomes the window state and panes stays empty.
    if (in.status() != QDataStream::Ok || magic != kLayoutMagic) {
        return SavedPaneLayout{bytes, std::nullopt};
    }
    quint32 format = 0;
    QByteArray windowState;
    quint32 count = 0;
    in >> format;
    if (in.status() != QDataStream::Ok || format != kLayoutFormatVersion) {
        return std::nullopt;
    }
    in >> windowState >> count;
    // A count over kMaxSavedEntries counts as damage, which also keeps the loop below from running
    // for a huge count.
    if (in.status() != QDataStream::Ok || count > kMaxSavedEntries) {
        return std::nullopt;
    }
    PaneLayout panes;
    for (quint32 i = 0; i < count; ++i) {
        qint32 id = 0;
        bool autoHidden = false;
        bool open = false;
        qint32 edge = 0;
        qint32 slideSize = 0;
        in >> id >> autoHidden >> open >> edge >> slideSize;
        if (in.status() != QDataStream::Ok) {
            return std::nullopt;
        }
        // Only the four edges are converted: any other number is no dock area.
        const Qt::DockWidgetArea area =
            IsEdge(edge) ? static_cast<Qt::DockWidgetArea>(edge) : Qt::NoDockWidgetArea;
        // Set ignores ids of no pane, so unknown entries are skipped; a later entry with the same
        // id replaces an earlier one.
        panes.Set({id, autoHidden, open, area, slideSize});
    }
    // Bytes left after the last entry mean the form is damaged.
    if (!in.atEnd()) {
        return std::nullopt;
    }
    return SavedPaneLayout{windowState, std::move(panes)};
}
