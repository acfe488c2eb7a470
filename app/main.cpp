// The Kinetra program.
#include <QApplication>

#include <cstdio>

#include "KinetraApp.h"
#include "kinetra/link/SerialTransport.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The serial line is reached through Dravex2 and the serial back-end beside the program.
    InstallSerialTransport();
    return RunKinetra(application, stderr);
}
