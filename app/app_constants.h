#pragma once
// Constants of the shell.

#include <filesystem>

#include "common/paths.h"

#ifndef MVX_VERSION
#define MVX_VERSION "3.31"
#endif

namespace mvx::app {

inline constexpr const char* APP_NAME = "Marovintex";
// The program's version; the updater compares against the same value.
inline constexpr const char* VERSION = MVX_VERSION;
// Groups the window under the program's own icon in the Windows taskbar.
inline constexpr const char* APP_USER_MODEL_ID = "marovintex.tradingbot.gui.1";
// The maker's web site, shown in the About box.
inline constexpr const char* APP_WEBSITE = "https://marovintex.com";

// icons/marovintex.ico beside the program's files.
inline std::filesystem::path app_icon_path() { return program_dir() / "icons" / "marovintex.ico"; }

}  // namespace mvx::app
