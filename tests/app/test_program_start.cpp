// The real program: start, the two log files, and the way out on a termination request.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "common/files.h"
#include "test_support.h"

using namespace mvx;

TEST(ProgramStart, WritesBothLogsAndLeavesInOrderOnTermination) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "home");
    // A debug log from an earlier run is appended to, the crash log starts afresh.
    ASSERT_TRUE(write_file_atomic(dir / "gui_debug.log", "earlier run\n"));
    ASSERT_TRUE(write_file_atomic(dir / "crash_debug.log", "earlier crash\n"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((dir / "home").string()));
    env.insert("MAROVINTEX_PROGRAM_DIR", QString::fromStdString(dir.path().string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no keyring: the program says so once and goes on
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QCoreApplication::applicationDirPath() + "/marovintex", QStringList{});
    ASSERT_TRUE(program.waitForStarted());

    // The window is up once its warning about the credential store has been logged (the log
    // lines also go to standard output). The time bound only turns a hang into a failure.
    QByteArray out;
    while (!out.contains("Credential store unavailable") && program.state() == QProcess::Running)
        if (program.waitForReadyRead(60000))
            out += program.readAll();
        else
            break;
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
