// Finding and starting a terminal installation.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/logging.h"
#include "terminal/mt5_executor.h"

namespace mvx::terminal {

namespace fs = std::filesystem;

namespace {

// The name is compared as written and appended with the path operator; an installation counts only
// if this file lies directly in its folder.
const char* const TERMINAL_EXE = "terminal64.exe";

// '*' matches any run of characters; everything else matches itself.
bool wildcard_match(const std::string& pattern, const std::string& text) {
    // Greedy match that backs up only to the latest '*': `star` is its place in the pattern,
    // `mark` the text position where the run it covers ends. With "*MT5*" and "XM MT5", the M at 1
    // matches, the blank at 2 does not, so the star grows until `mark` is 3 and "MT5" fits.
    // Comparison is case-sensitive.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // Lets the star swallow one more character and tries the rest of the pattern again
            // from there.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so whatever is left of the pattern could only have been stars; any
    // other remainder means no match.
    return p == pattern.size();
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined counts as absent and
    // the search goes on.
    return fs::exists(p, ec);
}

// Sub-folders of `dir` whose names match `pattern`, in name order.
std::vector<fs::path> matching_dirs(const fs::path& dir, const std::string& pattern) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and gives an empty result; an error while advancing
    // ends the scan and keeps what was found so far.
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so an entry whose type cannot be read is skipped without ending
        // the scan.
        std::error_code type_ec;
        if (it->is_directory(type_ec) && wildcard_match(pattern, it->path().filename().string()))
            out.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting makes the choice among several
    // installations repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

TerminalLocator TerminalLocator::system_default() {
    TerminalLocator locator;
    // A function rather than a list, so the environment is read at each search.
    locator.search_roots = [] {
        std::vector<fs::path> roots = {env_or("ProgramFiles", "C:\\Program Files"),
                                       env_or("ProgramFiles(x86)", "C:\\Program Files (x86)")};
        // An empty variable counts as unset. With neither home variable, only the two program
        // folders are searched.
        const char* home = std::getenv("USERPROFILE");
        if (!home || !*home) home = std::getenv("HOME");
        if (home && *home) {
            roots.push_back(fs::path(home) / "AppData" / "Roaming");
            roots.push_back(fs::path(home) / "AppData" / "Local");
        }
        return roots;
    };
    locator.fixed_paths = {
        "C:\\Program Files\\MetaTrader 5\\terminal64.exe",
        "C:\\Program Files\\MetaTrader 5 FTMO\\terminal64.exe",
        "C:\\Program Files\\Exness MetaTrader 5\\terminal64.exe",
        "C:\\Program Files\\XM MT5\\terminal64.exe",
        "C:\\Program Files\\IC Markets - MetaTrader 5\\terminal64.exe",
        "C:\\Program Files\\FXTM MT5\\terminal64.exe",
        "C:\\Program Files\\FBS MetaTrader 5\\terminal64.exe",
        "C:\\Program Files\\RoboForex - MetaTrader 5\\terminal64.exe",
    };
    locator.launch = [](const fs::path& exe) {
        // A separate process with no arguments; no shell is involved.
        if (!QProcess::startDetached(QString::fromStdString(exe.string()), QStringList{}))
            throw std::runtime_error("Failed to start " + exe.string());
    };
    return locator;
}

// Gathers candidates in order of preference and returns the first: for each root its direct
// sub-folders, then those one level deeper, and the fixed paths last. A folder matching two
// patterns is listed twice, which does not change the result.
std::optional<fs::path> MT5Executor::find_mt5_terminal() {
    std::vector<fs::path> candidates;
    std::vector<fs::path> roots = locator_.search_roots ? locator_.search_roots() : std::vector<fs::path>{};
    for (const auto& root : roots) {
        if (!path_exists(root)) continue;
        // Pattern order comes before name order: every "*MetaTrader*" folder of a root precedes
        // its "*MT5*" ones.
        for (const char* pattern : {"*MetaTrader*", "*MT5*", "*Metatrader 5*"})
            for (const auto& dir : matching_dirs(root, pattern))
                if (path_exists(dir / TERMINAL_EXE)) candidates.push_back(dir / TERMINAL_EXE);
        for (const auto& parent : matching_dirs(root, "*"))
            for (const auto& dir : matching_dirs(parent, "*MetaTrader*"))
                if (path_exists(dir / TERMINAL_EXE)) candidates.push_back(dir / TERMINAL_EXE);
    }
    for (const auto& fixed : locator_.fixed_paths)
        if (path_exists(fixed)) candidates.push_back(fixed);

    for (const auto& candidate : candidates) {
        // Looked up again, since a file may have vanished after it was gathered.
        if (path_exists(candidate)) {
            get_logger("mt5_executor").info("Found MT5 terminal at: " + candidate.string());
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace mvx::terminal
