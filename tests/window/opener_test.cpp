/*
 * Drives the opener from the shared page and from native code, then checks what reached the
 * desktop's default handlers. Those are small scripts that append their argument to a log, so a
 * case asserts on log lines and no real browser or folder window opens. The logs and the app are
 * shared between cases: a case that runs to its end removes the log it used, and the page-driven
 * ones register the opener again with the root they need. Launches run as separate processes, so a
 * log is polled with wait_until before it is compared.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/opener.h"
#include "tests/fakes/dbus/fake_file_manager.h"
#include "tests/support/test_files.h"
#include "tests/window/window_support.h"

namespace orvek::window_test {
namespace {

namespace fs = std::filesystem;
using testing::FakeFileManager;

constexpr const char* kRoot = "https://orvek.example";
const std::string kRefused = "{\"error\":\"opening this address is not allowed\"}";

// A fake browser and a fake folder handler: desktop files with scripts that
// record what they are given, defaults in a mimeapps.list, all in a data
// folder put first in XDG_DATA_DIRS before GIO reads it (before main).
struct FakeHandlers {
  fs::path root;
  fs::path browser_log;
  fs::path folder_log;
  FakeHandlers() {
    const char* home = std::getenv("HOME");
    root = fs::path(home != nullptr ? home : "/tmp") / "opener-handlers";
    const fs::path apps = root / "applications";
    fs::create_directories(apps);
    browser_log = root / "browser.log";
    folder_log = root / "folder.log";
    // Each launch appends one line, so the number of lines is the number of launches. The quotes
    // around $1 keep an address with a space or an ampersand on that one line.
    auto handler = [&](const std::string& name, const fs::path& log, const std::string& mime) {
      const fs::path script = root / name;
      std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
      ::chmod(script.c_str(), 0755);
      std::ofstream(apps / (name + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script.string()
          << " %u\nMimeType=" << mime << ";\n";
    };
    handler("fake-browser", browser_log, "x-scheme-handler/https;x-scheme-handler/http");
    handler("fake-folders", folder_log, "inode/directory");
    std::ofstream(apps / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
           "x-scheme-handler/http=fake-browser.desktop\ninode/directory=fake-folders.desktop\n";
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // Setting the variable replaces the built-in search path, so when it is unset or empty the two
    // standard folders are added by hand; otherwise the system's own data would drop out of the
    // search.
    const std::string rest = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    ::setenv("XDG_DATA_DIRS", (root.string() + ":" + rest).c_str(), 1);
  }
};

// A function-local static is built on the first call, whichever caller comes first, and every
// later call gets the same paths.
FakeHandlers& handlers() {
  static FakeHandlers h;
  return h;
}
[[maybe_unused]] const bool handlers_ready = (handlers(), true);

// A log that does not exist yet gives an empty list, so callers can poll before the first launch
// has written anything.
std::vector<std::string> lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Escapes the path the way a file URI needs: "talk one.mp4" ends as "talk%20one.mp4". A path GLib
// cannot convert gives an empty string.
std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri != nullptr ? uri : "";
  g_free(uri);
  return out;
}

// The await sits inside the try, so a rejected call comes back as {"error":...} in the text of a
// normal result; without it the promise would leave the block before rejecting.
JsResult op(WebApp& app, const std::string& call) {
  return run_js(app, "try { return {value: await " + call + "}; } catch (e) { return {error: e}; }");
}

// The address goes through a literal helper because one refused row holds a backslash, which plain
// JavaScript quotes would take as an escape and drop.
JsResult open_url(WebApp& app, const std::string& url) {
  return op(app, "orvek.opener.openUrl(" + platform::script_string_literal(url) + ")");
}

TEST(Opener, PageAddressesWithinTheSiteOnly) {
  WebApp& app = *shared().app;
  platform::register_opener(app, kRoot);
  const std::vector<std::string> opened = {"https://orvek.example", "https://orvek.example/terms",
                                           "https://orvek.example/usage?x=1"};
  for (const std::string& url : opened) EXPECT_EQ(open_url(app, url).text, "{\"value\":null}") << url;
  const char* refused[] = {
      "https://orvek.example:8443/terms",  "http://orvek.example/terms",   "https://other.example/",
      "https://orvek.example.evil.example/", "https://user@orvek.example/", "https://orvek.example@evil.example/",
      "https://orvek.example\\evil.example/", "javascript:alert(1)",        "file:///etc/passwd",
      "mailto:help@orvek.example",         "https://orvek.example/a/%2e%2e/x",
  };
  for (const char* url : refused) EXPECT_EQ(open_url(app, url).text, kRefused) << url;
  // A call without an address gets the same refusal as a bad address.
  EXPECT_EQ(op(app, "orvek.opener.openUrl()").text, kRefused);
  // Without a root nothing opens.
  platform::register_opener(app, "");
  for (const std::string& url : opened) EXPECT_EQ(open_url(app, url).text, kRefused) << url;

  ASSERT_TRUE(wait_until([&] { return lines(handlers().browser_log).size() >= opened.size(); }));
  auto seen = lines(handlers().browser_log);
  // The three launches are separate processes and may write in any order, so both lists are sorted
  // before they are compared.
  std::sort(seen.begin(), seen.end());
  auto expected = opened;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  fs::remove(handlers().browser_log);
}

TEST(Opener, NativeOpenAnswersOnTheMainThread) {
  WebApp& app = *shared().app;
  (void)app;
  int answers = 0;
  bool ok = false;
  // The calling thread has ended before the wait starts, so the answer cannot depend on it. The
  // callback writes plain locals without a lock, which relies on it running while the main thread
  // iterates its context in wait_until.
  std::thread([&] {
    platform::open_url("https://orvek.example/callback?code=1", [&](Status<std::string> s) {
      ok = s.ok();
      ++answers;
    });
  }).join();
  ASSERT_TRUE(wait_until([&] { return answers > 0; }));
  EXPECT_TRUE(ok);
  // The answer may come before the handler's script has written its line, so the log needs a wait
  // of its own.
  ASSERT_TRUE(wait_until([&] { return !lines(handlers().browser_log).empty(); }));
  EXPECT_EQ(lines(handlers().browser_log), std::vector<std::string>{"https://orvek.example/callback?code=1"});
  fs::remove(handlers().browser_log);
  // No handler for the scheme: the system's error text.
  answers = 0;
  std::string error;
  platform::open_url("orvek-none:x", [&](Status<std::string> s) {
    error = s.ok() ? "" : s.error();
    ++answers;
  });
  ASSERT_TRUE(wait_until([&] { return answers > 0; }));
  EXPECT_FALSE(error.empty());
}

// ShowItems when a file manager answers; else the parent folder with its
// default handler; never the file itself, even an executable.
TEST(Opener, RevealShowsTheFileOrOpensItsFolder) {
  WebApp& app = *shared().app;
  platform::register_opener(app, kRoot, 300ms);
  testing::TempDir dir;
  // The space and the non-ASCII character make the path pass through JavaScript quoting, URI
  // escaping and the handler's command line.
  const fs::path folder = dir / "clips \xE1\x88\xB0";
  fs::create_directory(folder);
  const fs::path clip = folder / "talk one.mp4";
  testing::write_bytes(clip, "x");
  // Running this script would create the marker file, so a missing marker shows that revealing it
  // did not start it.
  const fs::path program = folder / "run.sh";
  const fs::path marker = dir / "ran";
  testing::write_bytes(program, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  auto reveal = [&](const fs::path& path) {
    return op(app, "orvek.opener.revealItemInDir(" + platform::script_string_literal(path.string()) + ")").text;
  };
  // The log is not cleared between reveals, so n is the running total: 1, 2, then 3. The wait
  // accepts n or more, but the result needs exactly n, so a double launch fails.
  auto folder_opens = [&](std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return lines(handlers().folder_log).size() >= n; }));
    // GIO hands a local folder to the handler as its path.
    auto seen = lines(handlers().folder_log);
    return seen.size() == n && seen.back() == folder.string();
  };

  // No file manager on the bus.
  EXPECT_EQ(reveal(clip), "{\"value\":null}");
  EXPECT_TRUE(folder_opens(1));
  EXPECT_EQ(reveal(program), "{\"value\":null}");
  EXPECT_TRUE(folder_opens(2));
  EXPECT_FALSE(fs::exists(marker));

  {
    // One that never answers: the time-out, then the folder.
    FakeFileManager silent(FakeFileManager::Mode::Silent);
    // Owning a bus name is asynchronous; the wait also ends on an error, so a failed claim is
    // reported at once instead of after a minute.
    ASSERT_TRUE(wait_until([&] { return silent.owned() || !silent.error().empty(); })) << silent.error();
    ASSERT_TRUE(silent.owned()) << silent.error();
    EXPECT_EQ(reveal(clip), "{\"value\":null}");
    EXPECT_TRUE(folder_opens(3));
    // The request did reach the file manager, so the third folder launch was the fallback after
    // silence and not the path taken when nobody owns the name.
    ASSERT_EQ(silent.calls().size(), 1u);
  }
  {
    FakeFileManager files;
    ASSERT_TRUE(wait_until([&] { return files.owned() || !files.error().empty(); })) << files.error();
    ASSERT_TRUE(files.owned()) << files.error();
    EXPECT_EQ(reveal(clip), "{\"value\":null}");
    ASSERT_EQ(files.calls().size(), 1u);
    EXPECT_EQ(files.calls()[0].uris, std::vector<std::string>{file_uri(clip)});
    EXPECT_EQ(reveal(program), "{\"value\":null}");
    ASSERT_EQ(files.calls().size(), 2u);
    EXPECT_EQ(files.calls()[1].uris, std::vector<std::string>{file_uri(program)});
  }
  // Still the three launches from before: the two reveals the file manager answered added none.
  EXPECT_EQ(lines(handlers().folder_log).size(), 3u);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(op(app, "orvek.opener.revealItemInDir('relative/x')").text,
            "{\"error\":\"the path to show is not an absolute path\"}");
  fs::remove(handlers().folder_log);
}

}  // namespace
}  // namespace orvek::window_test
