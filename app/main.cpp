// The program's entry: the debug log, the crash log with the fatal-fault handler, the Qt
// application in the Fusion style, and the main window.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>
#include <clocale>
#include <csignal>

#include "app/app_constants.h"
#include "app/app_services.h"
#include "app/marovintex_app.h"
#include "common/crash_log.h"
#include "common/logging.h"
#include "common/paths.h"
#include "simulator/terminal/terminal_factory.h"
#include "terminal/mt5_executor.h"

namespace {

// A process started without standard output or error (a windowed process) gets a sink for each,
// so writes to them never fail. Answers whether standard output was there.
bool ensure_standard_streams() {
    bool stdout_open = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1) continue;
        int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (sink < 0) continue;
        if (sink != fd) {
            ::dup2(sink, fd);
            ::close(sink);
        }
    }
    // A console that goes away must not end the program at the next log line: a write to a closed
    // pipe then fails with EPIPE instead of raising SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return stdout_open;
}

// A termination request (SIGTERM at log-out, SIGINT from a console) runs the orderly shutdown and
// ends the event loop, so the normal way out is taken. The handler only writes to a pipe.
int g_term_pipe[2] = {-1, -1};

void on_termination_signal(int) {
    char c = 1;
    ssize_t n = ::write(g_term_pipe[1], &c, 1);
    (void)n;
}

// Installed before the window exists: a request that comes while it is being built waits in the
// pipe until the event loop runs.
bool install_termination_pipe() {
    if (::pipe2(g_term_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return true;
}

void watch_termination(mvx::app::MarovintexApp& window) {
    auto* notifier = new QSocketNotifier(g_term_pipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, notifier] {
        char buf[16];
        ssize_t n = ::read(g_term_pipe[0], buf, sizeof buf);
        (void)n;
        notifier->setEnabled(false);
        mvx::get_logger("marovintex_app").info("Termination requested");
        window.shutdown();
    });
}

// Says once in the log that the window is on the screen: after the paint pass that drew the window
// the first time has ended.
class FirstPaintWatch : public QObject {
public:
    explicit FirstPaintWatch(QWidget& window) : QObject(&window), window_(window) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            window_.removeEventFilter(this);
            QTimer::singleShot(0, this,
                               [] { mvx::get_logger("marovintex_app").info("Main window painted"); });
        }
        return false;
    }

private:
    QWidget& window_;
};

int run(int argc, char** argv) {
    // The taskbar's application user model identifier (mvx::app::APP_USER_MODEL_ID) exists only on
    // Windows; there is nothing to set here.
    // No widget draws with OpenGL: plain raster windows spare the start the loading of the GL
    // drivers, and their memory.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);
    QApplication app(argc, argv);
    // Qt has taken the user's locale for the whole process; numbers that C functions write and
    // read (printf, strtod: prices, lots, service data) keep the decimal point whatever it says.
    // The widgets format numbers through QLocale and are not affected.
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName(mvx::app::APP_NAME);
    QApplication::setApplicationVersion(mvx::app::VERSION);
    QApplication::setStyle("Fusion");
    QString icon = QString::fromStdString(mvx::app::app_icon_path().string());
    if (QFile::exists(icon))
        QApplication::setWindowIcon(QIcon(icon));
    else
        mvx::get_logger("marovintex_app").warning("Program icon not found: " + icon.toStdString());

    // The terminal implementation of this platform, installed before the window creates the
    // executor: the real terminal library does not exist here, so the simulated broker terminal
    // stands in (paper trading), configured by the MAROVINTEX_SIM_* environment variables.
    mvx::terminal::install_terminal_api(mvx::sim::make_terminal_from_environment());

    bool termination_pipe = install_termination_pipe();
    // The long-lived components come first, the window that shows them after.
    mvx::app::MarovintexApp window(std::make_unique<mvx::app::AppServices>());
    QObject::connect(&window, &mvx::app::MarovintexApp::shutdown_complete, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    if (termination_pipe) watch_termination(window);
    new FirstPaintWatch(window);
    window.show();
    mvx::get_logger("marovintex_app").info("Main window shown");
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    bool console = ensure_standard_streams();
    auto logs = mvx::log_dir();
    mvx::init_logging(logs / "gui_debug.log", console);
    mvx::open_crash_log(logs / "crash_debug.log");
    if (logs != mvx::program_dir())
        mvx::get_logger("marovintex_app")
            .info("The program's folder " + mvx::program_dir().string() +
                  " is not writable: the logs are in " + logs.string());
    // An exception that escapes is not caught here: the crash log's handler writes it with the
    // stack where it was thrown and the closing line, and the exception ends the process.
    int rc = run(argc, argv);
    mvx::close_crash_log();
    mvx::shutdown_logging();
    return rc;
}
