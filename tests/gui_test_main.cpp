// Entry point of the GUI tests: one QApplication for the whole run.
//
// The binary also runs at build time (test discovery), where ctest's environment is not set: without
// a display Qt would abort, so the offscreen platform is the default here. Qt's offscreen platform
// plugin keeps a few objects until exit; LeakSanitizer is told to ignore those only.
#include <gmock/gmock.h>

#include <QApplication>
#include <QByteArray>

extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n";
}

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    return RUN_ALL_TESTS();
}
