// The Kinetra program.
#include <QApplication>

#include <cstdio>

#include "KinetraApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    return RunKinetra(application, stderr);
}
