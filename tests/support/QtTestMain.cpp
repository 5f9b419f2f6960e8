// GoogleTest main for tests that need a Qt event loop on the main thread.
// Numbers are shown in the C locale's way whatever the machine's: tests of
// other locales choose theirs.
#include <QCoreApplication>
#include <QLocale>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QLocale::setDefault(QLocale::c());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
