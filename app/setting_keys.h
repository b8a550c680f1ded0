#pragma once
// The setting keys and their defaults; the shell's controllers read the same ones.

#include "shell/setting_keys.h"

namespace mvx::app {
namespace settings = shell::settings;
}  // namespace mvx::app
