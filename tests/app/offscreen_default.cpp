// The test binary also runs at build time (test discovery), where ctest's environment is not set:
// without a display Qt would abort, so the offscreen platform is the default here. Qt's offscreen
// platform plugin keeps a few objects until exit; LeakSanitizer is told to ignore those only.
#include <QByteArray>
#include <QtGlobal>

namespace {
const bool offscreen_default = [] {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
    return true;
}();
}  // namespace

extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n";
}
