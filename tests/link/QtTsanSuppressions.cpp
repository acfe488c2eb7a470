// Thread-sanitizer suppressions for the tests that run Qt.
//
// The distribution's Qt is not built with the thread sanitizer: its event queue, thread pool and
// containers synchronise through atomics and futexes the sanitizer cannot see, so every hand-off
// through Qt (a posted event, a queued call, Qt's own worker threads, the wake-up of an event
// loop, which runs on GLib) looks like a race. Reports whose stacks pass through a Qt library or
// GLib are suppressed; our own locks, atomics and queues are checked wherever our code calls them
// directly.
//
// The sanitizer runtime looks this hook up by its fixed name.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n"
           "race:libglib-2.0.so\n";
}
