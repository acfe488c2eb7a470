// Build-time tool: writes the defaults files of both drive families (the configuration files of
// the family tables' default values) into the folder given as its only argument.
//
//   kinetra-defaults-gen <folder>
#include <QDir>
#include <QString>

#include <cstdio>

#include "kinetra/dictionary/ConfigurationFile.h"
#include "kinetra/dictionary/RegisterDictionary.h"

namespace {

// Writes the dictionary, freshly built so every value cell holds its family default.
bool WriteDefaults(const QDir& folder, DriveFamily family) {
    const QString path = folder.filePath(DefaultsFileNameOf(family));
    if (!WriteConfigurationFile(path)) {
        std::fprintf(stderr, "kinetra-defaults-gen: cannot write %s\n", qUtf8Printable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kinetra-defaults-gen <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.exists()) {
        std::fprintf(stderr, "kinetra-defaults-gen: no folder %s\n", argv[1]);
        return 1;
    }
    // No drive is connected, so family k388 is built for current firmware.
    BuildDictionaryK204();
    if (!WriteDefaults(folder, DriveFamily::kK204)) {
        return 1;
    }
    BuildDictionaryK388();
    if (!WriteDefaults(folder, DriveFamily::kK388)) {
        return 1;
    }
    ClearDictionary();
    return 0;
}
