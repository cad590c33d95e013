#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/account/session.h"
#include "app/shell/app_info.h"
#include "app/shell/local_service.h"
#include "app/shell/panel_style.h"
#include "app/shell/setup.h"
#include "app/shell/start.h"
#include "app/state/job_list.h"
#include "base/json_record.h"
#include "service/service_file.h"
#include "tests/app/app_support.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_files.h"

namespace orvek {
namespace setup_test_cases {
namespace {

using testing::RecordingApp;
using orvek::testing::read_bytes;
using orvek::testing::TempDir;
using orvek::testing::write_bytes;

// An account state over an in-memory store.
std::shared_ptr<AuthClient> test_auth_client(
    std::shared_ptr<testing::MemoryCredentialStore> store = std::make_shared<testing::MemoryCredentialStore>(),
    std::optional<Session> session = std::nullopt) {
  // The default arguments are evaluated anew for each call, so clients made without arguments
  // share no store and have no session.
  AuthConfig config;
  config.store = std::move(store);
  return std::make_shared<AuthClient>(std::move(config), std::move(session));
}

// Setup over stand-ins; what it called is recorded.
struct SetupRun {
  // Has to be set before run(), since the data_dir step hands it out as it is.
  std::filesystem::path data_dir;
  std::shared_ptr<AuthClient> auth = test_auth_client();
  // Starting the service fails unless a test sets a ServiceInfo here; setup must still succeed
  // with this failure.
  Result<ServiceInfo, std::string> service = fail(std::string("no port today"));

  std::vector<std::string> identified;
  std::vector<std::pair<bool, std::string>> opened;
  int key_reads = 0;
  // Filled by the callback that run() passes to setup_app, and still null if setup ended before
  // handing the state over.
  std::shared_ptr<AppState> managed;
  std::vector<Entry> resumed_list;
  int resumed = 0;

  // The steps hold a pointer to this object, so it must stay in place and outlive any setup that
  // uses them.
  SetupSteps steps() {
    // Starting from the program's own steps means that any step not replaced below runs for real.
    SetupSteps s = program_setup_steps();
    s.data_dir = [this]() -> Result<std::filesystem::path> { return data_dir; };
    s.load_session = [this] { return auth; };
    s.start_analytics = [](const std::filesystem::path&, bool) { return analytics_without_sender(false); };
    s.identify_user = [this](Analytics&, const std::string& id) { identified.push_back(id); };
    s.track_app_opened = [this](Analytics&, bool signed_in, std::string_view kind) {
      opened.emplace_back(signed_in, std::string(kind));
    };
    // Counts the lookup and then performs it against the client's store, so the credential kind
    // follows from what the test saved there.
    s.api_key = [this](const AuthClient& a) {
      ++key_reads;
      return get_api_key_entry(a);
    };
    s.start_local_service = [this](std::shared_ptr<AppHandle>, std::shared_ptr<AppState>) { return service; };
    s.resume_jobs = [this](std::shared_ptr<AppHandle>, std::shared_ptr<AppState> st) {
      ++resumed;
      // Handed over before the jobs resume.
      EXPECT_EQ(st, managed);
      // Copied at this moment, so a test sees the list as the jobs would resume from it.
      resumed_list = st->window_jobs.job_list;
    };
    return s;
  }

  Status<std::string> run() {
    auto app = std::make_shared<RecordingApp>();
    return setup_app(app, [this](std::shared_ptr<AppState> st) { managed = std::move(st); }, steps());
  }
};

// A session wins over a key: with both present the kind is "session" and the key isn't even read.
// The user is identified only when there is a session; without one the key is read once to tell
// "api_key" from "none".
TEST(Setup, CredentialKindOfAppOpened) {
  const struct {
    const char* name;
    bool session;
    bool key;
    const char* kind;
    int identify_calls;
    int key_reads;
  } rows[] = {
      {"session and key", true, true, "session", 1, 0},
      {"key only", false, true, "api_key", 0, 1},
      {"neither", false, false, "none", 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SetupRun run;
    run.data_dir = dir / "data";
    run.service = ServiceInfo{1, "s"};
    auto store = std::make_shared<testing::MemoryCredentialStore>();
    run.auth = test_auth_client(store, row.session ? std::optional<Session>(Session{"a", "r", 1, "user-7", "u@x.example"})
                                                   : std::nullopt);
    if (row.key) {
      ASSERT_TRUE(set_api_key_entry(*run.auth, "sk-test-key").ok());
    }
    ASSERT_TRUE(run.run().ok());
    ASSERT_EQ(run.opened.size(), 1u);
    EXPECT_EQ(run.opened[0].second, row.kind);
    // Made into a std::string so that the texts are compared and not the addresses of two
    // literals.
    EXPECT_EQ(run.opened[0].first, std::string(row.kind) == "session");
    EXPECT_EQ(static_cast<int>(run.identified.size()), row.identify_calls);
    if (row.identify_calls == 1) {
      EXPECT_EQ(run.identified[0], "user-7");
    }
    EXPECT_EQ(run.key_reads, row.key_reads);
  }
}

Entry entry(std::string id, EntryState state, std::uint64_t created) {
  Entry e;
  e.id = std::move(id);
  e.path = "/media/a.mp4";
  e.name = "a.mp4";
  e.created = created;
  e.state = state;
  return e;
}

// Of the three saved entries only the first is left to resume. The second is marked done but has
// no result file, and the third is 700000 seconds old, a little over eight days. Resuming goes
// ahead although the service failed to start, and that failure is one line on stderr.
TEST(Setup, RunningEntriesReachResumeAndTheStateIsManaged) {
  TempDir dir;
  SetupRun run;
  run.data_dir = dir / "data";
  const std::uint64_t now = unix_seconds_now();
  const std::vector<Entry> saved = {entry("job_17a0000000000001", EntryState::Running, now - 10),
                                    entry("job_17a0000000000002", EntryState::Done, now - 20),  // no result file
                                    entry("job_17a0000000000003", EntryState::Running, now - 700000)};  // too old
  std::filesystem::create_directory(run.data_dir);
  write_bytes(run.data_dir / "window-jobs.json", job_list_json(saved));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run.run().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "local service did not start: no port today\n");
  ASSERT_NE(run.managed, nullptr);
  EXPECT_EQ(run.resumed, 1);
  ASSERT_EQ(run.resumed_list.size(), 1u);
  EXPECT_EQ(run.resumed_list[0].id, "job_17a0000000000001");
  EXPECT_FALSE(run.managed->service.has_value());
  EXPECT_EQ(run.managed->data_dir, run.data_dir);
  EXPECT_EQ(run.managed->models_dir, run.data_dir / "models");
  // The list file is left until the list next changes; nothing else is written.
  EXPECT_EQ(read_bytes(run.data_dir / "window-jobs.json"), job_list_json(saved));
  EXPECT_FALSE(std::filesystem::exists(run.data_dir / "settings.json"));
}

TEST(Setup, ServiceInfoStoredAndDataFolderMade0700) {
  TempDir dir;
  SetupRun run;
  // Neither "a" nor "b" exists yet, so setup has to create the parent folder as well.
  run.data_dir = dir / "a" / "b";
  run.service = ServiceInfo{4242, "/x/service.json"};
  ASSERT_TRUE(run.run().ok());
  ASSERT_TRUE(run.managed->service.has_value());
  EXPECT_EQ(*run.managed->service, (ServiceInfo{4242, "/x/service.json"}));
  // The mask keeps the nine permission bits, so a set-group-ID bit inherited from a parent folder
  // doesn't disturb the comparison.
  EXPECT_EQ(std::filesystem::status(run.data_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(Setup, FailuresEndSetupBeforeAnythingStarts) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  SetupRun in_file;
  // The parent is a regular file, so the data folder can't be created, and setup must stop before
  // it reports an opening or hands over a state.
  in_file.data_dir = dir / "file" / "ai.orvek.captions";
  EXPECT_FALSE(in_file.run().ok());
  EXPECT_TRUE(in_file.opened.empty());
  EXPECT_EQ(in_file.managed, nullptr);

  SetupRun unresolved;
  auto steps = unresolved.steps();
  // Only this step is swapped, and its error must come back word for word.
  steps.data_dir = []() -> Result<std::filesystem::path> { return fail(std::string("no home folder")); };
  auto app = std::make_shared<RecordingApp>();
  auto status = setup_app(app, [](std::shared_ptr<AppState>) { ADD_FAILURE() << "managed"; }, steps);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no home folder");
}

// The real service start over damaged data folders: what service.json says,
// what listens and answers, and what app_info reports must agree.
TEST(Setup, AServiceThatCannotFullyStartIsReportedAsItIs) {
  // The rows separate two kinds of trouble. If only the folder queue is blocked, the service still
  // runs and is reported as started; if service.json can't be written, there must be no service at
  // all.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string stderr_start;
    bool started;
  } rows[] = {
      {"a file at jobs/inbox",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data / "jobs");
         write_bytes(data / "jobs" / "inbox", "x");
       },
       "local service started without its folder queue: ", true},
      {"a folder at service.json",
       [](const std::filesystem::path& data) { std::filesystem::create_directories(data / "service.json"); },
       "local service did not start: ", false},
      {"a link at jobs/active",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data / "jobs");
         std::filesystem::create_directory_symlink(data.parent_path(), data / "jobs" / "active");
       },
       "local service started without its folder queue: ", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SetupRun run;
    run.data_dir = dir / "data";
    std::filesystem::create_directories(run.data_dir);
    row.prepare(run.data_dir);
    auto steps = run.steps();
    steps.start_local_service = program_setup_steps().start_local_service;
    // The test process may already be listening on other ports, so a failed start is judged
    // against this set and not against an empty one.
    const std::set<std::uint16_t> listening_before = orvek::testing::listening_ports(::getpid());
    ::testing::internal::CaptureStderr();
    auto app = std::make_shared<RecordingApp>();
    ASSERT_TRUE(setup_app(app, [&](std::shared_ptr<AppState> st) { run.managed = std::move(st); }, steps).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can only match at the start, so this asks whether the
    // output begins with the expected text.
    EXPECT_EQ(err.rfind(row.stderr_start, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_NE(run.managed, nullptr);
    const AppInfo info = app_info(*run.managed);
    std::set<std::uint16_t> listening = orvek::testing::listening_ports(::getpid());
    if (!row.started) {
      EXPECT_FALSE(info.service);
      EXPECT_EQ(listening, listening_before);
      // Asks for a regular file because this row itself put a folder under that name, so a plain
      // existence check would always find something.
      EXPECT_FALSE(std::filesystem::is_regular_file(run.data_dir / "service.json"));
      EXPECT_FALSE(std::filesystem::exists(run.data_dir / "jobs" / "app.json"));
      continue;
    }
    ASSERT_TRUE(info.service);
    auto file = json::read_text<ServiceFile>(read_bytes(run.data_dir / "service.json"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->port, info.service->port);
    EXPECT_EQ(listening.count(file->port), 1u);
    // Connects with the port and token read from service.json, as another program would, which
    // shows that the file describes the service that is listening.
    orvek::testing::Connection c(file->port);
    ASSERT_TRUE(c.send(orvek::testing::request_text("GET", "/v1/status", {{"Authorization", "Bearer " + file->token}})));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // The panels see the program running.
    EXPECT_TRUE(orvek::testing::eventually([&] { return std::filesystem::exists(run.data_dir / "jobs" / "app.json"); }));
  }
}

// gtk_init switches to the user's locale; numbers in files must not follow it.
TEST(Setup, NumbersInFilesUnderAGermanLocale) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the first one returned.
  const std::string saved = before ? before : "C";
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup makes de_DE.UTF-8 with localedef";
  char probe[16];
  // Shows that plain printf formatting does write a comma here; otherwise the checks below could
  // pass without testing anything.
  std::snprintf(probe, sizeof probe, "%.2f", 0.83);
  EXPECT_STREQ(probe, "0,83");  // the locale is in force
  TempDir dir;
  std::filesystem::create_directory(dir / "jobs");
  const Settings settings = default_settings();
  ASSERT_TRUE(save_settings_file(dir.path(), settings).ok());
  write_panel_style(dir.path(), settings.style);
  const std::string settings_text = read_bytes(dir / "settings.json");
  const std::string style_text = read_bytes(dir / "jobs" / "style.json");
  // The locale applies to the whole process, so it is put back once both texts have been read.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_NE(settings_text.find("0.83"), std::string::npos) << settings_text;
  EXPECT_EQ(settings_text.find("0,83"), std::string::npos);
  // The default box_opacity is 0.6, which a locale-dependent writer would print as 0,6 and so
  // break the JSON.
  EXPECT_NE(style_text.find("0.6"), std::string::npos) << style_text;
  EXPECT_EQ(style_text.find("0,6"), std::string::npos);
}

}  // namespace
}  // namespace setup_test_cases
}  // namespace orvek
