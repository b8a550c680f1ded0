// Entry point of the tests that need an application object but no widgets: one QCoreApplication
// for the whole run, on the main thread.
#include <gmock/gmock.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
