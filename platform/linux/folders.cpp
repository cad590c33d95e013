/*
 * Finds the program's folders from the environment, the account database and /proc. The data
 * folder is sought in turn through XDG_DATA_HOME, HOME and the account's entry, and fails only
 * when none gives an absolute path; the resource folder is the one that holds the running
 * executable.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fs.h"

namespace orvek::platform {

namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the entry's strings did not fit: the buffer doubles, say from 1024 to 2048 bytes,
  // until they do.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  // pw_dir points into the local buffer, so the text is copied before that goes away.
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / kAppIdentifier;
  auto home = absolute_env("HOME");
  if (!home) home = account_home();
  if (!home) return fail(std::string("cannot find the home folder for the data folder"));
  return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program's folder: " + os_error_text(ec.value()));
  return exe.parent_path();
}

std::optional<std::filesystem::path> env_folder(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // Unlike absolute_env, this accepts a relative value; only an empty one counts as unset.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::vector<std::filesystem::path> program_folders() { return {}; }

std::filesystem::path join_backslash_path(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path out = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('\\', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(start, end - start);
    // Empty parts and "." are dropped, so "a\.\b" under /r gives /r/a/b.
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  return out;
}

}  // namespace orvek::platform
