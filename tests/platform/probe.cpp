// A library for the loading tests: one exported function.
extern "C" __attribute__((visibility("default"))) int kinetra_platform_probe_answer() {
    return 42;
}
