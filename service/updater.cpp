/*
 * Asks a web service for a newer program version, downloads it into a new temporary folder, checks
 * it by SHA-256 and leaves the swap of the executable to a detached shell script. The UpdateInfo
 * of check_for_updates feeds download_update, and the path that returns feeds install_update. The
 * program must then quit, because the script waits for its process to end before it touches the
 * executable. Check and download share one HTTP session and the same address test, repeated for
 * each redirect. Failures in these steps come back as an UpdateInfo without an update, as nullopt
 * or as false.
 */
#include "service/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/files.h"
#include "common/logging.h"
#include "common/settings.h"
#include "common/text.h"
#include "service/http_session.h"

// POSIX leaves this declaration to the program; start_detached passes it on so that the child gets
// the same environment.
extern char** environ;

namespace mvx::service {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Logger& log() { return get_logger("updater"); }

// Lets a path be appended without a doubled slash: "a//" becomes "a", and a text of slashes alone
// becomes empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Update metadata and downloads decide what code this machine runs: they come over TLS, or from
// this machine itself.
std::optional<std::string> insecure_address(const std::string& url) {
    if (is_secure_or_local(url)) return std::nullopt;
    // The address may come from a server's answer with arbitrary bytes, so it is made valid UTF-8
    // before it enters the log text.
    return "Refusing the address " + to_valid_utf8(url) + ": updates are only fetched over https://";
}

// Keeps the unreserved URL characters and writes each other byte as two hex digits, so "1.2+b"
// becomes "1.2%2Bb". A bare '+' in a query is often read as a space.
std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: 0xE9 then gives the indexes 14 and 9, while a negative char would
    // index outside the table.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// A missing or null field gives an empty text, and a value of another type gives its JSON text, so
// a version sent as the number 7 is read as "7".
std::string text_field(const Json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// A size in bytes; 0 (unknown) for anything that is not a whole number of bytes.
long long size_field(const Json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) return 0;
    // The unsigned case comes first because is_number_integer is also true for unsigned values. A
    // number above LLONG_MAX becomes 0 here instead of wrapping to a negative size; the next case
    // turns negative numbers into 0.
    if (it->is_number_unsigned()) {
        auto v = it->get<unsigned long long>();
        return v > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(v);
    }
    if (it->is_number_integer()) return std::max(0LL, it->get<long long>());
    return 0;
}

// Only the statuses that send the client to a Location count; 300 and 304 are left out.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Accepts digits only, so a sign, a space or a list such as "5, 5" gives nullopt. Eighteen digits
// always fit a long long, which keeps std::stoll from throwing on a huge header.
std::optional<long long> content_length(const HttpResponse& head) {
    auto value = head.header("content-length");
    if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos ||
        value->size() > 18)
        return std::nullopt;
    return std::stoll(*value);
}

fs::path make_temp_folder() {
    std::string pattern =
        (fs::temp_directory_path() / (std::string(AutoUpdater::FOLDER_PREFIX) + "XXXXXX")).string();
    // mkdtemp replaces the six X's inside pattern itself and creates the folder for this user
    // alone. From then on the caller has to remove it.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder: " + std::string(std::strerror(errno)));
    return pattern;
}

// Used while another failure is being handled, so an error of the removal is dropped and the
// folder may stay behind.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// One write may take fewer bytes than asked for, so the loop goes on from where it stopped and
// repeats a call that a signal interrupted. On false, errno still holds the reason for the
// caller's message.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Filled during static initialisation, so code in other source files must not read it before main
// starts.
const std::string UPDATE_URL = without_trailing_slashes(default_api_url()) + UPDATE_PATH;

// Inside single quotes the shell gives no character a meaning except the quote itself. Each one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text
// becomes '', which is still one word.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// Answers the child's process id, or nullopt with the reason in error. argv[0] must be a path,
// since posix_spawn does not search PATH. The child is not waited for, so a result says that it
// started and nothing about how it ends.
std::optional<int> DetachedProcessLauncher::start_detached(const std::vector<std::string>& argv,
                                                           std::string& error) {
    if (argv.empty()) {
        error = "nothing to start";
        return std::nullopt;
    }
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which therefore must stay unchanged until the
    // spawn; the cast only satisfies the C signature. The list has to end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // A session of its own; signals as a fresh process has them (this program ignores SIGPIPE).
    sigset_t none, defaults;
    // Blocked and ignored signals are inherited through exec. Without the empty mask and the
    // default set, the script and the program it starts again would keep this process's settings.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The mask and the default set have no effect without their flags. The new session keeps a
    // hang-up or Ctrl-C at the terminal from reaching the script while it waits for this program
    // to end.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The actions run in the order they are added. Standard input and output stay open on
    // /dev/null, so the script's messages are discarded; everything from 3 up is closed so that
    // the child holds no files or sockets of this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    // The spawn has finished with both objects, so they are released once for success and failure
    // alike. rc is itself the error number; errno is not used.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return std::nullopt;
    }
    return static_cast<int>(pid);
}

// Fills in the address and the launcher when they are not given, so the other methods use both
// without testing them.
AutoUpdater::AutoUpdater(UpdaterOptions options) : options_(std::move(options)) {
    if (options_.update_url.empty()) options_.update_url = UPDATE_URL;
    if (!options_.launcher) options_.launcher = std::make_shared<DetachedProcessLauncher>();
    http_ = std::make_unique<HttpSession>(HttpSessionOptions{options_.ca_file});
}

// Stands here because deleting the session held by http_ needs the complete HttpSession type.
AutoUpdater::~AutoUpdater() = default;

// A failed check and an answer without an update look the same to the caller, available being
// false in both; only the log tells them apart.
UpdateInfo AutoUpdater::check_for_updates() {
    UpdateInfo info;
    try {
        const std::string& url = options_.update_url;
        if (auto refused = insecure_address(url)) {
            log().error("Update check error: " + *refused);
            return info;
        }
        HttpRequest request;
        // An address that already has a query is extended with '&': "?a=1" becomes
        // "?a=1&current_version=...".
        request.url = url + (url.find('?') == std::string::npos ? "?" : "&") +
                      "current_version=" + percent_encode(options_.current_version);
        request.headers = {{"Accept", "application/json"}};
        request.connect_timeout = options_.connect_timeout.value_or(CHECK_TIMEOUT);
        request.read_timeout = options_.read_timeout.value_or(CHECK_TIMEOUT);
        HttpResponse response = http_->perform(request);
        // A check address that has moved is followed, each address passing the same test as the
        // first; a redirect that leads nowhere is answered as its status.
        for (int hop = 0; response.ok() && is_redirect(response.status) && hop < MAX_REDIRECTS; ++hop) {
            // A relative Location is resolved against the address just asked. When the redirects
            // run out of hops, the last response leaves the loop too and is logged below by its
            // status.
            const std::string location = response.header("location").value_or("");
            const std::string next = location.empty() ? "" : resolve_url(request.url, location);
            if (next.empty()) break;
            if (auto refused = insecure_address(next)) {
                log().error("Update check error: " + *refused);
                return info;
            }
            // Must change before the next hop, which resolves its Location against it. The headers
            // and time-outs stay; current_version is not added again, so it arrives only if the
            // Location carries it.
            request.url = next;
            response = http_->perform(request);
        }
        if (!response.ok()) {
            if (response.failure == HttpFailure::ConnectionFailed ||
                response.failure == HttpFailure::ConnectTimeout)
                log().warning("Cannot connect to update server");
            else
                log().error("Update check error: " + response.error);
            return info;
        }
        if (response.status != 200) {
            log().warning("Update check failed: " + std::to_string(response.status));
            return info;
        }
        // JSON parsing expects valid UTF-8, so the body is converted first and a stray byte in the
        // release notes need not cost the whole answer.
        Json data = parse_json(to_valid_utf8(response.body));
        if (!data.is_object()) throw std::runtime_error("Invalid response: expected a JSON object");
        // Only the JSON value true counts; 1 or the text "true" means no update.
        if (data.value("update_available", Json(false)) != Json(true)) return info;

        info.available = true;
        auto latest_it = data.find("latest_version");
        // Without a usable object the fields stay empty while available stays true.
        // download_update then stops at the empty download_url.
        const Json latest = latest_it != data.end() && latest_it->is_object() ? *latest_it : Json::object();
        info.version = text_field(latest, "version");
        info.download_url = text_field(latest, "download_url");
        info.release_notes = text_field(latest, "release_notes");
        info.file_size = size_field(latest, "file_size");
        info.checksum = text_field(latest, "checksum");
        info.mandatory = latest.value("mandatory", Json(false)) == Json(true);
        return info;
    } catch (const std::exception& e) {
        log().error(std::string("Update check error: ") + e.what());
        // A fresh value, because info may already be marked available with only some fields
        // filled.
        return UpdateInfo{};
    }
}

// On success the caller gets an executable file in a folder of its own, which stays until the
// update script removes it. Failures after the folder was made remove it with its contents.
std::optional<fs::path> AutoUpdater::download_update(const UpdateInfo& info,
                                                     const std::function<void(int)>& progress) {
    if (!info.available || info.download_url.empty()) return std::nullopt;
    // Each attempt starts from 0, and the value stays there when the server announces no length.
    progress_.store(0);
    if (auto refused = insecure_address(info.download_url)) {
        log().error("Download error: " + *refused);
        return std::nullopt;
    }

    // Declared outside the try so that the handler can clean up; an empty path and -1 mean there
    // is nothing to undo.
    fs::path folder;
    int fd = -1;
    try {
        folder = make_temp_folder();
        // The version comes from outside: it names a file in the folder and nothing else.
        const fs::path target = folder / (std::string(FILE_PREFIX) + sanitize_file_component(info.version));
        // O_EXCL refuses a file or link that already exists. The file stays non-executable until
        // its checksum has matched, and O_CLOEXEC keeps the descriptor out of started programs.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create " + target.string() + ": " + std::strerror(errno));

        // total comes from Content-Length and serves only the percentage; the size limit uses the
        // announced info.file_size.
        long long total = 0;
        long long written = 0;
        int reported = -1;
        bool head_seen = false;
        bool redirected = false;
        std::string refusal;

        HttpRequest request;
        request.url = info.download_url;
        request.connect_timeout = options_.connect_timeout.value_or(DOWNLOAD_TIMEOUT);
        request.read_timeout = options_.read_timeout.value_or(DOWNLOAD_TIMEOUT);
        request.body_sink = [&](const HttpResponse& head, const char* data, size_t size) {
            // The first block of each response settles how its body is treated. An error status
            // stops here before its page reaches the file; one without a body is caught after the
            // transfer.
            if (!head_seen) {
                head_seen = true;
                redirected = is_redirect(head.status);
                if (head.status >= 400) {
                    refusal = "HTTP error " + std::to_string(head.status);
                    return false;
                }
                total = content_length(head).value_or(0);
            }
            // The body of a redirect is not the download.
            if (redirected) return true;
            while (size > 0) {
                const size_t piece = std::min(size, CHUNK_SIZE);
                written += static_cast<long long>(piece);
                // Tested before the write, so the file cannot pass the announced size: with 1000
                // announced and 900 stored, a piece of 200 is refused and 900 bytes stay on disk.
                if (info.file_size > 0 && written > info.file_size) {
                    refusal = "the download is larger than the announced " + std::to_string(info.file_size) +
                              " bytes";
                    return false;
                }
                if (!write_all(fd, data, piece)) {
                    refusal = std::string("cannot write the download: ") + std::strerror(errno);
                    return false;
                }
                data += piece;
                size -= piece;
                if (total > 0) {
                    // With 500 of 2000 bytes this is 25; the cap holds it at 100 when more arrives
                    // than Content-Length said. The callback runs only when the whole percent
                    // changes, and the start value -1 lets 0 be reported too.
                    int percent = static_cast<int>(std::min<long long>(100, written * 100 / total));
                    if (percent != reported) {
                        reported = percent;
                        progress_.store(percent);
                        if (progress) progress(percent);
                    }
                }
            }
            return true;
        };
        // Downloads are often served from another address than the one published: redirects are
        // followed, each to an address that passes the same test as the first.
        for (int hop = 0;; ++hop) {
            // Each response is judged by its own head. Left over from a redirect, these flags
            // would make the sink throw away the real download.
            head_seen = false;
            redirected = false;
            HttpResponse response = http_->perform(request);
            // The sink's own reason is looked at before the transfer's error, so the message tells
            // why the sink gave up.
            if (!refusal.empty()) throw std::runtime_error(refusal);
            if (!response.ok()) throw std::runtime_error(response.error);
            if (is_redirect(response.status)) {
                const std::string location = response.header("location").value_or("");
                const std::string next = location.empty() ? "" : resolve_url(request.url, location);
                if (next.empty())
                    throw std::runtime_error("HTTP error " + std::to_string(response.status) +
                                             " without a usable Location");
                // With a limit of 2, the redirects of hops 0 and 1 are followed and one on hop 2
                // fails, so at most three requests are sent.
                if (hop == MAX_REDIRECTS) throw std::runtime_error("too many redirects");
                if (auto refused = insecure_address(next)) throw std::runtime_error(*refused);
                request.url = next;
                continue;
            }
            if (response.status >= 400)
                throw std::runtime_error("HTTP error " + std::to_string(response.status));
            break;
        }
        // Some write errors show only at fsync or close, so both must succeed before the file is
        // read back for its checksum.
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            fd = -1;
            throw std::runtime_error(std::string("cannot write the download: ") + std::strerror(errno));
        }
        // Keeps the handler below from closing the number a second time, when it might already
        // belong to another file.
        fd = -1;
        // Catches a transfer that ended early. With an unknown size of 0, the checksum alone
        // decides.
        if (info.file_size > 0 && written != info.file_size)
            throw std::runtime_error("the download is incomplete: " + std::to_string(written) + " of " +
                                     std::to_string(info.file_size) + " bytes");

        // An update without a checksum is refused. The empty test also matters because
        // calculate_checksum answers an empty text when it fails, which must not count as a match.
        // The comparison is exact, so the published value has to be lowercase hex.
        if (info.checksum.empty() || calculate_checksum(target) != info.checksum) {
            log().error("Checksum verification failed!");
            remove_quietly(folder);
            return std::nullopt;
        }
        if (::chmod(target.c_str(), 0700) != 0)
            throw std::runtime_error("cannot make the download executable: " +
                                     std::string(std::strerror(errno)));
        log().info("Update downloaded: " + target.string());
        return target;
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        log().error(std::string("Download error: ") + e.what());
        if (!folder.empty()) remove_quietly(folder);
        return std::nullopt;
    }
}

// Gives the SHA-256 as 64 lowercase hex digits, or an empty text when the file cannot be read or
// the digest fails. It reads block by block, so the file's size does not matter for memory.
std::string AutoUpdater::calculate_checksum(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return "";
    std::string digest_hex;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
        char block[CHUNK_SIZE];
        bool ok = true;
        while (ok && in) {
            // The last read usually comes up short and sets the stream's end state, yet gcount
            // still tells how many bytes to hash: two and a half blocks take three reads.
            in.read(block, sizeof block);
            if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, block, static_cast<size_t>(in.gcount())) == 1;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The loop also ends on a read error; only a stream that reached its end gives a digest,
        // so a partly read file is never taken for the whole.
        if (ok && in.eof() && EVP_DigestFinal_ex(ctx, digest, &length) == 1) {
            static const char* hex = "0123456789abcdef";
            for (unsigned int i = 0; i < length; ++i) {
                digest_hex += hex[digest[i] >> 4];
                digest_hex += hex[digest[i] & 0xF];
            }
        }
    }
    EVP_MD_CTX_free(ctx);
    return digest_hex;
}

std::optional<fs::path> AutoUpdater::_running_executable() const {
    std::error_code ec;
    // On Linux this link names the running program's file by its absolute path, however the
    // program was started.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    // The file the program was started from is gone (replaced or removed): nothing to update.
    const std::string text = exe.string();
    // The kernel adds this ending to the link's text once the file has been unlinked.
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() &&
        text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        return std::nullopt;
    return exe;
}

std::optional<fs::path> AutoUpdater::create_update_script(const fs::path& executable,
                                                          const fs::path& downloaded) {
    std::error_code ec;
    // Absolute paths keep the script independent of its working directory.
    const fs::path target = fs::absolute(executable, ec);
    if (ec) return std::nullopt;
    const fs::path update = fs::absolute(downloaded, ec);
    if (ec) return std::nullopt;
    const fs::path folder = update.parent_path();
    const fs::path script = folder / SCRIPT_NAME;
    // The script polls this process once a second and gives up after 120 waits with the executable
    // untouched. To spot an ended process it cuts the stat line after its last ") ", since a
    // process name may hold spaces or brackets: "42 (a b) Z 1" gives "Z".
    const int pid = options_.wait_pid.value_or(static_cast<int>(::getpid()));
    // Only a folder of the updater's own goes away whole.
    const bool own_folder = folder.filename().string().rfind(FOLDER_PREFIX, 0) == 0;
    // Outside such a folder only the download and the script are deleted, so other files beside
    // them stay. The script removes itself while running; the shell keeps its file open and can
    // still read the final exit.
    const std::string cleanup = own_folder
                                    ? "rm -rf -- " + shell_quote(folder.string()) + " >/dev/null 2>&1\n"
                                    : "rm -f -- " + shell_quote(update.string()) + " " +
                                          shell_quote(script.string()) + " >/dev/null 2>&1\n";

    // Paths enter the script once, quoted, and are used as "$target" and the like afterwards. The
    // staged copy lies beside the executable because a rename is atomic only within one file
    // system, and the temporary folder may be on another. Copying the old program first and then
    // overwriting its contents with cat keeps the old mode. The backup is deleted only after the
    // new program has been launched.
    std::string text =
        "#!/bin/sh\n"
        "# Replaces the Marovintex executable with the downloaded version once the program has quit.\n"
        "echo \"Updating Marovintex Trading Bot...\"\n"
        "echo \"Please wait...\"\n"
        "pid=" +
        std::to_string(pid) +
        "\n"
        "target=" +
        shell_quote(target.string()) +
        "\n"
        "update=" +
        shell_quote(update.string()) +
        "\n"
        "backup=\"$target.backup\"\n"
        "staged=\"$target.update\"\n"
        "\n"
        "# The program must have quit; one that has ended but is not yet reaped counts as gone.\n"
        "waited=0\n"
        "while kill -0 \"$pid\" 2>/dev/null; do\n"
        "    state=$(sed -e 's/^.*) //' -e 's/ .*$//' \"/proc/$pid/stat\" 2>/dev/null)\n"
        "    [ \"$state\" = \"Z\" ] && break\n"
        "    if [ \"$waited\" -ge 120 ]; then\n"
        "        echo \"Update failed! Marovintex did not quit.\"\n"
        "        exit 1\n"
        "    fi\n"
        "    sleep 1\n"
        "    waited=$((waited + 1))\n"
        "done\n"
        "\n"
        "restore() {\n"
        "    echo \"Update failed! Restoring backup...\"\n"
        "    rm -f -- \"$staged\" >/dev/null 2>&1\n"
        "    if [ -f \"$backup\" ]; then\n"
        "        mv -f -- \"$backup\" \"$target\" >/dev/null 2>&1\n"
        "    fi\n"
        "    exit 1\n"
        "}\n"
        "\n"
        "# A backup first; the new file is built beside the executable with its mode and swapped in\n"
        "# by a rename, so the executable is always either the old or the new one.\n"
        "# A backup that could not be written whole is never put back: the program stays as it is.\n"
        "if [ -f \"$target\" ]; then\n"
        "    if ! cp -f -p -- \"$target\" \"$backup\" >/dev/null 2>&1; then\n"
        "        echo \"Update failed! Marovintex was not changed.\"\n"
        "        rm -f -- \"$backup\" >/dev/null 2>&1\n"
        "        exit 1\n"
        "    fi\n"
        "    cp -f -p -- \"$target\" \"$staged\" >/dev/null 2>&1 || restore\n"
        "    cat -- \"$update\" 2>/dev/null >\"$staged\" || restore\n"
        "else\n"
        "    cp -f -- \"$update\" \"$staged\" >/dev/null 2>&1 || restore\n"
        "    chmod 755 \"$staged\" >/dev/null 2>&1 || restore\n"
        "fi\n"
        "mv -f -- \"$staged\" \"$target\" >/dev/null 2>&1 || restore\n"
        "\n"
        "\"$target\" </dev/null >/dev/null 2>&1 &\n"
        "rm -f -- \"$backup\" >/dev/null 2>&1\n" +
        cleanup + "exit 0\n";

    if (auto written = write_file_atomic(script, text); !written) {
        log().error("Install error: cannot write the update script: " + written.error);
        return std::nullopt;
    }
    if (::chmod(script.c_str(), 0700) != 0) {
        log().error("Install error: cannot make the update script executable: " +
                    std::string(std::strerror(errno)));
        return std::nullopt;
    }
    return script;
}

// True means only that the script was started. The program must then quit before the script's wait
// runs out, or nothing is replaced. On false the downloaded file is still in place, so the call
// can be repeated.
bool AutoUpdater::install_update(const fs::path& downloaded) {
    try {
        std::optional<fs::path> executable = options_.executable.empty()
                                                 ? _running_executable()
                                                 : std::optional<fs::path>(options_.executable);
        if (!executable) throw std::runtime_error("cannot find the running executable");
        if (!fs::is_regular_file(downloaded))
            throw std::runtime_error("no downloaded file at " + downloaded.string());
        // The script swaps the file by a rename in its folder once the program has quit; where that
        // cannot succeed the program must not quit for it.
        const fs::path folder = fs::absolute(*executable).parent_path();
        // Creating the backup and the staged file and renaming over the executable all need write
        // and search permission on the folder, not write permission on the executable.
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            throw std::runtime_error("cannot replace " + executable->string() + ": " + std::strerror(errno));
        auto script = create_update_script(*executable, downloaded);
        if (!script) return false;
        std::string error;
        // The script's path is an argument of its own, so the shell does not parse it and it needs
        // no quoting here.
        auto pid = options_.launcher->start_detached({"/bin/sh", script->string()}, error);
        if (!pid) throw std::runtime_error(error);
        log().info("Update script started: " + script->string());
        return true;
    } catch (const std::exception& e) {
        log().error(std::string("Install error: ") + e.what());
        return false;
    }
}

// The first call builds the instance with default options, and calls from several threads get the
// same one. If building it throws, call_once lets the next call try again.
AutoUpdater& get_updater() {
    static std::once_flag once;
    static std::unique_ptr<AutoUpdater> instance;
    std::call_once(once, [] { instance = std::make_unique<AutoUpdater>(); });
    return *instance;
}

}  // namespace mvx::service
