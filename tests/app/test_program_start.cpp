// The real program: start, the two log files, and the way out on a termination request.

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <string>
#include <vector>

#include "common/files.h"
#include "notify/standin_notification_service.h"
#include "test_support.h"

using namespace mvx;

namespace {

// Starts the program with its files in `dir` and waits until it has logged `until` (the log lines
// also go to standard output); by default until the window is up, which it says by logging its
// warning about the credential store. The time bound only turns a hang into a failure.
QByteArray start_until(QProcess& program, const test::TempDir& dir, const QProcessEnvironment& extra,
                       const char* until = "Credential store unavailable") {
    std::filesystem::create_directories(dir / "home");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    env.insert("MAROVINTEX_PROGRAM_DIR", QString::fromStdString(dir.path().string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no keyring: the program says so once and goes on
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    env.insert(extra);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QCoreApplication::applicationDirPath() + "/marovintex", QStringList{});
    QByteArray out;
    if (!program.waitForStarted()) return out;
    while (!out.contains(until) && program.state() == QProcess::Running)
        if (program.waitForReadyRead(60000))
            out += program.readAll();
        else
            break;
    return out;
}

}  // namespace

TEST(ProgramStart, WritesBothLogsAndLeavesInOrderOnTermination) {
    test::TempDir dir;
    // A debug log from an earlier run is appended to, the crash log starts afresh.
    ASSERT_TRUE(write_file_atomic(dir / "gui_debug.log", "earlier run\n"));
    ASSERT_TRUE(write_file_atomic(dir / "crash_debug.log", "earlier crash\n"));

    QProcess program;
    QByteArray out = start_until(program, dir, {});
    ASSERT_TRUE(out.contains("Credential store unavailable")) << out.toStdString();

    program.terminate();
    ASSERT_TRUE(program.waitForFinished(60000));
    out += program.readAll();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << out.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << out.toStdString();

    EXPECT_EQ(read_file(dir / "crash_debug.log").value(), "Starting app...\n\n\nApp finished or crashed.\n");
    QString debug = QString::fromStdString(read_file(dir / "gui_debug.log").value());
    EXPECT_TRUE(debug.startsWith("earlier run\n"));
    QRegularExpression line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - marovintex_app - INFO - Shutting down$)",
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(line.match(debug).hasMatch()) << debug.toStdString();
}

// Without an audio device the program starts with sounds off and one line saying why; with one (the
// dummy driver) it loads the sounds beside it, and with a notification service on the session bus
// its toast side is ready.
TEST(ProgramStart, SoundsOffWithoutAnAudioDeviceAndOnWithOne) {
    {
        test::TempDir dir;
        QProcessEnvironment extra;
        extra.insert("SDL_AUDIODRIVER", "no_such_device");
        QProcess program;
        QByteArray out = start_until(program, dir, extra);
        ASSERT_TRUE(out.contains("Credential store unavailable")) << out.toStdString();
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(60000));
        out += program.readAll();
        EXPECT_EQ(program.exitCode(), 0) << out.toStdString();
        EXPECT_EQ(out.count("notification_manager - ERROR - Failed to initialize sound system: "), 1)
            << out.toStdString();
        EXPECT_FALSE(out.contains("Sound system initialized"));
    }
    {
        test::TempDir dir;
        std::filesystem::copy(QCoreApplication::applicationDirPath().toStdString() + "/sounds",
                              dir / "sounds");
        test::PrivateSessionBus bus;
        ASSERT_FALSE(bus.address().isEmpty());
        test::StandInService service(bus.address());
        QProcessEnvironment extra;
        extra.insert("SDL_AUDIODRIVER", "dummy");
        extra.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        QProcess program;
        // The session bus has no credential store, which the program waits a while to learn; the
        // notification manager is made before that, and the way out is checked above.
        QByteArray out = start_until(program, dir, extra, "Toast notification system initialized");
        program.kill();
        program.waitForFinished(60000);
        EXPECT_TRUE(out.contains("notification_manager - INFO - Sound system initialized"))
            << out.toStdString();
        EXPECT_TRUE(out.contains("Toast notification system initialized (org.freedesktop.Notifications)"))
            << out.toStdString();
        EXPECT_FALSE(out.contains("Failed to initialize sound system"));
    }
}

// A program folder the program may not write to (an installed package's folder of the system, or
// one that is not there), or one whose log file it may not write (left there by a run as another
// user; a folder in its place stands for that here, since the superuser writes any file), sends
// both logs to the application data folder, and the debug log says where they went; nothing of
// either log is lost.
TEST(ProgramStart, LogsGoToTheDataFolderWhenTheProgramFolderIsNotWritable) {
    std::vector<std::string> cases = {"missing", "debug log blocked", "crash log blocked"};
    if (::geteuid() != 0) cases.push_back("read-only");  // the superuser writes anywhere
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        auto program_dir = dir / name;
        if (name == "read-only") {
            std::filesystem::create_directories(program_dir);
            std::filesystem::permissions(
                program_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        }
        if (name == "debug log blocked") std::filesystem::create_directories(program_dir / "gui_debug.log");
        if (name == "crash log blocked") std::filesystem::create_directories(program_dir / "crash_debug.log");
        QProcessEnvironment extra;
        extra.insert("MAROVINTEX_PROGRAM_DIR", QString::fromStdString(program_dir.string()));
        QProcess program;
        QByteArray out = start_until(program, dir, extra);
        ASSERT_TRUE(out.contains("Credential store unavailable")) << out.toStdString();
        program.terminate();
        ASSERT_TRUE(program.waitForFinished(60000));
        EXPECT_EQ(program.exitCode(), 0);

        auto data = dir / "home" / ".config" / "marovintex";
        EXPECT_EQ(read_file(data / "crash_debug.log").value_or(""),
                  "Starting app...\n\n\nApp finished or crashed.\n");
        std::string debug = read_file(data / "gui_debug.log").value_or("");
        EXPECT_NE(debug.find("The program's folder " + program_dir.string() +
                             " is not writable: the logs are in " + data.string()),
                  std::string::npos)
            << debug;
        EXPECT_NE(debug.find("marovintex_app - INFO - Shutting down"), std::string::npos) << debug;
        if (name == "missing" || name == "read-only") {
            EXPECT_FALSE(std::filesystem::exists(program_dir / "gui_debug.log"));
        }
        for (const char* log : {"gui_debug.log", "crash_debug.log"}) {
            if (std::filesystem::is_regular_file(program_dir / log)) {
                EXPECT_EQ(read_file(program_dir / log).value_or("?"), "") << log;
            }
        }
        if (name == "read-only") std::filesystem::permissions(program_dir, std::filesystem::perms::owner_all);
    }
}
