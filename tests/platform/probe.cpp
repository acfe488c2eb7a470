// A library for the loading tests: one exported function, and a thread_local as libcanbridge.so and
// libnodestack.so have (a thread reaches it through __tls_get_addr; glibc makes each thread's block
// of it with malloc on that thread's first use).
namespace {
thread_local int threadCalls = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int kinetra_platform_probe_answer() {
    return 42;
}

// How often the calling thread called this, this call included.
extern "C" __attribute__((visibility("default"))) int kinetra_platform_probe_thread_calls() {
    return ++threadCalls;
}
