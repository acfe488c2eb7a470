// The link fixture with a message log of the test's own installed around each test, so that a
// test reads the rows its calls logged.
#pragma once

#include "FakeTransport.h"
#include "messagelog/MessageLog.h"

class LoggedLinkFixture : public LinkFixture {
  protected:
    void SetUp() override {
        LinkFixture::SetUp();
        InstallMessageLog(&log_);
    }
    void TearDown() override {
        InstallMessageLog(nullptr);
        LinkFixture::TearDown();
    }

    MessageLogModel log_;
};
