// The thread sanitizer's default options, linked into every program of the thread-sanitizer build
// (a TSAN_OPTIONS setting still overrides them).
//
// intercept_tls_get_addr=0: the sanitizer runtime of GCC 12 watches __tls_get_addr, through which
// a thread reaches the thread_local variables of a dlopen'ed library (libcanbridge.so and
// libnodestack.so have some) the first time, and guesses the extent of the thread's new block: for a
// block 16 bytes past a 4096-byte boundary it takes the 16 bytes before it for a glibc header of
// size and start. glibc allocates these blocks with malloc, so those bytes are whatever the heap
// holds there, and the runtime clears the shadow of that made-up range: a range beyond the
// application's memory is skipped, a plausible one loses its race history, and a huge one aborts
// the process ("ThreadSanitizer failed to allocate 0xfffffffbffffe000 bytes"). Without the watch
// nothing is lost: the blocks come from the sanitizer's malloc, which sets their shadow itself.
const char* __tsan_default_options(void);

const char* __tsan_default_options(void) {
    return "intercept_tls_get_addr=0";
}
