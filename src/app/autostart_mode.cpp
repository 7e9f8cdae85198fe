/*
 * Holds the flag in one atomic, so threads can read it without a lock.
 */
#include "app/autostart_mode.h"

#include <atomic>

namespace qv::app {

namespace {
std::atomic<bool> g_autostart_mode{false};
}

void SetAutostartMode(bool value) { g_autostart_mode.store(value); }
bool IsAutostartMode() { return g_autostart_mode.load(); }

}  // namespace qv::app
