// The program itself, started as a child on the test's display with its
// data in a temp folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>
#include <thread>
#include <ctime>

#include "base/json_record.h"
#include "engine/style.h"
#include "service/service_file.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_files.h"

namespace orvek::program_test {
namespace {

using orvek::testing::Child;
using orvek::testing::ChildEnv;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;
namespace fsys = std::filesystem;
}  // namespace

bool ask_to_close(unsigned long window);

namespace {

constexpr std::chrono::seconds kStartLimit{60};  // a hang guard, not a time goal

bool soon(const std::function<bool()>& done) { return orvek::testing::eventually(done, kStartLimit); }

// ask_to_close: what a window manager sends for the title bar's close
// button (x_close.cpp, so Xlib's macros stay out of the gtest headers).

std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The visible windows of a process.
std::vector<unsigned long> windows_of(pid_t pid, const std::string& name = "") {
  std::string command = "xdotool search --all --onlyvisible --pid " + std::to_string(pid);
  if (!name.empty()) command += " --name '" + name + "'";
  std::vector<unsigned long> ids;
  const std::string out = command_output(command + " 2>/dev/null");
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    ids.push_back(std::stoul(out.substr(at, end - at)));
  }
  return ids;
}

// The programs share the test's session bus; its secret service has an
// unlocked login keyring, so the start-up read never waits for a prompter.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Its keyring files go to a folder of the suite, not the display's data folder.
    keyring_home_ = new TempDir();
    const std::string command = "printf %s orvek-test-login | XDG_DATA_HOME='" + keyring_home_->path().string() +
                                "' gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                "gdbus wait --session --timeout 30 org.freedesktop.secrets";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete keyring_home_;
    keyring_home_ = nullptr;
  }
  static inline TempDir* keyring_home_ = nullptr;
};

struct Program {
  TempDir home;
  fsys::path data() const { return home / "data" / "ai.orvek.captions"; }
  ChildEnv env(std::vector<std::string> extra_unset = {}) const {
    ChildEnv e;
    e.set = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string()};
    e.unset = std::move(extra_unset);
    return e;
  }
  std::unique_ptr<Child> start(const ChildEnv& e, const std::string& program = ORVEK_PROGRAM, int n = 0) {
    return std::make_unique<Child>(std::vector<std::string>{program}, e,
                                   home / ("stderr-" + std::to_string(n) + ".txt"));
  }
};

// The main window, once the page has had its first answer (app.json or the
// service start is past, as setup has run).
std::optional<unsigned long> main_window_of(Child& child) {
  std::optional<unsigned long> found;
  soon([&] {
    if (child.exit_code(false)) return true;
    auto ids = windows_of(child.pid(), "^Orvek Lumetra$");
    if (!ids.empty()) found = ids.front();
    return found.has_value();
  });
  return found;
}

int close_and_wait(Child& child, unsigned long window) {
  EXPECT_TRUE(ask_to_close(window));
  return child.exit_code().value_or(-1);
}

fsys::perms perms_of(const fsys::path& p) { return fsys::status(p).permissions() & fsys::perms::all; }

TEST_F(ProgramTest, FirstStartOnACleanMachine) {
  Program p;
  auto child = p.start(p.env());
  const fsys::path app_json = p.data() / "jobs" / "app.json";
  ASSERT_TRUE(soon([&] { return fsys::exists(app_json) || child->exit_code(false); })) << child->stderr_text();
  auto window = main_window_of(*child);
  ASSERT_TRUE(window) << child->stderr_text();

  EXPECT_EQ(perms_of(p.data()), fsys::perms::owner_all);
  EXPECT_FALSE(fsys::exists(p.data() / "settings.json"));
  const fsys::path service_json = p.data() / "service.json";
  EXPECT_EQ(perms_of(service_json), fsys::perms::owner_read | fsys::perms::owner_write);
  auto service = json::read_text<ServiceFile>(read_bytes(service_json));
  ASSERT_TRUE(service.ok()) << read_bytes(service_json);
  EXPECT_EQ(service->pid, static_cast<std::uint32_t>(child->pid()));
  EXPECT_EQ(service->version, "0.2.1");
  EXPECT_EQ(service->token.size(), 64u);
  orvek::testing::Connection c(service->port);
  ASSERT_TRUE(c.send(orvek::testing::request_text("GET", "/v1/status", {{"Authorization", "Bearer " + service->token}})));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  for (const char* sub : {"inbox", "active", "out"}) EXPECT_TRUE(fsys::is_directory(p.data() / "jobs" / sub)) << sub;
  EXPECT_EQ(read_bytes(p.data() / "jobs" / "style.json"), json::to_pretty(default_style()));
  EXPECT_TRUE(std::regex_match(read_bytes(app_json),
                               std::regex(R"(\{"needs":"api_key","ready":false,"updated":[1-9][0-9]*,"version":"0\.2\.1"\})")))
      << read_bytes(app_json);

  const std::string geometry = command_output("xdotool getwindowgeometry " + std::to_string(*window));
  EXPECT_NE(geometry.find("Geometry: 1040x720"), std::string::npos) << geometry;
  // Kept beside the test program for a look by hand.
  command_output("ffmpeg -loglevel error -y -f x11grab -video_size 1280x800 -i \"$DISPLAY\" -frames:v 1 "
                 "program-first-start.png 2>&1");

  EXPECT_EQ(close_and_wait(*child, *window), 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
}

TEST_F(ProgramTest, StartFailuresAsTable) {
  const struct {
    const char* name;
    std::function<void(Program&)> prepare;
    std::vector<std::string> unset;
    std::string program;
    std::string stderr_start;  // the first line begins with it
    bool opens;                // the window opens and is closed by the test
    int code;
    std::function<void(Program&)> check;
  } rows[] = {
      {"no display", {}, {"DISPLAY", "WAYLAND_DISPLAY"}, ORVEK_PROGRAM, "error while running Orvek Lumetra: ", false,
       101, [](Program& p) { EXPECT_FALSE(fsys::exists(p.home / "data")); }},
      {"data home is a file", [](Program& p) { write_bytes(p.home / "data", "x"); }, {}, ORVEK_PROGRAM,
       "error while running Orvek Lumetra: ", false, 101, {}},
      {"a folder at service.json",
       [](Program& p) { fsys::create_directories(p.data() / "service.json"); }, {}, ORVEK_PROGRAM,
       "local service did not start: ", true, 0,
       [](Program& p) { EXPECT_FALSE(fsys::exists(p.data() / "jobs")); }},
      // HTTP works without the folder queue: started, with the part that is off.
      {"a file at jobs",
       [](Program& p) {
         fsys::create_directories(p.data());
         write_bytes(p.data() / "jobs", "x");
       },
       {}, ORVEK_PROGRAM, "local service started without its folder queue: ", true, 0,
       [](Program& p) {
         EXPECT_TRUE(fsys::exists(p.data() / "service.json"));
         EXPECT_TRUE(fsys::is_regular_file(p.data() / "jobs"));
       }},
      {"a context builder that throws", {}, {}, ORVEK_CONTEXT_THROW_CHILD,
       "the generated application context failed during its creation\n", false, 101, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Program p;
    if (row.prepare) row.prepare(p);
    auto child = p.start(p.env(row.unset), row.program);
    int code = -1;
    if (row.opens) {
      auto window = main_window_of(*child);
      ASSERT_TRUE(window) << child->stderr_text();
      code = close_and_wait(*child, *window);
    } else {
      code = child->exit_code().value_or(-1);
    }
    EXPECT_EQ(code, row.code);
    const std::string err = child->stderr_text();
    EXPECT_EQ(err.rfind(row.stderr_start, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (row.check) row.check(p);
  }
}

// Every file of the folder with its bytes, but the status record that the
// first copy rewrites every few seconds.
std::map<std::string, std::string> files_of(const fsys::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    const std::string rel = fsys::relative(e.path(), dir).string();
    if (rel == "jobs/app.json" || rel == "jobs/app.json.tmp") continue;
    out[rel] = e.is_regular_file() ? read_bytes(e.path()) : "<folder>";
  }
  return out;
}

TEST_F(ProgramTest, SecondStartWhileTheFirstRuns) {
  Program p;
  auto first = p.start(p.env(), ORVEK_PROGRAM, 1);
  auto window = main_window_of(*first);
  ASSERT_TRUE(window) << first->stderr_text();
  ASSERT_TRUE(soon([&] { return fsys::exists(p.data() / "jobs" / "app.json"); }));
  ASSERT_FALSE(first->exit_code(false)) << first->stderr_text();
  const auto before = files_of(p.data());

  auto second = p.start(p.env(), ORVEK_PROGRAM, 2);
  std::vector<unsigned long> dialog;
  ASSERT_TRUE(soon([&] {
    dialog = windows_of(second->pid());
    return !dialog.empty() || second->exit_code(false);
  }));
  ASSERT_FALSE(dialog.empty()) << second->stderr_text();
  EXPECT_EQ(second->stderr_text(), "Orvek Lumetra is already running.\n");
  EXPECT_TRUE(ask_to_close(dialog.front()));
  EXPECT_EQ(second->exit_code(), 1);
  EXPECT_EQ(files_of(p.data()), before);

  EXPECT_EQ(close_and_wait(*first, *window), 0) << first->stderr_text();
  auto third = p.start(p.env(), ORVEK_PROGRAM, 3);
  auto again = main_window_of(*third);
  ASSERT_TRUE(again) << third->stderr_text();
  EXPECT_EQ(close_and_wait(*third, *again), 0);
  EXPECT_EQ(third->stderr_text(), "");
}

// Some ten seconds after the page's last message WebKit releases the script
// context that carried it (seen at 15 s after start); the program runs on,
// silent, and closes as usual.
TEST_F(ProgramTest, AQuietWindowRunsOnPastItsScriptContextRelease) {
  Program p;
  auto child = p.start(p.env());
  auto window = main_window_of(*child);
  ASSERT_TRUE(window) << child->stderr_text();
  ASSERT_TRUE(soon([&] { return fsys::exists(p.data() / "jobs" / "app.json"); }));
  std::this_thread::sleep_for(std::chrono::seconds(25));
  ASSERT_FALSE(child->exit_code(false)) << child->stderr_text();
  EXPECT_EQ(close_and_wait(*child, *window), 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
}

// The quit from the page and a close with nothing unfinished both end with
// 0, the exit callback having run once (the program copy logs each run).
// Every way out ends through the exit callback, once, with code 0: the
// page's quit, the window's close, and the signals of a session end, `kill`
// and Ctrl+C.
TEST_F(ProgramTest, EveryWayOutRunsTheExitCallbackOnce) {
  enum class Way { QuitFromPage, WindowClose, Signal };
  const struct {
    const char* name;
    Way way;
    int number;
  } rows[] = {
      {"quit_app from the page", Way::QuitFromPage, 0}, {"window close", Way::WindowClose, 0},
      {"SIGTERM", Way::Signal, SIGTERM},           {"SIGINT", Way::Signal, SIGINT},
      {"SIGHUP", Way::Signal, SIGHUP},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Program p;
    const fsys::path log = p.home / "exit-log.txt";
    std::vector<std::string> command = {ORVEK_PROGRAM_CHILD, "--exit-log", log.string()};
    if (row.way == Way::QuitFromPage) command.push_back("--quit-on-first-answer");
    Child child(command, p.env(), p.home / "stderr.txt");
    int code = -1;
    if (row.way == Way::QuitFromPage) {
      code = child.exit_code().value_or(-1);
    } else {
      auto window = main_window_of(child);
      ASSERT_TRUE(window) << child.stderr_text();
      if (row.way == Way::WindowClose) {
        code = close_and_wait(child, *window);
      } else {
        ASSERT_EQ(::kill(child.pid(), row.number), 0);
        code = child.exit_code().value_or(-1);
      }
    }
    EXPECT_EQ(code, 0) << child.stderr_text();
    EXPECT_EQ(fsys::exists(log) ? read_bytes(log) : "", "exit callback\n");
    EXPECT_TRUE(fsys::exists(p.data() / "service.json"));
  }
}

// A signal at any moment of the start still ends the program.
TEST_F(ProgramTest, ASignalDuringTheStartStillEndsTheProgram) {
  for (const int after_ms : {0, 50, 200, 600}) {
    SCOPED_TRACE(after_ms);
    Program p;
    Child child({ORVEK_PROGRAM_CHILD}, p.env(), p.home / "stderr.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    std::optional<int> code;
    EXPECT_TRUE(soon([&] { return (code = child.exit_code(false)).has_value(); })) << child.stderr_text();
    EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code.value_or(-1) << child.stderr_text();
  }
}

bool raise_own_open_file_limit(rlim_t wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

ServiceFile service_file_of(const Program& p) {
  auto service = json::read_text<ServiceFile>(read_bytes(p.data() / "service.json"));
  EXPECT_TRUE(service.ok()) << read_bytes(p.data() / "service.json");
  return service.ok() ? *service : ServiceFile{};
}

bool status_answers(const ServiceFile& service) {
  orvek::testing::Connection c(service.port);
  if (!c.ok() ||
      !c.send(orvek::testing::request_text("GET", "/v1/status", {{"Authorization", "Bearer " + service.token}}))) {
    return false;
  }
  auto reply = c.read_reply(false, std::chrono::seconds(5));
  return reply && reply->status == 200;
}

// A folder job's status file once it shows a finished state.
std::optional<std::string> finished_status(const fsys::path& file) {
  std::error_code ec;
  if (!fsys::exists(file, ec)) return std::nullopt;
  const std::string text = read_bytes(file);
  for (const char* state : {R"("state":"done")", R"("state":"failed")", R"("state":"cancelled")"}) {
    if (text.find(state) != std::string::npos) return text;
  }
  return std::nullopt;
}

std::string folder_request(const fsys::path& media) {
  return R"({"media":[{"path":")" + media.string() + R"("}]})";
}

// Started with a soft limit of 256 open files, the program takes more idle
// connections on both of its ports than that, and goes on: a job beside the
// flood ends, the service answers once it is over, the window closes as usual.
TEST_F(ProgramTest, IdleConnectionFloodsOnBothPortsUnderALowLimit) {
  ASSERT_TRUE(raise_own_open_file_limit(4096)) << "the test needs 4,096 descriptors of its own";
  Program p;
  const fsys::path tone = orvek::testing::make_tone(p.home / "tone.wav");
  auto child = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/prlimit", "--nofile=256:", "--", ORVEK_PROGRAM},
                                       p.env(), p.home / "stderr-flood.txt");
  auto window = main_window_of(*child);
  ASSERT_TRUE(window) << child->stderr_text();
  ASSERT_TRUE(soon([&] { return fsys::exists(p.data() / "jobs" / "app.json"); }));
  const ServiceFile service = service_file_of(p);
  std::set<std::uint16_t> ports = orvek::testing::listening_ports(child->pid());
  ASSERT_EQ(ports.size(), 2u) << "the service and the asset server";
  ASSERT_EQ(ports.count(service.port), 1u);
  ports.erase(service.port);
  const std::uint16_t asset_port = *ports.begin();

  // Without an account the job fails the same way with or without a flood.
  write_bytes(p.data() / "jobs" / "inbox" / "before-flood.json", folder_request(tone));
  std::optional<std::string> before;
  ASSERT_TRUE(soon([&] { return (before = finished_status(p.data() / "jobs" / "out" / "before-flood.status.json")).has_value(); }));

  std::vector<orvek::testing::Connection> flood;
  for (const std::uint16_t port : {service.port, asset_port}) {
    for (int i = 0; i < 600; ++i) {
      flood.emplace_back(port);
      ASSERT_TRUE(flood.back().ok()) << "connection " << i << " to " << port;
    }
  }
  // The last of each is over its port's cap: once it is closed, every one
  // before it has been taken or closed too.
  EXPECT_TRUE(flood[599].closed_within(std::chrono::seconds(30)));
  EXPECT_TRUE(flood[1199].closed_within(std::chrono::seconds(30)));
  write_bytes(p.data() / "jobs" / "inbox" / "during-flood.json", folder_request(tone));
  std::optional<std::string> during;
  ASSERT_TRUE(soon([&] {
    return child->exit_code(false) || (during = finished_status(p.data() / "jobs" / "out" / "during-flood.status.json"));
  })) << child->stderr_text();
  ASSERT_FALSE(child->exit_code(false)) << child->stderr_text();
  const auto same_but_id = [](std::string text, const std::string& id) {
    const std::size_t at = text.find(id);
    if (at != std::string::npos) text.erase(at, id.size());
    return text;
  };
  EXPECT_EQ(same_but_id(*during, "during-flood"), same_but_id(*before, "before-flood"));

  flood.clear();
  EXPECT_TRUE(soon([&] { return status_answers(service); }));
  EXPECT_EQ(close_and_wait(*child, *window), 0) << child->stderr_text();
  EXPECT_EQ(child->stderr_text(), "");
}

// The data folder moved aside while the program runs: the first copy stops
// writing and ends with its message, and the second copy alone owns the new
// folder and its inbox.
TEST_F(ProgramTest, MovingTheDataFolderAsideEndsTheFirstCopy) {
  const std::string message =
      "The data folder of Orvek Lumetra was moved or deleted while it was running. Start it again.";
  Program p;
  const fsys::path tone = orvek::testing::make_tone(p.home / "tone.wav");
  auto first = p.start(p.env(), ORVEK_PROGRAM, 1);
  auto window = main_window_of(*first);
  ASSERT_TRUE(window) << first->stderr_text();
  ASSERT_TRUE(soon([&] { return fsys::exists(p.data() / "jobs" / "app.json"); }));

  const fsys::path moved = p.home / "moved-aside";
  fsys::rename(p.data(), moved);
  ASSERT_TRUE(soon([&] { return first->stderr_text().find(message) != std::string::npos || first->exit_code(false); }))
      << first->stderr_text();
  EXPECT_EQ(first->stderr_text(), message + "\n");
  const auto kept = files_of(moved);

  auto second = p.start(p.env(), ORVEK_PROGRAM, 2);
  auto second_window = main_window_of(*second);
  ASSERT_TRUE(second_window) << second->stderr_text();
  ASSERT_TRUE(soon([&] { return fsys::exists(p.data() / "jobs" / "app.json"); }));
  write_bytes(p.data() / "jobs" / "inbox" / "after-move.json", folder_request(tone));
  ASSERT_TRUE(soon([&] { return finished_status(p.data() / "jobs" / "out" / "after-move.status.json").has_value(); }));
  // The first copy wrote nothing more, neither in its old folder nor in the new one.
  EXPECT_EQ(files_of(moved), kept);
  EXPECT_FALSE(fsys::exists(moved / "jobs" / "out" / "after-move.status.json"));
  EXPECT_EQ(first->stderr_text(), message + "\n");

  // The message dialog; the first copy ends with 1 once it is closed.
  std::vector<unsigned long> dialog;
  ASSERT_TRUE(soon([&] {
    dialog = windows_of(first->pid());
    std::erase(dialog, *window);
    return !dialog.empty() || first->exit_code(false);
  }));
  ASSERT_FALSE(dialog.empty());
  EXPECT_TRUE(ask_to_close(dialog.front()));
  EXPECT_EQ(first->exit_code(), 1);
  EXPECT_EQ(close_and_wait(*second, *second_window), 0) << second->stderr_text();
  EXPECT_EQ(second->stderr_text(), "");
}

}  // namespace
}  // namespace orvek::program_test
