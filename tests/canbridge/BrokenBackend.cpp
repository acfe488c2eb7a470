// A library in a back-end's place that exports none of the back-end names.
extern "C" __attribute__((visibility("default"))) int brokenBackendMarker() {
    return 1;
}
