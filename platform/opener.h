#pragma once
// The opener: addresses in the default browser and files shown in their
// folder, both asynchronous (the window never waits), and the page's opener
// operations limited to the maker's web site.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek::platform {

class WebApp;

// Called once on the main thread with ok or the system's error text.
using OpenDone = std::function<void(Status<std::string>)>;

// Opens `url` with the default handler of its scheme (any thread).
void open_url(std::string url, OpenDone done = {});

// Asks the file manager (org.freedesktop.FileManager1 ShowItems) to show
// the file selected in its folder; when none answers within `timeout`,
// opens the parent folder with its default handler. Never opens the file.
void show_in_folder(std::filesystem::path path, OpenDone done = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The page's refusal for an address outside the scope.
inline constexpr std::string_view kAddressRefused = "opening this address is not allowed";

// The address to give the browser when `url` is the site root or under it
// (https, the root's host and port, no user information, the root's path or
// one below it, no dot segments); else kAddressRefused. An empty or
// unusable root refuses every address.
Result<std::string> site_scoped_url(std::string_view site_root, std::string_view url);

// Registers "opener.open_url" ({url}, within `site_root`) and
// "opener.reveal_item_in_dir" ({path}) on the app.
void register_opener(WebApp& app, std::string site_root,
                     std::chrono::milliseconds reveal_timeout = std::chrono::seconds(5));

// The maker's web site root of this build (ORVEK_SITE_BASE_URL); empty by
// default, which refuses every address.
std::string_view site_base_url();

}  // namespace orvek::platform
