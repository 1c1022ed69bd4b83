/*
 * Holds the process-wide translator behind a mutex-guarded shared pointer.
 */
#include "common/translate.h"

#include <memory>
#include <mutex>

namespace kv {

namespace {
std::mutex g_mutex;
std::shared_ptr<const std::function<std::string(std::string_view)>> g_translator;
}  // namespace

std::string _(std::string_view text) {
  std::shared_ptr<const std::function<std::string(std::string_view)>> t;
  {
    std::lock_guard lock(g_mutex);
    t = g_translator;
  }
  // The pointer is copied under the lock and the function called outside it, so a concurrent
  // set_translator neither waits on a call nor frees the function mid-call; an empty function
  // means identity.
  return t && *t ? (*t)(text) : std::string(text);
}

void set_translator(std::function<std::string(std::string_view)> translator) {
  auto p = std::make_shared<const std::function<std::string(std::string_view)>>(std::move(translator));
  std::lock_guard lock(g_mutex);
  g_translator = std::move(p);
}

}  // namespace kv
