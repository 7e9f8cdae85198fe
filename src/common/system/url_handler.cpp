/*
 * Keeps one process-wide link handler behind a reader-writer lock. Registering replaces the
 * previous handler, and the lock is released before logging.
 */
#include "common/system/url_handler.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"

namespace qv::common::system {
namespace {

std::shared_mutex& HandlerLock() {
  static std::shared_mutex lock;
  return lock;
}

URLHandler& StoredHandler() {
  static URLHandler handler;
  return handler;
}

}  // namespace

void RegisterURLHandler(URLHandler handler) {
  {
    std::unique_lock lock(HandlerLock());
    StoredHandler() = std::move(handler);
  }
  Log("[URLHandler] Windows URL handler registered");
}

void RegisterURLHandlerUnsupported() { Log("[URLHandler] URL handler not supported on this platform"); }

URLHandler GetURLHandler() {
  std::shared_lock lock(HandlerLock());
  // Returns a copy, so the caller runs the handler without holding the lock.
  return StoredHandler();
}

}  // namespace qv::common::system
