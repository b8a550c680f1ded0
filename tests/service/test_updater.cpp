// The updater against the stand-in service on 127.0.0.1: the check, the download with its
// verification, and real updates of a small executable in a temporary folder through the script.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "common/files.h"
#include "service/service_fixture.h"
#include "service/updater.h"

extern char** environ;

namespace mvx::test {
namespace {

namespace fs = std::filesystem;
using service::AutoUpdater;
using service::UpdateInfo;
using service::UpdaterOptions;

// Computes the expected value straight from OpenSSL, so the tests do not measure
// `AutoUpdater::calculate_checksum` against itself. The result is 64 lower-case hex digits; the
// upper-case failure case relies on that.
std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    std::string hex;
    // Two hex digits and the terminating zero that `snprintf` writes.
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        hex += buf;
    }
    return hex;
}

std::string upper(std::string s) {
    // `std::toupper` is undefined for negative values, which a plain `char` may hold, so each one
    // passes through `unsigned char` first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Bytes that are not all alike, so a piece in the wrong place changes the checksum.
std::string payload(size_t n) {
    std::string s(n, '\0');
    // The product alone repeats every 256 bytes, which would make all pieces of 8192 bytes
    // identical; `i / 7` shifts the pattern along. Byte 1 is 131, byte 2 is 262 & 0xFF = 6, and
    // byte 7 is (917 + 1) & 0xFF = 150.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

int mode_of(const fs::path& p) {
    // Follows symbolic links, and keeps the setuid, setgid and sticky bits besides the
    // permissions. The -1 for a file that cannot be read equals no mode, so a missing file fails
    // the comparison.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Starts argv and answers its pid; `stdin_fd` (when >= 0) becomes its standard input.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1, int close_in_child = -1) {
    // `posix_spawn` wants an array of `char*` ended by a null pointer. The pointers lead into
    // `argv`, which outlives the call. `argv` must not be empty, and its first entry has to be a
    // path, because `posix_spawn` does not search `PATH`.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by `dup2` has no close-on-exec flag, so the child keeps it as descriptor 0
    // even when `stdin_fd` itself was opened with `O_CLOEXEC`.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    // Meant for the write end of the child's own input pipe: a child that held it open would never
    // see the end of its input.
    if (close_in_child >= 0) posix_spawn_file_actions_addclose(&actions, close_in_child);
    pid_t pid = -1;
    // `posix_spawn` returns an error number instead of setting `errno`. Failure is turned into -1,
    // which the callers' `ASSERT_GT(pid, 0)` catches.
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the process ends and reaps it, so it works once per pid and for direct children of
// the test. Death by a signal gives -1, which no expected exit code equals.
int exit_code_of(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program's launcher, remembering what it started so the test can wait for it.
class RecordingLauncher : public service::ProcessLauncher {
public:
    // The command line is recorded even when the start fails, the pid on success alone, so
    // `started` can be longer than `pids`. The real start runs outside the lock, which covers just
    // the two vectors.
    std::optional<int> start_detached(const std::vector<std::string>& argv, std::string& error) override {
        auto pid = real_.start_detached(argv, error);
        std::lock_guard lock(mutex_);
        started.push_back(argv);
        if (pid) pids.push_back(*pid);
        return pid;
    }
    std::vector<std::vector<std::string>> started;
    std::vector<int> pids;

private:
    service::DetachedProcessLauncher real_;
    std::mutex mutex_;
};

// The temporary folders of the updater under `tmp`.
std::vector<fs::path> update_folders(const fs::path& tmp) {
    // Looks at the direct entries of `tmp` and keeps those whose name begins with the prefix;
    // `rfind` with position 0 can match nowhere else. The iterator throws if `tmp` does not exist,
    // which is why `SetUp` creates it.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("marovintex_update_", 0) == 0) out.push_back(e.path());
    return out;
}

// Base fixture of the updater tests. The order of the data members matters: `tmp` is built from
// `dir`, and `tmpdir` from `tmp`, so moving one above what it uses would read an object not yet
// constructed.
class UpdaterTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // `TMPDIR` has named this folder since construction, but the folder itself has to exist
        // before an updater can make its own inside it.
        fs::create_directories(tmp);
    }

    // Leaves `executable` and `wait_pid` at their defaults; tests that install set them. The
    // launcher is shared with the fixture, so a test can see what the updater started.
    UpdaterOptions options() {
        UpdaterOptions o;
        o.update_url = service->base_url() + "/api/app/updates";
        o.connect_timeout = Millis(2000);
        o.read_timeout = Millis(2000);
        o.launcher = launcher;
        return o;
    }

    // Replaces what the service offers. `without_length` makes the download come without a
    // Content-Length, which takes away the total that a percentage needs.
    void offer(const std::string& version, const std::string& content, bool without_length = false) {
        sim::UpdateOffer o;
        o.latest_version = version;
        o.release_notes = "Faster fills";
        o.content = content;
        o.omit_content_length = without_length;
        service->set_update(o);
    }

    std::string download_address(const std::string& version) const {
        return service->base_url() + "/api/app/download/Marovintex_" + version + ".exe";
    }

    TempDir dir;
    // Quotes, blanks and command substitutions in every path the script sees.
    fs::path tmp = dir / "tmp dir 'q' $(touch pwned) `touch pwned2`";
    ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

// The redirect carries a body of its own, so a client that took that body for the answer would end
// up with the wrong JSON or the wrong file.
sim::ServiceFault redirect(const std::string& from, int status, const std::string& to) {
    sim::ServiceFault f = status_fault(from, status, std::string("<a>moved</a>"));
    f.location = to;
    return f;
}

TEST_F(UpdaterTest, CheckReadsTheOfferWithoutCredentials) {
    const std::string content = payload(1572864);
    offer("3.32", content);
    AutoUpdater updater(options());
    UpdateInfo info = updater.check_for_updates();
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.version, "3.32");
    EXPECT_EQ(info.download_url, download_address("3.32"));
    EXPECT_EQ(info.release_notes, "Faster fills");
    // The announced size is the 1.5 MiB of the content, 1572864 bytes, and the checksum below
    // belongs to the same bytes. Later downloads are verified against both.
    EXPECT_EQ(info.file_size, 1572864);
    EXPECT_EQ(info.checksum, sha256(content));
    EXPECT_FALSE(info.mandatory);
    auto rs = service->requests_to("/api/app/updates");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].params.at("current_version"), "3.31");
    EXPECT_EQ(rs[0].headers.count("authorization"), 0u);
}

// One row of the check table: a fault that replaces the service's answer, or another address to
// ask, with the expected outcome.
struct CheckCase {
    const char* name;
    std::optional<sim::ServiceFault> fault;
    std::string url;  // empty: the stand-in's check address
    bool available;
    const char* log_line;  // nullptr: nothing logged
};

class UpdateCheckTest : public UpdaterTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UpdateCheckTest, AnswersAsTheServiceSays) {
    // A good offer is in place for every case, so an answer of "not available" comes from the
    // fault or the address and not from a service that has nothing to offer.
    offer("3.32", "new build");
    if (GetParam().fault) service->add_fault(*GetParam().fault);
    UpdaterOptions o = options();
    if (!GetParam().url.empty()) o.update_url = GetParam().url;
    AutoUpdater updater(o);
    UpdateInfo info = updater.check_for_updates();
    EXPECT_EQ(info.available, GetParam().available);
    if (GetParam().log_line) {
        EXPECT_TRUE(logs.contains(GetParam().log_line)) << logs.all();
    }
    // One attempt, never retried.
    EXPECT_LE(service->request_count("/api/app/updates"), 1);
    if (info.available && info.download_url.empty()) {
        // Offered without a version: nothing to fetch, the download fails at once.
        EXPECT_EQ(info.version, "");
        EXPECT_FALSE(updater.download_update(info));
        EXPECT_EQ(service->requests().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckTest,
    ::testing::Values(
        CheckCase{"NoLatestVersion", status_fault("/api/app/updates", 200, R"({"update_available": true})"),
                  "", true, nullptr},
        CheckCase{
            "NotAvailable",
            status_fault("/api/app/updates", 200, R"({"update_available": "true", "latest_version": {}})"),
            "", false, nullptr},
        CheckCase{"ServerError", status_fault("/api/app/updates", 503, std::nullopt), "", false,
                  "Update check failed: 503"},
        CheckCase{"NotJson", status_fault("/api/app/updates", 200, "<html>"), "", false,
                  "Update check error: "},
        CheckCase{"NestedTooDeeply",
                  status_fault("/api/app/updates", 200,
                               R"({"update_available": true, "latest_version": {"version": )" +
                                   nested_arrays(300000) + "}}"),
                  "", false, "Update check error: the JSON text is nested deeper than 256 levels"},
        CheckCase{"Unreachable", std::nullopt, "http://127.0.0.1:9/api/app/updates", false,
                  "Cannot connect to update server"},
        CheckCase{"PlainHttpElsewhere", std::nullopt, "http://updates.example.com/api/app/updates", false,
                  "Update check error: Refusing the address http://updates.example.com/api/app/updates"}),
    [](const auto& info) { return std::string(info.param.name); });

// A check address that has moved answers with a redirect: the offer behind it is read, as long
// as every address on the way passes the same test as the first.
TEST_F(UpdaterTest, CheckFollowsARedirectOfTheCheckAddress) {
    offer("3.32", "new build");
    const std::string old_path = "/api/app/updates-old";
    struct Case {
        const char* name;
        std::string location;
        bool available;
        const char* log_line;
    };
    // The absolute and the relative location must lead to the same offer. The refused host shows
    // that the address test is repeated for a redirect target, and the loop that following ends by
    // itself with the last status, 301, reported as a failed check.
    for (const auto& c :
         {Case{"Absolute", service->base_url() + "/api/app/updates?current_version=3.31", true, nullptr},
          Case{"Relative", "/api/app/updates?current_version=3.31", true, nullptr},
          Case{"PlainHttpElsewhere", "http://updates.example.com/api/app/updates", false,
               "Update check error: Refusing the address http://updates.example.com"},
          Case{"Loop", old_path, false, "Update check failed: 301"}}) {
        // Without this the redirect of the previous round would still be registered for the same
        // path.
        service->clear_faults();
        service->add_fault(redirect(old_path, 301, c.location));
        // The service counts over the whole test, so each round compares against the count at its
        // start.
        const int before = service->request_count(old_path);
        UpdaterOptions o = options();
        o.update_url = service->base_url() + old_path;
        AutoUpdater updater(o);
        UpdateInfo info = updater.check_for_updates();
        EXPECT_EQ(info.available, c.available) << c.name << "\n" << logs.all();
        if (c.available) {
            EXPECT_EQ(info.version, "3.32") << c.name;
        }
        if (c.log_line) {
            EXPECT_TRUE(logs.contains(c.log_line)) << c.name << "\n" << logs.all();
        }
        // One first request plus at most `MAX_REDIRECTS` followed ones. In the loop case each of
        // them hits `old_path`, so this is where a missing limit would show.
        EXPECT_LE(service->request_count(old_path) - before, AutoUpdater::MAX_REDIRECTS + 1) << c.name;
    }
}

TEST_F(UpdaterTest, DownloadReportsProgressAndIsExecutableOnlyOnceVerified) {
    const std::string content = payload(100000);
    offer("3.32", content);
    AutoUpdater updater(options());
    UpdateInfo info = updater.check_for_updates();
    // Collects each reported percentage in order; the checks below need the sequence and not just
    // the last value.
    std::vector<int> progress;
    auto path = updater.download_update(info, [&](int p) { progress.push_back(p); });
    ASSERT_TRUE(path) << logs.all();
    EXPECT_EQ(path->filename(), "Marovintex_Update_3.32");
    EXPECT_EQ(path->parent_path().parent_path(), tmp);
    EXPECT_EQ(read_file(*path).value(), content);
    // Access for the owner alone, with the execute bit present once the checksum has matched.
    EXPECT_EQ(mode_of(*path), 0700);
    EXPECT_EQ(AutoUpdater::calculate_checksum(*path), sha256(content));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // Pieces of at most 8192 bytes: no step of more than 9 % of 100000 bytes.
    EXPECT_LE(progress.front(), 9);
    // Strictly rising, so a percentage is never reported twice. A piece is 8.192 % of the whole:
    // 8192 bytes give 8, 40960 give 40 and 49152 give 49, so steps of 8 and 9 both occur, and the
    // last piece is shorter.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], progress[i - 1]);
        EXPECT_LE(progress[i] - progress[i - 1], 9);
    }
    EXPECT_EQ(updater.download_progress(), 100);
    EXPECT_TRUE(logs.contains("Update downloaded: " + path->string()));
    EXPECT_EQ(service->requests_to("/api/app/download/Marovintex_3.32.exe")[0].headers.count("authorization"),
              0u);
}

TEST_F(UpdaterTest, DownloadWithoutALengthReportsNoProgress) {
    const std::string content = payload(50000);
    offer("3.32", content, /*without_length=*/true);
    AutoUpdater updater(options());
    UpdateInfo info = updater.check_for_updates();
    int calls = 0;
    auto path = updater.download_update(info, [&](int) { ++calls; });
    ASSERT_TRUE(path) << logs.all();
    // With no total there is no percentage to report: the callback stays silent and
    // `download_progress` remains 0 although the download succeeded. Callers must not take 100 as
    // the sign of completion; the returned path is that sign.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(updater.download_progress(), 0);
    EXPECT_EQ(read_file(*path).value(), content);
}

TEST_F(UpdaterTest, VersionCannotLeaveTheDownloadFolder) {
    const std::string content = "v";
    AutoUpdater updater(options());
    offer("9.9", content);
    UpdateInfo info = updater.check_for_updates();
    // Changed after the check, so the address, size and checksum still fit the offered file and
    // the download itself can succeed. What is tested is the file name made from the version.
    info.version = "../../evil/x";
    auto path = updater.download_update(info);
    ASSERT_TRUE(path) << logs.all();
    // The slashes become underscores while the dots stay, which makes the version a single path
    // component. With the slashes kept, the two ".." would climb out of the update's folder.
    EXPECT_EQ(path->filename(), "Marovintex_Update_.._.._evil_x");
    EXPECT_EQ(path->parent_path().parent_path(), tmp);
}

// A published download address that redirects (a mirror, a storage service): the file behind it
// is fetched and verified; the redirect's own body is never taken for the download.
TEST_F(UpdaterTest, DownloadFollowsRedirectsToTheFile) {
    const std::string content = payload(30000);
    offer("3.32", content);
    struct Case {
        const char* name;
        std::vector<sim::ServiceFault> hops;
    };
    const std::string file = "/api/app/download/Marovintex_3.32.exe";
    // Covers the status codes 301, 302, 307 and 308, an absolute and a path-only location, and a
    // chain in which the first redirect leads to a second.
    for (const auto& c :
         {Case{"Found", {redirect("/api/app/download/latest", 302, download_address("3.32"))}},
          Case{"Relative", {redirect("/api/app/download/latest", 307, file)}},
          Case{"TwoHops",
               {redirect("/api/app/download/latest", 301, "/api/app/download/mirror"),
                redirect("/api/app/download/mirror", 308, download_address("3.32"))}}}) {
        service->clear_faults();
        for (const auto& hop : c.hops) service->add_fault(hop);
        AutoUpdater updater(options());
        UpdateInfo info = updater.check_for_updates();
        // The size and checksum from the check still describe the real file; only the address is
        // exchanged for one that redirects. Verification therefore passes only if the file at the
        // end of the chain was fetched.
        info.download_url = service->base_url() + "/api/app/download/latest";
        auto path = updater.download_update(info);
        ASSERT_TRUE(path) << c.name << "\n" << logs.all();
        EXPECT_EQ(read_file(*path).value(), content) << c.name;
        EXPECT_EQ(mode_of(*path), 0700) << c.name;
        // Each round makes its own update folder; removing it lets the next one start with an
        // empty `tmp`.
        fs::remove_all(path->parent_path());
    }
}

// Every way a download must fail: nothing is kept, and the file never becomes executable.
struct DownloadCase {
    const char* name;
    // Applied to an otherwise correct `UpdateInfo`, so it is the one thing wrong with the offer
    // when no fault is set.
    std::function<void(UpdateInfo&, const std::string& content)> change;
    std::optional<sim::ServiceFault> fault;
    const char* log_line;
};

class DownloadFailureTest : public UpdaterTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadFailureTest, LeavesNothingBehind) {
    const std::string content = payload(40000);
    offer("3.32", content);
    // Filled in by hand with values that fit the offer, so no check request is involved, and a
    // failure can be traced to `change` or the fault.
    UpdateInfo info;
    info.available = true;
    info.version = "3.32";
    info.download_url = download_address("3.32");
    info.file_size = static_cast<long long>(content.size());
    info.checksum = sha256(content);
    GetParam().change(info, content);
    if (GetParam().fault) service->add_fault(*GetParam().fault);
    AutoUpdater updater(options());
    EXPECT_FALSE(updater.download_update(info));
    EXPECT_TRUE(logs.contains(GetParam().log_line)) << logs.all();
    // The whole folder has to go, not just the file, whichever step of the download failed.
    EXPECT_TRUE(update_folders(tmp).empty());
}

sim::ServiceFault dropped_download() {
    sim::ServiceFault f;
    f.path = "/api/app/download/Marovintex_3.32.exe";
    f.drop_connection = true;
    return f;
}

// For the cases in which the service's fault alone makes the download fail.
auto keep = [](UpdateInfo&, const std::string&) {};

// An empty checksum is a mismatch, not a reason to skip verification, and the comparison is
// case-sensitive. The announced size is enforced both ways: 40000 bytes against 10000 announced
// are refused as too large, and against 40001 as incomplete, even though the checksum would match
// in both cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailureTest,
    ::testing::Values(
        DownloadCase{"EmptyChecksum", [](UpdateInfo& i, const std::string&) { i.checksum = ""; },
                     std::nullopt, "Checksum verification failed!"},
        DownloadCase{"UpperCaseChecksum",
                     [](UpdateInfo& i, const std::string&) { i.checksum = upper(i.checksum); }, std::nullopt,
                     "Checksum verification failed!"},
        DownloadCase{"OtherChecksum", [](UpdateInfo& i, const std::string&) { i.checksum = sha256("other"); },
                     std::nullopt, "Checksum verification failed!"},
        DownloadCase{"ErrorStatus", keep,
                     status_fault("/api/app/download/Marovintex_3.32.exe", 500, std::nullopt),
                     "Download error: HTTP error 500"},
        DownloadCase{"NotFound", [](UpdateInfo& i, const std::string&) { i.download_url += "x"; },
                     std::nullopt, "Download error: HTTP error 404"},
        DownloadCase{"CutShort", keep, dropped_download(), "Download error: "},
        DownloadCase{"LongerThanAnnounced", [](UpdateInfo& i, const std::string&) { i.file_size = 10000; },
                     std::nullopt, "Download error: the download is larger than the announced 10000 bytes"},
        DownloadCase{"ShorterThanAnnounced", [](UpdateInfo& i, const std::string&) { i.file_size += 1; },
                     std::nullopt, "Download error: the download is incomplete: 40000 of 40001 bytes"},
        DownloadCase{"RedirectToPlainHttpElsewhere", keep,
                     redirect("/api/app/download/Marovintex_3.32.exe", 302, "http://cdn.example.com/m.exe"),
                     "Download error: Refusing the address http://cdn.example.com/m.exe"},
        DownloadCase{
            "RedirectLoop", keep,
            redirect("/api/app/download/Marovintex_3.32.exe", 302, "/api/app/download/Marovintex_3.32.exe"),
            "Download error: too many redirects"},
        DownloadCase{"RedirectWithoutLocation", keep,
                     status_fault("/api/app/download/Marovintex_3.32.exe", 302, std::string("moved")),
                     "Download error: HTTP error 302 without a usable Location"},
        DownloadCase{
            "PlainHttpElsewhere",
            [](UpdateInfo& i, const std::string&) { i.download_url = "http://cdn.example.com/m.exe"; },
            std::nullopt, "Download error: Refusing the address http://cdn.example.com/m.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text reaches the shell twice: quoted inside the script and untouched as `$1`, with "sh"
// filling `$0`. The test command exits with 0 only if both are equal, so a character the shell
// expanded, dropped or took for syntax makes it fail.
TEST(ShellQuote, KeepsEveryCharacterLiteral) {
    const std::string nasty = "a b'c\"$(touch x)`y`\\\n;|&*";
    pid_t pid = spawn({"/bin/sh", "-c", "[ " + service::shell_quote(nasty) + " = \"$1\" ]", "sh", nasty});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(exit_code_of(pid), 0);
}

// A real update of a small executable: the script waits for the program to quit, swaps the file
// in, starts the new version and cleans up.
class RealUpdateTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        fs::create_directories(app_dir);
        ASSERT_TRUE(write_file_atomic(target, OLD_PROGRAM));
        // 0755 differs from the 0700 of a downloaded file, so the mode after an update tells
        // whether the old file's mode was carried over.
        ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }

    // The new version tells through the FIFO that it ran, and as what.
    std::string new_program() const {
        // `$0` is the path the program was started by. Opening a FIFO for writing blocks until
        // someone reads, so the new version waits here until `read_fifo` is called; the script
        // must not wait for it.
        return "#!/bin/sh\necho \"new $0\" > " + service::shell_quote(fifo.string()) + "\n";
    }

    // The first line written to the FIFO; the time bound only turns a hang into a failure.
    std::string read_fifo() const {
        // `O_NONBLOCK` lets the open succeed when no writer is there yet; without it the call
        // could hang before the time bound applies.
        int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return "<cannot open>";
        std::string line;
        pollfd p{fd, POLLIN, 0};
        // The line may arrive in several pieces, so reading goes on until a newline is seen. The
        // 30 seconds apply to each wait, and whatever was read by then is returned.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return line;
    }

    // Exit code 7 is neither success nor the script's failure code 1, so seeing it proves that the
    // old program itself ran.
    static constexpr const char* OLD_PROGRAM = "#!/bin/sh\nexit 7\n";
    fs::path app_dir = dir / "Program Files 'x' $(touch pwned3)";
    fs::path target = app_dir / "marovintex";
    fs::path fifo = dir / "ran.fifo";
};

TEST_F(RealUpdateTest, ReplacesTheExecutableOnceTheProgramQuitAndStartsTheNewOne) {
    // The running program stands in as a process that waits on a pipe until the test ends it.
    int pipe_fds[2];
    // With `O_CLOEXEC` no process started later, the update script included, inherits the write
    // end. Otherwise closing it in the test would not end the program.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // The shell blocks in `read` until the write end is closed. `read` then fails at the end of
    // input, and `|| true` turns that into exit code 0.
    pid_t program = spawn({"/bin/sh", "-c", "read line || true"}, pipe_fds[0], pipe_fds[1]);
    ASSERT_GT(program, 0);
    ::close(pipe_fds[0]);

    offer("3.32", new_program());
    UpdaterOptions o = options();
    o.executable = target;
    o.wait_pid = program;
    AutoUpdater updater(o);
    UpdateInfo info = updater.check_for_updates();
    auto downloaded = updater.download_update(info);
    ASSERT_TRUE(downloaded) << logs.all();
    // Kept now, because the script removes this folder and the test checks for that at the end.
    const fs::path folder = downloaded->parent_path();
    ASSERT_TRUE(updater.install_update(*downloaded)) << logs.all();
    // Has to stop the test on failure, since index 0 of both vectors is used below.
    ASSERT_EQ(launcher->pids.size(), 1u);
    EXPECT_EQ(launcher->started[0],
              (std::vector<std::string>{"/bin/sh", (folder / "update_marovintex.sh").string()}));
    EXPECT_EQ(mode_of(folder / "update_marovintex.sh"), 0700);

    // The program still runs: the executable is the old one.
    EXPECT_EQ(read_file(target).value(), OLD_PROGRAM);
    ::close(pipe_fds[1]);
    // The program is reaped before the script is waited for. An ended child keeps its pid until
    // then, and a script waiting for that pid to vanish would go on waiting.
    EXPECT_EQ(exit_code_of(program), 0);
    EXPECT_EQ(exit_code_of(launcher->pids[0]), 0);

    EXPECT_EQ(read_fifo(), "new " + target.string() + "\n");
    EXPECT_EQ(read_file(target).value(), new_program());
    EXPECT_EQ(mode_of(target), 0755);  // the old file's mode
    EXPECT_FALSE(fs::exists(target.string() + ".backup"));
    EXPECT_FALSE(fs::exists(target.string() + ".update"));
    EXPECT_FALSE(fs::exists(folder));
    // These are the files the command substitutions in the folder names would create if the script
    // expanded a path. A relative `touch` writes to the shell's working directory, so both likely
    // places are searched.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    }
}

// A swap that cannot be made: the old version stays, usable, and the script says it failed.
struct SwapFailure {
    const char* name;
    // Runs after the script has been written and before it is started, so the script meets a state
    // that its creation did not see.
    std::function<void(const fs::path& target, const fs::path& downloaded)> sabotage;
    // When above 0, the script may write files of at most this many 512-byte blocks (a disk that
    // fills up under it).
    int file_blocks = 0;
};

class SwapFailureTest : public RealUpdateTest, public ::testing::WithParamInterface<SwapFailure> {};

TEST_P(SwapFailureTest, RestoresTheOldVersion) {
    // A process that has ended and been reaped: its pid belongs to nobody, so the script has no
    // program to wait for.
    pid_t gone = spawn({"/bin/true"});
    ASSERT_EQ(exit_code_of(gone), 0);
    offer("3.32", new_program());
    UpdaterOptions o = options();
    o.executable = target;
    o.wait_pid = gone;
    AutoUpdater updater(o);
    auto downloaded = updater.download_update(updater.check_for_updates());
    ASSERT_TRUE(downloaded) << logs.all();
    // Creates the script without `install_update`, which would start it at once and leave no room
    // for the sabotage or the file size limit.
    auto script = updater.create_update_script(target, *downloaded);
    ASSERT_TRUE(script);
    GetParam().sabotage(target, *downloaded);
    // Read after the sabotage, because `BackupCutShort` puts a larger program in place.
    const std::string before = read_file(target).value();

    // The limit is set in an outer shell and survives `exec`, so it holds for the script and the
    // commands it runs. `$0` is the script's path, passed as an argument so that its quotes and
    // blanks need no quoting here.
    pid_t run = GetParam().file_blocks > 0
                    ? spawn({"/bin/sh", "-c",
                             "ulimit -f " + std::to_string(GetParam().file_blocks) + "; exec /bin/sh \"$0\"",
                             script->string()})
                    : spawn({"/bin/sh", script->string()});
    ASSERT_GT(run, 0);
    EXPECT_EQ(exit_code_of(run), 1);
    const std::string after = read_file(target).value();
    // Compared as a boolean so that a failure prints two sizes and not the full text of a
    // 20000-byte program.
    EXPECT_TRUE(after == before) << after.size() << " bytes instead of the program's " << before.size();
    EXPECT_EQ(mode_of(target), 0755);
    EXPECT_FALSE(fs::exists(target.string() + ".backup"));
    // Equal bytes are not enough: the old version also has to start and give its own exit code.
    pid_t old = spawn({target.string()});
    EXPECT_EQ(exit_code_of(old), 7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapFailureTest,
    ::testing::Values(SwapFailure{"DownloadGone", [](const fs::path&, const fs::path& d) { fs::remove(d); }},
                      SwapFailure{"StagingBlocked",
                                  [](const fs::path& t, const fs::path&) {
                                      // A directory sits where the script wants its staging file,
                                      // and the entry inside keeps it from being removed as an
                                      // empty one.
                                      fs::create_directories(t.string() + ".update/inside");
                                  }},
                      // The backup itself is cut short: the half-written copy is never put in place
                      // of the program.
                      SwapFailure{"BackupCutShort",
                                  [](const fs::path& t, const fs::path&) {
                                      // The program exits before the long comment line, so it
                                      // still gives 7. It is 20020 bytes long, while 8 blocks of
                                      // 512 allow 4096, so its backup cannot be completed; the new
                                      // program is far below the limit and would fit.
                                      std::string big = "#!/bin/sh\nexit 7\n";
                                      big += "# " + std::string(20000, 'x') + "\n";
                                      ASSERT_TRUE(write_file_atomic(t, big));
                                      ASSERT_EQ(::chmod(t.c_str(), 0755), 0);
                                  },
                                  8}),
    [](const auto& info) { return std::string(info.param.name); });

// Fails every start with a fixed message, which lets a test follow that message into the log.
class RefusingLauncher : public service::ProcessLauncher {
public:
    std::optional<int> start_detached(const std::vector<std::string>&, std::string& error) override {
        error = "no processes left";
        return std::nullopt;
    }
};

TEST_F(RealUpdateTest, AScriptThatCannotStartIsAFailedInstall) {
    offer("3.32", new_program());
    UpdaterOptions o = options();
    o.executable = target;
    o.launcher = std::make_shared<RefusingLauncher>();
    AutoUpdater updater(o);
    auto downloaded = updater.download_update(updater.check_for_updates());
    ASSERT_TRUE(downloaded);
    EXPECT_FALSE(updater.install_update(*downloaded));
    EXPECT_TRUE(logs.contains("Install error: no processes left")) << logs.all();
    // A downloaded file that does not exist fails the install as well.
    EXPECT_FALSE(updater.install_update(dir / "missing"));
    EXPECT_EQ(read_file(target).value(), OLD_PROGRAM);
}

// Where the file cannot be swapped, the program is not asked to quit for a script that must fail.
TEST_F(RealUpdateTest, AnExecutableThatCannotBeReplacedIsAFailedInstall) {
    offer("3.32", new_program());
    // Checks once for all targets; the same `info` then serves each updater in the loop.
    AutoUpdater probe(options());
    const UpdateInfo info = probe.check_for_updates();
    // The folder "gone" is never created, so there is no place to put a file.
    std::vector<fs::path> targets = {dir / "gone" / "marovintex"};
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // The folder can be listed and entered but not written to, so no file in it can be replaced.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) targets.push_back(locked / "marovintex");  // root writes anywhere
    for (const auto& t : targets) {
        UpdaterOptions o = options();
        o.executable = t;
        AutoUpdater updater(o);
        auto downloaded = updater.download_update(info);
        ASSERT_TRUE(downloaded) << logs.all();
        EXPECT_FALSE(updater.install_update(*downloaded)) << t;
        EXPECT_TRUE(logs.contains("Install error: cannot replace " + t.string())) << logs.all();
    }
    // The refusal comes before anything is launched, for each of the targets.
    EXPECT_TRUE(launcher->started.empty());
    // Gives the write permission back so that the temporary folder can be cleaned up.
    fs::permissions(locked, fs::perms::owner_all);
}

TEST(DetachedProcessLauncher, StartsInASessionOfItsOwnWithNothingInherited) {
    TempDir dir;
    int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    // Descriptors 0 to 2 are the standard streams, which the child has in any case; only a higher
    // number can show whether something was inherited.
    ASSERT_GE(inherited, 3);
    const fs::path out = dir / "out";
    service::DetachedProcessLauncher launcher;
    std::string error;
    // The shell reports on itself. Field 6 of its `/proc` stat line is the session id, which
    // equals its own pid for a session leader. The `fd` entry exists only if the descriptor came
    // through, and `read` fails at once if standard input has nothing to give.
    auto pid = launcher.start_detached(
        {"/bin/sh", "-c",
         "{ [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader; [ -e /proc/$$/fd/" +
             std::to_string(inherited) + " ] && echo inherited; read x || echo no-input; } > \"$1\"",
         "sh", out.string()},
        error);
    ::close(inherited);
    ASSERT_TRUE(pid) << error;
    EXPECT_EQ(exit_code_of(*pid), 0);
    // Both expected lines and nothing between them: an inherited descriptor would add a line of
    // its own.
    EXPECT_EQ(read_file(out).value_or(""), "leader\nno-input\n");

    // A program that cannot be executed is reported to the caller with its path, instead of
    // showing up as a child that dies later.
    EXPECT_FALSE(launcher.start_detached({"/no/such/program"}, error));
    EXPECT_THAT(error, ::testing::HasSubstr("cannot start /no/such/program"));
}

}  // namespace
}  // namespace mvx::test
