// The docking panes' layout without widgets: for each pane whether it is docked or hidden to its
// frame edge (auto-hide), whether it is open, the edge it belongs to and the size it slides out
// to; the built-in layout; and the saved form of a layout.
//
// A pane is in one of four states:
//   docked and open      the pane is shown docked in the main window;
//   docked, closed       nothing of it shows; the View menu opens it docked again;
//   auto-hidden and open a tab on its frame edge shows it over the view (it slides out and back);
//   auto-hidden, closed  nothing of it shows; the View menu puts its tab back and slides it out.
//
// The saved layout ("Kinetra_Layout" + version) holds the pane states and the main window's own
// state (QMainWindow::saveState: dock positions, sizes, toolbars). Layouts saved before panes could
// be auto-hidden are the bare main-window state; they still load (LegacyPaneEntry).
//
// Threads: plain data; no shared state.
#pragma once

#include <QByteArray>
#include <Qt>

#include <optional>
#include <vector>

// The docking panes of the built-in layout, in the order their tabs line up on a shared edge.
struct PaneLayoutEntry {
    int id = 0;
    bool autoHidden = false;
    bool open = true;
    // The frame edge of the pane's tab, and where it docks when pinned: one of the four dock areas.
    Qt::DockWidgetArea edge = Qt::LeftDockWidgetArea;
    // The width (left and right edges) or height (top and bottom) of the pane when it slides out.
    int slideSize = 0;

    friend bool operator==(const PaneLayoutEntry&, const PaneLayoutEntry&) = default;
};

// Bounds of a slide-out size in pixels; sizes read from a saved layout are brought into them.
inline constexpr int kMinSlideSize = 60;
inline constexpr int kMaxSlideSize = 4000;

// The built-in layout: "Network Explorer" (4000) hidden to the left edge, 250 wide; "Register
// groups" (4009) docked at the right, 300 wide; "Output" (4002) hidden to the bottom edge, 200 high.
const std::vector<PaneLayoutEntry>& BuiltInPaneLayout();

// The built-in entry of a pane, or null for an id that is no pane.
const PaneLayoutEntry* BuiltInPaneEntry(int id);

// The entry of a pane read from a layout saved before panes could be auto-hidden, from whether the
// pane was open in it and the area it was docked at there (NoDockWidgetArea when floating): an
// open pane stays docked; a closed pane that the built-in layout keeps at its frame edge goes back
// there (the older program could only close it); any other closed pane stays closed.
PaneLayoutEntry LegacyPaneEntry(const PaneLayoutEntry& builtIn, bool open, Qt::DockWidgetArea dockedAt);

// The pane states of a main window.
class PaneLayout {
  public:
    // The built-in layout.
    PaneLayout();

    const std::vector<PaneLayoutEntry>& Entries() const { return entries_; }
    // The pane's entry, or null.
    const PaneLayoutEntry* Find(int id) const;

    bool AutoHidden(int id) const;
    bool Open(int id) const;

    // Docks the pane (open) at its edge.
    void Pin(int id);
    // Hides the pane to edge (one of the four dock areas; others keep its edge), open, sliding out
    // to slideSize (brought into bounds; 0 keeps its size).
    void Unpin(int id, Qt::DockWidgetArea edge, int slideSize);
    void SetOpen(int id, bool open);
    // Brought into bounds.
    void SetSlideSize(int id, int slideSize);
    // Replaces the pane's entry (the id must be a pane's; fields brought into bounds).
    void Set(const PaneLayoutEntry& entry);

    // The open auto-hidden panes on edge, in tab order.
    std::vector<int> TabsOn(Qt::DockWidgetArea edge) const;

    // The saved form of the layout with the main window's state.
    QByteArray Encode(const QByteArray& windowState) const;

  private:
    PaneLayoutEntry* FindMutable(int id);

    std::vector<PaneLayoutEntry> entries_;
};

// What a saved layout holds: the main window's state and, unless it was saved before panes could
// be auto-hidden, the pane states.
struct SavedPaneLayout {
    QByteArray windowState;
    std::optional<PaneLayout> panes;
};

// Reads a saved layout. Bytes that do not start as the saved form of PaneLayout::Encode are taken
// as the older form (the bare window state, which the main window then accepts or refuses); a
// saved form that is damaged or of an unknown format version is no layout (nullopt). Entries of
// unknown panes are skipped, panes missing keep their built-in entries, and bad edges and sizes
// take the built-in edge and the size bounds.
std::optional<SavedPaneLayout> DecodePaneLayout(const QByteArray& bytes);
