#include "TuningTestSupport.h"

#include <QApplication>
#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <memory>

namespace {

// The test program's QApplication on the offscreen platform (which it takes from ctest). Like the
// program's, its construction takes the number locale from the environment (LC_ALL and friends).
class QtEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tuning_test";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { application_.reset(); }

  private:
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] const ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Where no comma locale is installed, C++ streams and Qt's default locale still get a decimal
// comma, so that a formatting path through either would show.
struct CommaPunct final : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
};

bool PrintsComma() {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", 20.0);
    return QString::fromLatin1(text) == QStringLiteral("20,00");
}

}  // namespace

DriveScaling OldK388Scaling() {
    DriveScaling scaling;
    scaling.senseResistance = 0.01;
    scaling.senseGain = 34.84;
    scaling.adcBits = 10;
    scaling.adcReference = 3.3;
    scaling.voltageBits = 15;
    scaling.positionGainScale.fill(10000.0);
    scaling.velocityGainScale.fill(10000.0);
    scaling.currentGainScale = {16.0, 16.0};
    scaling.positionLoopPeriod = 0.0002;
    scaling.velocityLoopPeriod = 0.0002;
    scaling.currentLoopPeriod = 0.0001;
    return scaling;
}

GermanNumberLocale::GermanNumberLocale() {
    previousQt_ = QLocale();
    const char* current = std::setlocale(LC_ALL, nullptr);
    previous_ = QString::fromLatin1(current != nullptr ? current : "C");
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr && PrintsComma()) {
            description_ = QString::fromLatin1(name);
            comma_ = true;
            break;
        }
    }
    if (!comma_) {
        std::setlocale(LC_ALL, previous_.toLatin1().constData());
        description_ = QStringLiteral("no comma locale installed: C++ streams and Qt only");
    }
    std::locale::global(std::locale(std::locale(), new CommaPunct));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
}

GermanNumberLocale::~GermanNumberLocale() {
    // The classic C++ locale sets the C locale to "C" too, so the previous one comes after it.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, previous_.toLatin1().constData());
    QLocale::setDefault(previousQt_);
}
