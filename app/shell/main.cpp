// The Kinetra program.
#include <QApplication>

#include <cstdio>

#include "kinetra/link/CanTransport.h"
#include "kinetra/link/SerialTransport.h"
#include "shell/KinetraApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The serial line is reached through Dravex2 and the serial back-end beside the program.
    InstallSerialTransport();
    // CAN is reached through Nodestack, which the program loads from beside itself.
    InstallCanTransport();
    return RunKinetra(application, stderr);
}
