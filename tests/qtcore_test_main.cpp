// Entry point of the tests that need an application object but no widgets: one QCoreApplication
// for the whole run, on the main thread.
//
// Under ThreadSanitizer: Qt hands data between its own threads (the D-Bus connection thread) through
// futexes that the sanitizer cannot see, libdbus sets up its locks lazily under a global one, and
// the GLib event loop signals across threads through an eventfd;
// what those libraries do among themselves is not checked.
#include <gmock/gmock.h>

#include <QCoreApplication>

extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n"
           "called_from_lib:libQt5DBus.so.5\n"
           "race:libdbus-1.so.3\n"
           "deadlock:libdbus-1.so.3\n"
           "mutex:libdbus-1.so.3\n"
           "race:libglib-2.0.so.0\n"
           // A QThread's end (QThread::wait) is not seen either: the stand-in service object of one
           // test may take the memory another test's stand-in freed on its finished thread.
           "race:mvx::test::StandInNotifications\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
