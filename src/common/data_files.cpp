/*
 * Finds the locale directory and named data files. It looks first under a system share directory,
 * then under a share directory three levels above the executable, and last in resources built into
 * the program. A built-in data file is written to a fresh temporary file on every lookup. The
 * built-in locale tree is extracted once per process into a temporary directory that is removed at
 * exit. Test hooks replace both roots under a mutex.
 */
#include "common/data_files.h"

#include <fmt/format.h>
#include <fmt/std.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/data_files_testing.h"
#include "common/logger.h"
#include "common/resources.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Guards both overrides, which the testing_only functions write and the root lookups read.
std::mutex g_roots_mutex;
std::optional<fs::path> g_system_share_override;
std::optional<fs::path> g_program_dir_override;

fs::path system_share() {
  std::lock_guard lock(g_roots_mutex);
  return g_system_share_override.value_or("/usr/share/kestrelview");
}

// The directory of the running executable with symbolic links resolved.
fs::path program_dir() {
  {
    std::lock_guard lock(g_roots_mutex);
    if (g_program_dir_override) return *g_program_dir_override;
  }
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  // If /proc/self/exe cannot be resolved, the current directory is used in its place.
  return ec ? fs::current_path(ec) : exe.parent_path();
}

// For example, /opt/kv/lib/x/bin/kestrelview gives /opt/kv/lib/x/bin, which becomes /opt/kv/share.
fs::path relative_share() { return (program_dir() / ".." / ".." / ".." / "share").lexically_normal(); }

// Writes bytes to a new, uniquely named file in the temporary directory.
std::optional<std::string> write_temp_file(std::span<const unsigned char> bytes) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string name = (dir / "kestrelview-XXXXXX").string();
  // mkstemp fills in the XXXXXX inside name itself and returns -1 if it cannot create the file.
  int fd = mkstemp(name.data());
  if (fd < 0) return std::nullopt;
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Short writes loop on the remaining bytes, while a return of zero or less ends with failure.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok || !fs::exists(name, ec)) return std::nullopt;
  return name;
}

// The built-in locale tree, written once per process to a private temporary directory
// and removed at exit (the chosen catalogue is in memory by then).
std::once_flag g_locale_once;
std::string g_builtin_locale;
std::string g_builtin_tree;

void remove_builtin_locale() {
  std::error_code ec;
  fs::remove_all(g_builtin_tree, ec);
}

std::string builtin_locale_path() {
  std::call_once(g_locale_once, [] {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string dir = (tmp / "kestrelview-XXXXXX").string();
    // If this fails, nothing is extracted and no exit handler is registered.
    if (mkdtemp(dir.data()) == nullptr) {
      g_builtin_locale = (tmp / "kestrelview" / "locale").string() + "/";
      return;
    }
    g_builtin_tree = dir;
    g_builtin_locale = (fs::path(dir) / "locale").string() + "/";
    for (const auto& r : builtin_resources()) {
      // Only locale/ entries are written, keeping their relative paths, so dir/locale mirrors the
      // resource tree.
      if (!r.path.starts_with("locale/")) continue;
      fs::path target = fs::path(dir) / r.path;
      fs::create_directories(target.parent_path(), ec);
      std::ofstream out(target, std::ios::binary);
      out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
    }
    // This is registered only after mkdtemp succeeds, so g_builtin_tree is set by the time it
    // runs.
    std::atexit(remove_builtin_locale);
  });
  return g_builtin_locale;
}

}  // namespace

std::optional<std::span<const unsigned char>> find_builtin_resource(std::string_view path) {
  for (const auto& r : builtin_resources()) {
    if (r.path == path) return r.bytes;
  }
  return std::nullopt;
}

std::string get_locale_path() {
  std::error_code ec;
  std::string result;
  fs::path system = system_share() / "locale";
  fs::path relative = relative_share() / "locale" / "";
  // The system tree wins over the relative one, and the built-in copy is the last resort.
  if (fs::is_directory(system, ec)) {
    result = system.string();
  } else if (fs::is_directory(relative, ec)) {
    result = relative.string();
  } else {
    result = builtin_locale_path();
  }
  KV_LOG_DEBUG("{}", result);
  return result;
}

std::optional<std::string> get_data_file_path(std::string_view module, std::string_view data_file) {
  std::error_code ec;
  std::optional<std::string> result;
  fs::path system = system_share() / module / data_file;
  fs::path relative = (relative_share() / module / data_file).lexically_normal();
  if (fs::is_regular_file(system, ec)) {
    result = system.string();
  } else if (fs::is_regular_file(relative, ec)) {
    result = relative.string();
  } else if (auto bytes = find_builtin_resource(fmt::format("{}/{}", module, data_file))) {
    // A failed write leaves the result empty.
    result = write_temp_file(*bytes);
  }
  KV_LOG_DEBUG("{}", result ? *result : std::string("None"));
  return result;
}

namespace testing_only {

// The program-directory override is returned as given, without being resolved.
void set_data_roots(fs::path system_share, fs::path program_dir) {
  std::lock_guard lock(g_roots_mutex);
  g_system_share_override = std::move(system_share);
  g_program_dir_override = std::move(program_dir);
}

void reset_data_roots() {
  std::lock_guard lock(g_roots_mutex);
  g_system_share_override.reset();
  g_program_dir_override.reset();
}

}  // namespace testing_only

}  // namespace kv
