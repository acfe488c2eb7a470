// The CAN network scans: the LSS walk over model populations, and both scans through the link
// against simulated drives on the virtual CAN bus.
#include <gtest/gtest.h>
