#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/clock.h"

namespace mvx {

namespace fs = std::filesystem;

namespace {

// The file a chain of symbolic links ends at (the path itself when it is no link). The last link may
// point at a file that does not exist yet.
std::optional<fs::path> link_target(const fs::path& path, std::string& error) {
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(target, ec)) return target;
        fs::path next = fs::read_symlink(target, ec);
        if (ec) {
            error = "cannot read the link " + target.string() + ": " + ec.message();
            return std::nullopt;
        }
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    error = "too many levels of symbolic links at " + path.string();
    return std::nullopt;
}

}  // namespace

WriteResult write_file_atomic(const fs::path& link, const std::string& content, FileAccess access) {
    std::string link_error;
    auto target = link_target(link, link_error);
    if (!target) return {false, link_error};
    const fs::path& path = *target;
    std::error_code ec;
    fs::path dir = path.parent_path();
    if (!dir.empty()) fs::create_directories(dir, ec);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path tmp = path;
    tmp += ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(rng() % 1000000);
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return {false, "cannot create " + tmp.string() + ": " + std::strerror(errno)};
    // The replacement keeps the access rights of the file it replaces (a user who made it private
    // keeps it private).
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return {false, "cannot write " + path.string() + ": " + err};
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The descriptor is closed whether or not the flush succeeded (a full disk fails it every time).
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        std::string err = std::strerror(synced != 0 ? synced : closed);
        ::unlink(tmp.c_str());
        return {false, "cannot write " + path.string() + ": " + err};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = std::strerror(errno);
        ::unlink(tmp.c_str());
        return {false, "cannot replace " + path.string() + ": " + err};
    }
    return {true, {}};
}

std::optional<std::string> read_file(const fs::path& path) {
    // Plain reads, so that a read that fails (a folder, an I/O error part-way) is told apart from the
    // end of the file: a stream copies what it got and reports neither.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

WriteResult write_json_file(const fs::path& path, const nlohmann::ordered_json& value, FileAccess access) {
    return write_file_atomic(path, dump_json(value), access);
}

nlohmann::ordered_json parse_json(const std::string& text, std::size_t max_depth) {
    using Json = nlohmann::ordered_json;
    // The parser itself keeps its place without recursion; the callback sees each container open
    // at the depth of the containers around it.
    const Json::parser_callback_t bounded = [max_depth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth)
            throw std::runtime_error("the JSON text is nested deeper than " + std::to_string(max_depth) +
                                     " levels");
        return true;
    };
    return Json::parse(text, bounded);
}

void create_owner_only_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::optional<fs::path> keep_aside(const fs::path& path) {
    std::string stamp = format_local(get_clock().now(), "%Y%m%d-%H%M%S");
    for (int n = 0; n < 100; ++n) {
        std::string suffix = ".corrupt-";
        suffix.append(stamp);
        if (n) suffix.append("-").append(std::to_string(n));
        fs::path target = path;
        target += suffix;
        std::error_code ec;
        if (fs::exists(target, ec)) continue;
        fs::rename(path, target, ec);
        if (ec) return std::nullopt;
        return target;
    }
    return std::nullopt;
}

std::string sanitize_file_component(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        out += ok ? c : '_';
    }
    if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
    return out;
}

}  // namespace mvx
