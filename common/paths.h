#pragma once
// Where the program keeps its files.

#include <filesystem>

namespace mvx {

// The per-user application data folder: %APPDATA%/Marovintex on Windows, ~/Library/Application
// Support/Marovintex on macOS, ~/.config/marovintex elsewhere. Not created here.
std::filesystem::path app_data_dir();
// Creates the application data folder (with parents), readable by its owner only, and returns it.
std::filesystem::path ensure_app_data_dir();

// The folder that holds the program's files (logs, sounds, icons, the manual signals file): the
// executable's folder, or MAROVINTEX_PROGRAM_DIR when that variable is set.
std::filesystem::path program_dir();

// The folder of the files the program writes beside itself (the manual signals file): the program's
// folder when the program may create files in it, else (a program installed in a folder of the
// system) the application data folder, created.
std::filesystem::path writable_program_dir();

// The folder of the log files: the program's folder when the program may write there and may write
// both log files in it, else (a program installed in a folder of the system) the application data
// folder, created.
std::filesystem::path log_dir();

}  // namespace mvx
