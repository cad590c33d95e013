/*
 * Installs the bundled Adobe panels and Resolve script, and reports what is already installed.
 * Every command works from one IntegrationPlaces, from which the path helpers derive each
 * location. An Adobe install takes the packages in byte order: a .zxp is unpacked into a staging
 * folder, checked and swapped in, while a .ccx goes to Adobe's agent process. A package that
 * doesn't install yields a result with a message, but an agent that can't be run fails the whole
 * command. The staging-clear hook is the only mutable state shared between calls, and a mutex
 * guards it.
 */
#include "app/integrations/integrations.h"

#include "app/integrations/integrations_test_hooks.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/archive.h"
#include "base/fs.h"
#include "base/utf8.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace orvek {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAfterEffectsPanel = "After Effects panel";
constexpr std::string_view kPremierePanel = "Premiere Pro panel";
constexpr std::string_view kNoPackages = "no panel packages were bundled with this build";
// This reason and the next two end up inside the sentence built by after_effects_failed, so they
// start in lower case and carry no full stop.
constexpr std::string_view kNoExtensionsFolder = "no Adobe extensions folder on this system";
constexpr std::string_view kUnexpectedPath = "unexpected path in the panel package";
constexpr std::string_view kNoManifest = "the panel package has no manifest";
constexpr std::string_view kResolveUnsupported = "DaVinci Resolve isn't supported on this system";
constexpr std::string_view kNoResolveScript = "this build has no DaVinci Resolve script";

// These constants use backslashes and must go through join_backslash_path: where "/" is the
// separator, a plain `/` join would treat the whole text as one file name.
constexpr std::string_view kUpiaAgent =
    "Adobe\\Adobe Desktop Common\\RemoteComponents\\UPI\\UnifiedPluginInstallerAgent\\"
    "UnifiedPluginInstallerAgent.exe";
constexpr std::string_view kResolveExe = "Blackmagic Design\\DaVinci Resolve\\Resolve.exe";
constexpr std::string_view kResolveScripts = "Blackmagic Design\\DaVinci Resolve\\Support\\Fusion\\Scripts\\Utility";

std::string str(std::string_view s) { return std::string(s); }

bool metadata_readable(const fs::path& path) {
  // stat follows links, so a dangling link counts as absent. A folder passes too.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A regular file itself, not a link to one.
bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text after the file name's last ".", none when that "." is its first character.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "panel.v2.zxp" gives "zxp", and "panel." gives an empty string, which matches no package type.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

void record_install(Analytics& analytics, std::string_view target, bool ok) {
  json::Value::Object props;
  props.push_back({"ok", json::Value::boolean(ok)});
  props.push_back({"target", json::Value::string(str(target))});
  capture_event(analytics, analytics_event::kIntegrationInstalled, json::Value::object(std::move(props)));
}

// Doesn't check that the folder exists. A missing one shows up later as an empty list from
// list_panel_packages, which the install command turns into kNoPackages.
Result<fs::path> packages_dir(const IntegrationPlaces& places) {
  if (!places.resource_dir.ok()) return fail(places.resource_dir.error());
  return *places.resource_dir / "adobe";
}

std::mutex g_clear_lock;
std::function<void(const fs::path&, std::error_code&)> g_staging_clear;

// Copies the hook under the lock and calls it after release, so a hook may itself call
// set_staging_clear_for_tests without deadlock. remove_all treats a missing folder as success, so
// a first install gets through with `ec` clear.
void clear_staging(const fs::path& staging, std::error_code& ec) {
  std::function<void(const fs::path&, std::error_code&)> clear;
  {
    std::lock_guard lock(g_clear_lock);
    clear = g_staging_clear;
  }
  if (clear) {
    clear(staging, ec);
    return;
  }
  fs::remove_all(staging, ec);
}

// Every entry of the archive into `staging`, in archive order. A link entry
// becomes a regular file (empty: libarchive keeps a link's data as its
// target): writing links out would let a later entry write through one.
Status<std::string> unpack_panel(const fs::path& package, const fs::path& staging) {
  auto opened = archive::Reader::open(package, archive::Format::zip);
  if (!opened.ok()) return fail(std::move(opened).error());
  archive::Reader reader = std::move(opened).value();
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) return fail(std::move(next).error());
    // Running out of entries is the only successful exit. The other returns can leave a partly
    // filled staging folder, which the next install clears before unpacking.
    if (!next->has_value()) return Ok{};
    const archive::Entry& entry = **next;
    auto relative = safe_entry_path(entry.name);
    if (!relative) return fail(str(kUnexpectedPath));
    // A name such as "./" normalizes to an empty path and means the staging folder itself; joining
    // an empty path would add a trailing separator.
    const fs::path target = relative->empty() ? staging : staging / *relative;
    // safe_entry_path drops a trailing separator, so a folder entry has to be recognised from the
    // raw name.
    const bool folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    if (folder) {
      if (auto made = create_folders(target); !made.ok()) return made;
      continue;
    }
    // An archive may list a file without listing its folders first, so the parent is made for each
    // file.
    if (auto made = create_folders(target.parent_path()); !made.ok()) return made;
    if (auto written = archive::write_entry_file(reader, target, 0644); !written.ok()) return written;
  }
}

// Puts the unpacked panel in the installed panel's place. The old panel is
// exchanged out in the same step and deleted after: deleting it first could
// fail part-way (a file held by a running Adobe app) and leave half a panel.
Status<std::string> swap_in(const fs::path& staging, const fs::path& cep) {
  // After a successful exchange `staging` names the old panel, so that is what remove_tree
  // deletes. Its outcome isn't checked: the new panel is already in place, and the next install
  // clears any leftovers.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, cep.c_str(), RENAME_EXCHANGE) == 0) {
    remove_tree(staging);
    return Ok{};
  }
  // Saved at once, because later calls may overwrite errno.
  const int code = errno;
  // ENOENT: nothing installed yet; EINVAL: a file system without exchange.
  if (code != ENOENT && code != EINVAL) return fail(os_error_text(code));
  // rename can't replace a folder that still has entries, so the old tree goes first. If some of
  // it stays, the rename fails and its error is returned.
  remove_tree(cep);
  if (::rename(staging.c_str(), cep.c_str()) != 0) return fail(os_error_text(errno));
  return Ok{};
}

PanelInstallResult after_effects_failed(const std::string& why) {
  return {str(kAfterEffectsPanel), false,
          "The " + str(kAfterEffectsPanel) + " didn't install: " + why +
              ". Quit After Effects and Premiere Pro, then try again."};
}

// Each failure becomes a result rather than an error, so install_adobe_panels goes on to the next
// package. Only the staging folder is touched before swap_in, so an earlier failure leaves an
// installed panel as it was.
PanelInstallResult install_zxp(const IntegrationPlaces& places, const fs::path& package) {
  const auto cep = cep_extension_dir(places);
  if (!cep) return after_effects_failed(str(kNoExtensionsFolder));
  const fs::path staging = cep_staging_dir(*cep);
  // Leftovers that stay would mix into this unpack: an old manifest among
  // them would pass a package that has none.
  std::error_code cleared;
  clear_staging(staging, cleared);
  if (cleared) return after_effects_failed(os_error_text(cleared.value()));
  if (auto made = create_folders(staging); !made.ok()) return after_effects_failed(made.error());
  if (auto unpacked = unpack_panel(package, staging); !unpacked.ok()) return after_effects_failed(unpacked.error());
  // Last check before the swap: an archive that unpacks without error but has no manifest must not
  // replace a working panel. adobe_status looks for the same file to call the panel installed.
  if (!is_plain_file(staging / "CSXS" / "manifest.xml")) return after_effects_failed(str(kNoManifest));
  if (auto swapped = swap_in(staging, *cep); !swapped.ok()) return after_effects_failed(swapped.error());
  return {str(kAfterEffectsPanel), true, str(kAfterEffectsPanel) + " installed."};
}

// A result, or the agent's start failure, which fails the whole command.
Result<PanelInstallResult> install_ccx(const IntegrationPlaces& places, const fs::path& package) {
  const std::string name = str(kPremierePanel);
  const auto agent = adobe_upia_path(places);
  if (!agent) {
    return PanelInstallResult{name, false,
                              "The " + name +
                                  " for Premiere Pro 25.6 and later installs through Adobe's Creative Cloud app, "
                                  "which isn't on this computer."};
  }
  std::error_code ec;
  // The agent is a separate process, so it gets an absolute path that doesn't depend on a working
  // directory. If that can't be worked out, the path is passed as given.
  fs::path full = fs::absolute(package, ec);
  if (ec) full = package;
  auto ran = platform::run_captured({agent->string(), "/install", full.string()});
  if (!ran.ok()) return fail(std::move(ran).error());
  if (ran->exit_code == 0) return PanelInstallResult{name, true, name + " installed."};
  // The agent's output may hold any bytes, so it is made valid UTF-8 before it goes into the
  // message.
  const std::string said(trim_white_space(lossy_utf8(ran->out)));
  return PanelInstallResult{name, false,
                            "The " + name +
                                " for Premiere Pro 25.6 and later didn't install. Open the Creative Cloud app, make "
                                "sure you're signed in, then try again. (Creative Cloud said: " +
                                said + ")"};
}

// The resource's bytes when it is a regular file (not a link to one).
std::optional<std::string> read_plain_file(const fs::path& path) {
  if (!is_plain_file(path)) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace

// Without program folders the last three places stay empty, and the lookups that need them report
// nothing found. An unresolved resource folder is carried along as an error and surfaces only when
// a command asks for a resource. Given "/pf" alone, the agent is expected under "/pf/Common
// Files"; given "/pf" and "/cf", under "/cf".
IntegrationPlaces integration_places_from(Result<fs::path> resource_dir, std::optional<fs::path> app_data,
                                          const std::vector<fs::path>& program_folders) {
  IntegrationPlaces places{.resource_dir = std::move(resource_dir),
                           .app_data = std::move(app_data),
                           .upia_agent = std::nullopt,
                           .adobe_apps = std::nullopt,
                           .resolve_exe = std::nullopt};
  if (program_folders.empty()) return places;
  const fs::path& program_files = program_folders.front();
  const fs::path common_files = program_folders.size() > 1 ? program_folders[1] : program_files / "Common Files";
  places.upia_agent = platform::join_backslash_path(common_files, kUpiaAgent);
  places.adobe_apps = program_files / "Adobe";
  places.resolve_exe = platform::join_backslash_path(program_files, kResolveExe);
  return places;
}

IntegrationPlaces integration_places() {
  return integration_places_from(platform::resource_dir(), platform::env_folder("APPDATA"),
                                 platform::program_folders());
}

std::optional<fs::path> adobe_upia_path(const IntegrationPlaces& places) {
  if (!places.upia_agent || !metadata_readable(*places.upia_agent)) return std::nullopt;
  return places.upia_agent;
}

std::optional<fs::path> cep_extension_dir(const IntegrationPlaces& places) {
  if (!places.app_data) return std::nullopt;
  return *places.app_data / "Adobe" / "CEP" / "extensions" / str(kCepPanelName);
}

fs::path cep_staging_dir(const fs::path& cep_dir) {
  fs::path staging = cep_dir;
  // Only the last dotted part changes: "ai.orvek.captions.cep" becomes
  // "ai.orvek.captions.installing". A sibling folder is normally on the same file system, which
  // both the exchange and the rename in swap_in need.
  staging.replace_extension("installing");
  return staging;
}

std::optional<std::string> find_adobe_apps(const IntegrationPlaces& places, std::string_view prefix) {
  if (!places.adobe_apps) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*places.adobe_apps, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    // Compares bytes, so "Adobe Premiere Pro 2025" beats "Adobe Premiere Pro 2024" in whatever
    // order the folder lists them.
    if (!best || name > *best) best = std::move(name);
  }
  return best;
}

std::vector<fs::path> list_panel_packages(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto ext = extension_of(it->path());
    if (ext && (*ext == "ccx" || *ext == "zxp")) out.push_back(it->path());
  }
  // directory_iterator promises no order, so sorting is what makes the install order and the
  // status list repeatable.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

// Works on the text alone and never asks the file system, so the answer doesn't depend on what is
// already unpacked. "CSXS/x/../manifest.xml" gives "CSXS/manifest.xml". For "a/../../b" the first
// ".." removes "a" and the second finds `parts` empty, so the result is none.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty()) return fs::path();
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // This also refuses a drive-relative name such as "C:file".
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` admits the empty part after a trailing separator. "a/" yields "a" and then "", which is
  // dropped, and `start` becomes 3, past the size of 2, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out;
  for (std::string_view part : parts) out /= fs::path(std::string(part));
  return out;
}

// Fails only when the resource folder can't be resolved. Any other missing piece leaves its field
// false, unset or empty.
Result<AdobeStatus> adobe_status(const IntegrationPlaces& places) {
  auto dir = packages_dir(places);
  if (!dir.ok()) return fail(std::move(dir).error());
  AdobeStatus status;
  status.creative_cloud = adobe_upia_path(places).has_value();
  if (auto cep = cep_extension_dir(places)) status.cep_installed = is_plain_file(*cep / "CSXS" / "manifest.xml");
  status.premiere = find_adobe_apps(places, "Adobe Premiere Pro");
  status.after_effects = find_adobe_apps(places, "Adobe After Effects");
  for (const fs::path& package : list_panel_packages(*dir)) {
    std::string name = package.filename().string();
    if (is_valid_utf8(name)) status.packages.push_back(std::move(name));
  }
  status.dir = display_path(*dir);
  return status;
}

Result<std::vector<PanelInstallResult>> install_adobe_panels(const IntegrationPlaces& places,
                                                            Analytics& analytics) {
  auto dir = packages_dir(places);
  if (!dir.ok()) return fail(std::move(dir).error());
  const auto packages = list_panel_packages(*dir);
  if (packages.empty()) {
    record_install(analytics, "adobe", false);
    return fail(str(kNoPackages));
  }
  std::vector<PanelInstallResult> results;
  for (const fs::path& package : packages) {
    // What isn't "zxp" here is "ccx", since list_panel_packages returns no other extension.
    if (extension_of(package) == "zxp") {
      results.push_back(install_zxp(places, package));
      continue;
    }
    auto done = install_ccx(places, package);
    // Later packages aren't tried and the results so far are dropped, although panels already
    // installed stay in place.
    if (!done.ok()) {
      record_install(analytics, "adobe", false);
      return fail(std::move(done).error());
    }
    results.push_back(std::move(done).value());
  }
  // True here means that every package was worked through; a single result may still have `ok`
  // false.
  record_install(analytics, "adobe", true);
  return results;
}

Result<fs::path> resolve_script_resource(const IntegrationPlaces& places) {
  if (!places.resource_dir.ok()) return fail(places.resource_dir.error());
  return *places.resource_dir / "resolve" / str(kResolveScriptName);
}

std::optional<fs::path> resolve_scripts_dir(const IntegrationPlaces& places) {
  if (!places.app_data) return std::nullopt;
  return platform::join_backslash_path(*places.app_data, kResolveScripts);
}

Result<ResolveStatus> resolve_status(const IntegrationPlaces& places) {
  auto resource = resolve_script_resource(places);
  if (!resource.ok()) return fail(std::move(resource).error());
  std::optional<std::string> installed;
  // With no APPDATA or no readable script there, `installed` stays unset and both flags end up
  // false.
  if (auto scripts = resolve_scripts_dir(places)) {
    if (auto bytes = read_file(*scripts / str(kResolveScriptName)); bytes.ok()) installed = std::move(bytes).value();
  }
  const std::optional<std::string> current = read_plain_file(*resource);
  ResolveStatus status;
  // The installed copy must match the bundled script byte for byte. A readable copy that differs
  // is outdated instead, so the two flags are never both true. It also counts as outdated when the
  // bundled script can't be read.
  status.installed = installed && current && *installed == *current;
  status.outdated = installed && !status.installed;
  status.resolve = places.resolve_exe && metadata_readable(*places.resolve_exe);
  return status;
}

Result<std::string> install_resolve_script(const IntegrationPlaces& places, Analytics& analytics) {
  auto resource = resolve_script_resource(places);
  if (!resource.ok()) return fail(std::move(resource).error());
  // Wrapped in a lambda so that each return, success or failure, passes through the single
  // record_install below.
  auto installed = [&]() -> Result<std::string> {
    const auto scripts = resolve_scripts_dir(places);
    if (!scripts) return fail(str(kResolveUnsupported));
    // Tested before create_folders, so a build without the script leaves no empty folders behind.
    if (!is_plain_file(*resource)) return fail(str(kNoResolveScript));
    auto bytes = read_file(*resource);
    if (!bytes.ok()) return fail(std::move(bytes).error());
    if (auto made = create_folders(*scripts); !made.ok()) return fail(made.error());
    const fs::path target = *scripts / str(kResolveScriptName);
    // Resolve must never see a half-written script; a temp copy left by a
    // failed rename stays and is reused by the next install.
    AtomicWriteOptions options;
    options.keep_temp_on_failure = true;
    if (auto written = write_file_atomic(target, str(kResolveScriptName) + ".installing", *bytes, options);
        !written.ok()) {
      return fail(written.error());
    }
    return display_path(target);
  }();
  record_install(analytics, "resolve", installed.ok());
  return installed;
}

void set_staging_clear_for_tests(std::function<void(const fs::path&, std::error_code&)> clear) {
  std::lock_guard lock(g_clear_lock);
  g_staging_clear = std::move(clear);
}

}  // namespace orvek
