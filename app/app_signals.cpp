#include "app/app_signals.h"
