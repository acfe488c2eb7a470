// The message log under floods of rows, with the output pane shown (offscreen platform unless a
// display is chosen):
// - a burst of rows added on the GUI thread, at two log sizes: the cost per row must not grow
//   with the size of the log (an append that copied or laid out every row would make a burst of n
//   rows cost n * n);
// - the load of the largest configuration file Load accepts, every line a register the family
//   lacks: the rows it logs are bounded, so the load takes about as long as reading the file.
// Prints the times and whether each goal was met.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/dictionary/RegisterDictionary.h"
#include "messagelog/MessageLog.h"
#include "panes/OutputPane.h"

namespace {

constexpr int kSmallBurst = 10000;
constexpr int kLargeBurst = 200000;
// Goal: a row of the large burst costs at most this many times a row of the small one.
constexpr double kGrowthGoal = 2.0;
// Goal: the load of the largest accepted file of bad lines, in seconds.
constexpr double kLoadGoalSeconds = 2.0;

const QString kRowText = QStringLiteral("'/home/user/drive.kcf' contains invalid register: 0x2FFF,0x05.");

// Seconds to add count rows and let the pane show the last one.
double Burst(MessageLogModel& log, int count) {
    log.Clear();
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        AddMessage(kMessageWarning, kRowText);
    }
    QCoreApplication::processEvents();
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

// The configuration commands' view of the program, logging into the message log.
class LogHost final : public ConfigurationHost {
  public:
    void ShowError(const QString& text) override { std::printf("error box: %s\n", qPrintable(text)); }
    void AddMessage(int type, const QString& text) override { ::AddMessage(type, text); }
    QString DocumentTitle() const override { return title_; }
    void SetDocumentTitle(const QString& title) override { title_ = title; }
    QString FilesPath() const override { return {}; }
    void SetFilesPath(const QString&) override {}
    void RefreshView() override {}
    void BeginWait() override {}
    void EndWait() override {}
    QString AskSaveFileName(const QString&) override { return {}; }
    QString AskOpenFileName(const QString&) override { return {}; }

  private:
    QString title_ = QString::fromLatin1(kDefaultDocumentTitle);
};

int Run(MessageLogModel& log) {
    bool ok = true;

    const double small = Burst(log, kSmallBurst) / kSmallBurst;
    const double large = Burst(log, kLargeBurst) / kLargeBurst;
    const double growth = large / small;
    std::printf(
        "message log burst: %.2f us per row of %d, %.2f us per row of %d, growth %.2f (goal at most %.1f): "
        "%s\n",
        small * 1e6, kSmallBurst, large * 1e6, kLargeBurst, growth, kGrowthGoal,
        growth <= kGrowthGoal ? "met" : "MISSED");
    ok = ok && growth <= kGrowthGoal;

    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath(QStringLiteral("bad.kcf"));
    const QByteArray line = "0x2FFF;0x05;1\r\n";
    const qint64 lines = kConfigurationFileSizeLimit / line.size();
    {
        QFile file(path);
        if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(line.repeated(lines)) < 0) {
            std::printf("configuration load: the file could not be written\n");
            return EXIT_FAILURE;
        }
    }
    BuildDictionaryK204();
    log.Clear();
    QCoreApplication::processEvents();
    LogHost host;
    QElapsedTimer timer;
    timer.start();
    LoadConfiguration(host, path);
    QCoreApplication::processEvents();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    std::printf("configuration load of %lld bad lines: %.3f s, %d rows logged (goal at most %.1f s): %s\n",
                static_cast<long long>(lines), seconds, log.rowCount(), kLoadGoalSeconds,
                seconds <= kLoadGoalSeconds ? "met" : "MISSED");
    ok = ok && seconds <= kLoadGoalSeconds;
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    MessageLogModel log;
    InstallMessageLog(&log);
    int result = EXIT_FAILURE;
    {
        COutputPane pane(&log);
        pane.resize(900, 300);
        pane.show();
        QCoreApplication::processEvents();
        result = Run(log);
    }
    InstallMessageLog(nullptr);
    return result;
}
