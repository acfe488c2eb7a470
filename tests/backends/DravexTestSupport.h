// Dravex2 with a CAN back-end as its library type: the cases and a channel opened, started and
// closed again as a caller of Dravex2 does.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "BackendTestSupport.h"
#include "DravexChannel.h"
#include "kinetra/dravex/dravex2.h"

namespace kinetra::backend::testing {

struct DravexCase {
    const BackendCase* backend;
    int libraryType;
};

inline void PrintTo(const DravexCase& c, std::ostream* out) {
    *out << c.backend->name << " type " << c.libraryType;
}

inline std::string DravexCaseName(const ::testing::TestParamInfo<DravexCase>& param) {
    return std::string(param.param.backend->name) + "Type" + std::to_string(param.param.libraryType);
}

// The back-ends and library types that carry register frames. Type 1 opens Vcigate's controller and
// Usbgate's adapter for 11-bit frames, which cannot carry them; CANlib takes both formats whatever
// the mode.
inline const DravexCase kRegisterFrameCases[] = {
    {&kVcigate, 2},
    {&kCanlibgate, 1},
    {&kCanlibgate, 2},
    {&kUsbgate, 2},
};

// Channel 0 of device 0 of the case's back-end, loaded by the name its loaders give it (the file
// beside libdravex2.so), at a bit rate; fails the test when a step fails.
class DravexCanChannel : public kinetra::test::DravexChannel {
  public:
    void Open(const DravexCase& c, unsigned bitRate, DrxChannelCallback callback) {
        ASSERT_EQ(DravexChannel::Open(c.backend->dllName, c.libraryType, &bitRate, callback, kWaitMs),
                  DRX_OK);
    }
};

}  // namespace kinetra::backend::testing
