// The account commands through the dispatcher: the fake authentication
// service, the in-memory store, the analytics ingestion fake (events read
// after a flush) and the browser stand-in as the opener.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/account/commands.h"
#include "app/account/google.h"
#include "app/account/session.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "base/url.h"
#include "tests/app/account/account_support.h"
#include "tests/app/analytics/analytics_support.h"
#include "tests/app/app_support.h"
#include "tests/fakes/browser.h"

namespace orvek {
namespace {

using testing::TempDir;
using testing::error_reply;
using testing::value_reply;
using platform::CredentialError;
using platform::CredentialErrorKind;
using StoreOp = testing::MemoryCredentialStore::Op;
using namespace std::chrono_literals;

// The two errors have different texts so that a test in which both deletes fail can tell which one
// the command reports.
const CredentialError kLocked{CredentialErrorKind::NoAccess, "the keyring is locked", {}, 0};
const CredentialError kBroken{CredentialErrorKind::PlatformFailure, "the service went away", {}, 0};
constexpr std::string_view kNoBrowser = "no browser is set up to open web pages";

// The browser stand-in as the opener. Each open takes the next way (the
// last one repeats): follow the address on a thread of its own, answer ok
// and never come back (a user still at Google), or fail.
class StandInOpener {
 public:
  enum class Way { Follow, Stay, Fail };

  // Destroying a std::thread that can still be joined ends the program, and the browser threads
  // use mutex_ and visits_, so they must finish before the members go.
  ~StandInOpener() { join(); }

  // The list must not be empty, because each open reads its first entry. Set it before the sign-in
  // starts.
  void set_ways(std::vector<Way> ways) {
    std::lock_guard lock(mutex_);
    ways_ = std::move(ways);
  }
  // The returned function holds this, so the object must outlive every sign-in that uses it. The
  // mutex stays locked while Fail and Stay call done, so done must not call back into this object.
  UrlOpener opener() {
    return [this](std::string url, platform::OpenDone done) {
      std::unique_lock lock(mutex_);
      const Way way = ways_.front();
      // With {Stay, Follow} the first open takes Stay and removes it; the second and later ones
      // take Follow, which is never removed.
      if (ways_.size() > 1) ways_.erase(ways_.begin());
      urls_.push_back(url);
      // A waiter needs the mutex to go on, so wait_for_opens returns only after this open has
      // released it. By then a Stay or Fail answer has already been given.
      changed_.notify_all();
      switch (way) {
        case Way::Fail: done(fail(std::string(kNoBrowser))); return;
        case Way::Stay: done(Ok{}); return;
        case Way::Follow:
          // The visit runs on its own thread so that the opener can return and the sign-in can
          // wait for the browser to come back. url and done are copied because the thread outlives
          // this call. The lock is taken only after the visit, so other opens are not held up by
          // it.
          browsers_.emplace_back([this, url, done] {
            done(Ok{});
            testing::BrowserVisit visit = testing::browse(url);
            std::lock_guard inner(mutex_);
            visits_.push_back(std::move(visit));
          });
          return;
      }
    };
  }
  // Bounded, so a broken test ends instead of hanging.
  bool wait_for_opens(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return urls_.size() >= count; });
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  // Takes the threads out under the lock but joins them without it: each one locks mutex_ to store
  // its visit, so joining under the lock would deadlock. A second call finds an empty list, so
  // both ~World and the destructor may call this.
  void join() {
    std::vector<std::thread> browsers;
    {
      std::lock_guard lock(mutex_);
      browsers.swap(browsers_);
    }
    for (auto& t : browsers) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Way> ways_{Way::Follow};
  std::vector<std::string> urls_;
  std::vector<std::thread> browsers_;
  std::vector<testing::BrowserVisit> visits_;
};

// The loopback port that an authorize address sends the browser back to.
std::uint16_t return_port(const std::string& authorize_url) {
  // The authorize address carries a second address in redirect_to, and the port is read from that
  // one's query: port=50123 there gives 50123. The result is 0 when an address cannot be read or
  // the port is absent, so callers that rely on the port should check for 0.
  auto url = normalize_url(authorize_url);
  if (!url) return 0;
  auto inner = normalize_url(find_query_param(*url, "redirect_to").value_or(""));
  if (!inner) return 0;
  return static_cast<std::uint16_t>(std::stoul(find_query_param(*inner, "port").value_or("0")));
}

// One application: the account over the fakes, analytics to the ingestion
// fake, and the dispatcher with its table.
class World {
 public:
  World() {
    EXPECT_TRUE(auth_fake.cloud().running()) << auth_fake.cloud().start_error();
    EXPECT_TRUE(ingest.cloud().running()) << ingest.cloud().start_error();
    AccountTestHooks hooks = testing::hooks_for(auth_fake, memory);
    hooks.settings.site_base_url = auth_fake.cloud().local_url();
    auth = load_session_for_tests(std::move(hooks));
    // Sent only by a flush.
    analytics = start_analytics_for_tests(dir.path(), true, testing::hooks_for(ingest, std::chrono::hours(1), 10s));
    state = testing::make_state(dir.path(), {}, auth, default_settings(), analytics);
    dispatcher = std::make_shared<Dispatcher>(command_table());
    dispatcher->attach(std::make_shared<testing::RecordingApp>());
    dispatcher->manage(state);
    // The row as the table has it, with the stand-in in place of the system's opener.
    dispatcher->row("sign_in_google")->handler = [this](Invocation& inv) {
      // Called on each dispatch, so the opener is made afresh for every sign-in and takes the next
      // of the ways set in browser.
      auto account = sign_in_google(inv.state(), browser.opener());
      return account ? Outcome::json(serialize_account(*account)) : Outcome::error(account.error());
    };
  }
  // Waits up to 10 s for the task threads, so a stuck one cannot hang the test run. The browser
  // threads are joined here too, while the fake they visit is still running.
  ~World() {
    // Task threads hold the dispatcher until they end; the fakes go after them.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (dispatcher.use_count() > 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    browser.join();
  }
  // The sign_in_google handler holds this, so a copy would share a handler that points at the
  // first World.
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::string call(const std::string& name, const std::string& payload = "{}") {
    return testing::call_awaited(*dispatcher, name, payload);
  }
  std::shared_ptr<testing::AwaitedReply> start(const std::string& name, const std::string& payload = "{}") {
    return testing::dispatch_awaited(*dispatcher, name, payload);
  }
  // The events recorded since the last look.
  std::vector<json::Value> new_events() {
    // Events reach the ingestion fake only after a flush. The fake's list keeps growing, so
    // seen_events_ marks where the last look ended: with 3 seen and 5 recorded, the events at
    // index 3 and 4 are returned.
    EXPECT_TRUE(flush_analytics(*analytics, 10s));
    std::vector<json::Value> all = ingest.events();
    std::vector<json::Value> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_events_), all.end());
    seen_events_ = all.size();
    return fresh;
  }
  AccountInfo sign_in(const std::string& email = "ann@example.com") {
    // Signs in through the AuthClient directly, not through the commands, so a set-up does not
    // depend on the commands under test.
    auto account = testing::sign_in_by_mail(auth_fake, *auth, email);
    EXPECT_TRUE(account.ok()) << (account ? "" : account.error());
    return account ? *account : AccountInfo{};
  }
  // Compares the path without its query, so "/auth/v1/logout" also finds the requests sent with
  // ?scope=local.
  std::vector<testing::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : auth_fake.cloud().requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  bool stored(std::string_view entry) const { return memory->get(kCredentialService, entry).has_value(); }
  // Writes straight to the store. Going through set_api_key would also end a session, and some
  // cases need a key and a session side by side.
  void put_key(std::string key = "key-1") { memory->put(kCredentialService, kApiKeyEntry, std::move(key)); }

  // Members are destroyed in reverse order: the dispatcher goes first, the fakes and the folder
  // last. Keep the fakes declared before whatever sends to them.
  TempDir dir;
  testing::FakeAuth auth_fake{std::string(testing::kTestPublishableKey)};
  testing::FakeIngestion ingest{testing::kTestProjectKey};
  std::shared_ptr<testing::MemoryCredentialStore> memory = std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<AuthClient> auth;
  std::shared_ptr<Analytics> analytics;
  std::shared_ptr<AppState> state;
  StandInOpener browser;
  std::shared_ptr<Dispatcher> dispatcher;
  std::map<std::string, std::string> notes;  // what a row's set-up wants its check to see

 private:
  std::size_t seen_events_ = 0;
};

std::vector<std::string> names_of(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(testing::event_name(e));
  return out;
}

// A value that is not a string comes back in angle brackets, so the number 7 reads "<7>". It
// cannot pass for the text "7", and a failed check shows what was there.
std::string text_prop(const json::Value& event, std::string_view key) {
  const json::Value& v = testing::prop(event, key);
  return v.kind() == json::Kind::String ? v.as_string() : "<" + json::to_compact(v) + ">";
}

// The fake derives the user id from the address, so the expected reply can be built before anyone
// has signed in.
std::string account_reply(const std::string& email) {
  return value_reply(serialize_account(AccountInfo{testing::FakeAuth::user_id_for(email), email}));
}

// One command from a prepared state: its reply, the events it recorded (in
// order) and what else must hold afterwards.
struct Case {
  const char* what;
  std::function<void(World&)> before;
  const char* command;
  const char* payload;
  std::string reply;
  std::vector<std::string> events;
  std::function<void(World&, const std::vector<json::Value>&)> after;
};

// Every case gets a World of its own, so faults, keys and sessions do not leak into the next. The
// events are compared as a complete list in order, so an extra event fails the case too. A failed
// ASSERT inside after ends only that callback, and the remaining cases still run.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    if (c.before) c.before(w);
    w.new_events();  // what the set-up recorded is not the command's
    EXPECT_EQ(w.call(c.command, c.payload), c.reply);
    const std::vector<json::Value> events = w.new_events();
    EXPECT_EQ(names_of(events), c.events);
    if (c.after) c.after(w, events);
  }
}

// The tests never give this address to the fake, so it must stay the one the fake itself signs in
// at Google.
const std::string kGoogleEmail = "g.user@example.com";

TEST(AccountCommands, EdgeCases) {
  run_cases({
      {"a blank key", [](World& w) { w.sign_in(); }, "set_api_key", R"({"key":" \t\n "})",
       error_reply("the API key is empty"), {},
       [](World& w, auto&) {
         // A key of nothing but blanks is refused before anything changes: the user stays signed
         // in and no key is stored.
         EXPECT_TRUE(w.requests_to("/auth/v1/logout").empty());
         EXPECT_TRUE(current_account(*w.auth).has_value());
         EXPECT_FALSE(w.stored(kApiKeyEntry));
       }},
      {"a key while signed in",
       [](World& w) {
         w.sign_in();
         // Noted before the command runs, because afterwards the session is gone and the install
         // id has changed.
         w.notes["bearer"] = "Bearer " + w.auth->session()->access_token;
         w.notes["install"] = w.analytics->identity().install_id;
       },
       "set_api_key", R"({"key":"  key-2 "})", value_reply("null"), {"setting_changed"},
       [](World& w, const std::vector<json::Value>& events) {
         EXPECT_EQ(text_prop(events[0], "setting"), "credential");
         EXPECT_EQ(text_prop(events[0], "value"), "api_key");
         // The event still carries the old install id, so it is recorded before the identity is
         // renewed; the call further down shows the new one.
         EXPECT_EQ(text_prop(events[0], "distinct_id"), w.notes["install"]);
         auto logouts = w.requests_to("/auth/v1/logout");
         ASSERT_EQ(logouts.size(), 1u);
         EXPECT_EQ(testing::bearer_of(logouts[0]), w.notes["bearer"]);
         EXPECT_EQ(w.auth_fake.live_sessions(), 0u);
         EXPECT_FALSE(w.stored(kSessionEntry));
         // The key was given with blanks around it and is stored trimmed.
         EXPECT_EQ(w.memory->get(kCredentialService, kApiKeyEntry), "key-2");
         // Later events carry a new identity.
         EXPECT_EQ(w.call("send_sign_in_code", R"({"email":"nope"})"),
                   error_reply(std::string(kBadEmailAddress)));
         auto later = w.new_events();
         ASSERT_EQ(later.size(), 1u);
         EXPECT_NE(text_prop(later[0], "distinct_id"), w.notes["install"]);
         EXPECT_EQ(text_prop(later[0], "distinct_id"), w.analytics->identity().install_id);
         const std::string info = w.call("app_info");
         EXPECT_NE(info.find(R"("has_api_key":true,"account":null)"), std::string::npos) << info;
       }},
      {"a malformed address", nullptr, "send_sign_in_code", R"({"email":"ann@@example"})",
       error_reply(std::string(kBadEmailAddress)), {"operation_failed"},
       [](World& w, const std::vector<json::Value>& events) {
         EXPECT_EQ(text_prop(events[0], "feature"), "auth");
         EXPECT_EQ(text_prop(events[0], "stage"), "send_code");
         EXPECT_TRUE(w.requests_to("/auth/v1/otp").empty());
         // The feature counts as used even though the address was refused and no request went out.
         EXPECT_EQ(w.analytics->used_features(), std::vector<std::string>{"sign_in"});
       }},
      {"a refusal at Google", [](World& w) { w.auth_fake.refuse_google(); }, "sign_in_google", "{}",
       error_reply(std::string(kGoogleRefused)), {"sign_in_started", "sign_in_cancelled"},
       [](World& w, const std::vector<json::Value>& events) {
         EXPECT_EQ(text_prop(events[0], "method"), "google");
         EXPECT_EQ(text_prop(events[1], "method"), "google");
         // Refusing at Google is recorded as sign_in_cancelled, not as operation_failed, and
         // leaves nobody signed in.
         EXPECT_FALSE(current_account(*w.auth).has_value());
       }},
      {"a sign-in with a stored key", [](World& w) { w.put_key(); }, "sign_in_google", "{}",
       account_reply(kGoogleEmail), {"sign_in_started", "$identify", "sign_in_succeeded"},
       [](World& w, const std::vector<json::Value>& events) {
         // A stored key and a session exclude each other: signing in removes the key, just as
         // setting a key ends the session.
         EXPECT_FALSE(w.stored(kApiKeyEntry));
         EXPECT_TRUE(w.stored(kSessionEntry));
         EXPECT_EQ(text_prop(events[2], "method"), "google");
         // $identify comes before the success event, which therefore already carries the user's
         // id.
         EXPECT_EQ(text_prop(events[2], "distinct_id"), testing::FakeAuth::user_id_for(kGoogleEmail));
       }},
      {"a sign-out with nothing stored", nullptr, "sign_out", "{}", value_reply("null"), {"signed_out"},
       [](World& w, const std::vector<json::Value>& events) {
         EXPECT_EQ(text_prop(events[0], "auth_event"), "SIGNED_OUT");
         // Without a session there is nothing to end at the service, so no logout is sent, but the
         // event is recorded all the same.
         EXPECT_TRUE(w.requests_to("/auth/v1/logout").empty());
         EXPECT_EQ(w.memory->size(), 0u);
       }},
      {"a sign-out with a key that stays",
       [](World& w) {
         w.sign_in();
         w.put_key();
         // Set after put_key and limited to the key's entry, so the session's delete still works
         // and only the key's fails.
         w.memory->fail_entry_on(StoreOp::Remove, kApiKeyEntry, kBroken);
       },
       "sign_out", "{}", error_reply(kBroken.text()), {"signed_out"},
       [](World& w, auto&) {
         // The command reports an error, yet the session has ended here, in the store and at the
         // service.
         EXPECT_FALSE(current_account(*w.auth).has_value());
         EXPECT_FALSE(w.stored(kSessionEntry));
         EXPECT_EQ(w.requests_to("/auth/v1/logout").size(), 1u);
         EXPECT_EQ(w.auth_fake.live_sessions(), 0u);
       }},
  });
}

// A session that the store keeps after its delete would sign the user back
// in at the next start: the commands say so, and every step still runs.
TEST(AccountCommands, AStoredSessionThatStaysIsReported) {
  run_cases({
      {"sign-out", [](World& w) {
         w.sign_in();
         w.memory->fail_entry_on(StoreOp::Remove, kSessionEntry, kLocked);
       },
       "sign_out", "{}", error_reply(kLocked.text()), {"signed_out"},
       [](World& w, auto&) {
         EXPECT_FALSE(current_account(*w.auth).has_value());
         // The user is signed out in memory although the entry is still in the store, which is why
         // the reply must be an error.
         EXPECT_TRUE(w.stored(kSessionEntry));
         EXPECT_EQ(w.requests_to("/auth/v1/logout").size(), 1u);
         EXPECT_EQ(w.auth_fake.live_sessions(), 0u);
         // The refused session delete, then the key's, which ran and found nothing.
         EXPECT_EQ(w.memory->counts().removes, 2u);
       }},
      {"sign-out, both deletes refused", [](World& w) {
         w.sign_in();
         w.put_key();
         // With both deletes refused the reply carries kLocked, the session's error, and not the
         // key's.
         w.memory->fail_entry_on(StoreOp::Remove, kSessionEntry, kLocked);
         w.memory->fail_entry_on(StoreOp::Remove, kApiKeyEntry, kBroken);
       },
       "sign_out", "{}", error_reply(kLocked.text()), {"signed_out"},
       [](World& w, auto&) {
         EXPECT_FALSE(current_account(*w.auth).has_value());
         EXPECT_TRUE(w.stored(kApiKeyEntry));
       }},
      {"a new key", [](World& w) {
         w.sign_in();
         w.notes["install"] = w.analytics->identity().install_id;
         w.memory->fail_entry_on(StoreOp::Remove, kSessionEntry, kLocked);
       },
       "set_api_key", R"({"key":"key-3"})", error_reply(kLocked.text()), {"setting_changed"},
       [](World& w, auto&) {
         // The new key is saved even though the command answers with an error; the error is about
         // the old session only.
         EXPECT_EQ(w.memory->get(kCredentialService, kApiKeyEntry), "key-3");
         EXPECT_FALSE(current_account(*w.auth).has_value());
         EXPECT_EQ(w.requests_to("/auth/v1/logout").size(), 1u);
         EXPECT_NE(w.analytics->identity().install_id, w.notes["install"]);
       }},
      {"a new key over a session left in the store",
       [](World& w) {
         // Written after the client was loaded, so nobody is signed in. The error in the reply
         // shows that set_api_key deletes the stored entry even without a session in memory.
         w.memory->put(kCredentialService, kSessionEntry, "left");
         w.memory->fail_entry_on(StoreOp::Remove, kSessionEntry, kLocked);
       },
       "set_api_key", R"({"key":"key-4"})", error_reply(kLocked.text()), {"setting_changed"},
       [](World& w, auto&) { EXPECT_EQ(w.memory->get(kCredentialService, kApiKeyEntry), "key-4"); }},
  });
}

// A store that throws is a failed store: one text, and the next command works.
TEST(AccountCommands, AThrowingStoreGivesATextAndTheProgramGoesOn) {
  const std::string fault = error_reply("Platform secure storage failure: credential store fault");
  struct Row {
    testing::MemoryCredentialStore::Op op;
    const char* command;
    const char* payload;
  };
  // Each command meets the operation it depends on: sign_out removes entries, and set_api_key
  // writes one.
  for (const Row& r : {Row{testing::MemoryCredentialStore::Op::Remove, "sign_out", "{}"},
                       Row{testing::MemoryCredentialStore::Op::Write, "set_api_key", R"({"key":"k"})"}}) {
    SCOPED_TRACE(r.command);
    World w;
    w.sign_in();
    w.memory->throw_on(r.op);
    EXPECT_EQ(w.call(r.command, r.payload), fault);
    w.memory->clear_faults();
    // The same command in the same World must now succeed, which shows that the exception left no
    // lock held and no state that blocks a second try.
    EXPECT_EQ(w.call(r.command, r.payload), value_reply("null"));
    EXPECT_FALSE(current_account(*w.auth).has_value());
  }
}

TEST(AccountCommands, EmailSignInRecordsStartIdentifyAndSuccessInOrder) {
  World w;
  // A key is stored first so that the end of the test can show the sign-in removing it.
  w.put_key();
  // The address is given with blanks and capitals, and the code is then looked for under the
  // trimmed, lower-case form.
  EXPECT_EQ(w.call("send_sign_in_code", R"({"email":" Ann@Example.com "})"), value_reply("null"));
  const auto codes = w.auth_fake.mailbox("ann@example.com");
  ASSERT_EQ(codes.size(), 1u);
  // Wrong first: a failure recorded with the method as its stage, then the right code.
  EXPECT_EQ(w.call("verify_sign_in_code", R"({"email":"ann@example.com","code":"12"})"),
            error_reply(std::string(kBadSignInCode)));
  auto failed = w.new_events();
  // Sending the code recorded no event. The start belongs to the verify command, so the second try
  // below records a sign_in_started of its own.
  ASSERT_EQ(names_of(failed), (std::vector<std::string>{"sign_in_started", "operation_failed"}));
  EXPECT_EQ(text_prop(failed[1], "feature"), "auth");
  EXPECT_EQ(text_prop(failed[1], "stage"), "email");

  const std::string reply =
      w.call("verify_sign_in_code", R"({"email":"ann@example.com","code":")" + codes[0] + R"("})");
  const std::string user = testing::FakeAuth::user_id_for("ann@example.com");
  EXPECT_EQ(reply, value_reply(R"({"id":")" + user + R"(","email":"ann@example.com"})"));
  auto events = w.new_events();
  ASSERT_EQ(names_of(events), (std::vector<std::string>{"sign_in_started", "$identify", "sign_in_succeeded"}));
  EXPECT_EQ(text_prop(events[0], "method"), "email");
  EXPECT_EQ(text_prop(events[2], "method"), "email");
  EXPECT_EQ(text_prop(events[2], "distinct_id"), user);
  EXPECT_FALSE(w.stored(kApiKeyEntry));
  EXPECT_TRUE(w.stored(kSessionEntry));
}

TEST(AccountCommands, ASecondGoogleSignInCancelsTheFirst) {
  World w;
  // The first sign-in must stay open for the second to cancel, and the second must complete.
  w.browser.set_ways({StandInOpener::Way::Stay, StandInOpener::Way::Follow});
  auto first = w.start("sign_in_google");
  // Without this wait the second sign-in could reach the opener first and take Stay, and then
  // neither would finish as expected.
  ASSERT_TRUE(w.browser.wait_for_opens(1));
  auto second = w.start("sign_in_google");
  EXPECT_EQ(first->wait(), error_reply("cancelled"));
  EXPECT_EQ(second->wait(), account_reply(kGoogleEmail));
  EXPECT_EQ(current_account(*w.auth), (AccountInfo{testing::FakeAuth::user_id_for(kGoogleEmail), kGoogleEmail}));
  // The two sign-ins run on different threads, so the order of their events is not fixed. The
  // events are counted by name instead.
  std::map<std::string, int> counts;
  for (const auto& e : w.new_events()) {
    ++counts[testing::event_name(e)];
    // $identify is the one event here that need not carry a method.
    EXPECT_TRUE(testing::event_name(e) == "$identify" || text_prop(e, "method") == "google") << testing::event_name(e);
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{
                        {"sign_in_started", 2}, {"sign_in_cancelled", 1}, {"$identify", 1}, {"sign_in_succeeded", 1}}));
  // The first one's listener is closed.
  const auto urls = w.browser.urls();
  ASSERT_EQ(urls.size(), 2u);
  // urls[0] belongs to the first sign-in, because the second was started only after that open.
  EXPECT_FALSE(testing::raw_visit(return_port(urls[0]), {}, 1ms).connected);
}

TEST(AccountCommands, CancelEndsAWaitingGoogleSignIn) {
  World w;
  w.browser.set_ways({StandInOpener::Way::Stay});
  auto waiting = w.start("sign_in_google");
  ASSERT_TRUE(w.browser.wait_for_opens(1));
  // Other account commands answer meanwhile: the wait holds no lock they need.
  EXPECT_EQ(w.call("send_sign_in_code", R"({"email":"bo@example.com"})"), value_reply("null"));
  EXPECT_EQ(w.call("sign_out"), value_reply("null"));
  // Neither sending a code nor signing out ends the waiting Google sign-in; only cancel_sign_in
  // below does.
  EXPECT_FALSE(waiting->answered());

  EXPECT_EQ(w.call("cancel_sign_in"), value_reply("null"));
  // A loose bound: the wait looks at its flag between short accept pauses.
  EXPECT_EQ(waiting->wait(500ms), error_reply("cancelled"));
  EXPECT_EQ(waiting->wait(), error_reply("cancelled"));
  const auto events = w.new_events();
  // The sign-out's event comes before the cancellation because the sign-in was still waiting when
  // the user signed out. The code request adds no event.
  EXPECT_EQ(names_of(events), (std::vector<std::string>{"sign_in_started", "signed_out", "sign_in_cancelled"}));
  EXPECT_FALSE(testing::raw_visit(return_port(w.browser.urls()[0]), {}, 1ms).connected);
}

TEST(AccountCommands, AFailingOpenerGivesItsTextAndClosesTheListener) {
  World w;
  w.browser.set_ways({StandInOpener::Way::Fail});
  EXPECT_EQ(w.call("sign_in_google"), error_reply(std::string(kNoBrowser)));
  ASSERT_EQ(w.browser.urls().size(), 1u);
  const std::uint16_t port = return_port(w.browser.urls()[0]);
  // return_port gives 0 when it finds no port. Connecting to port 0 would fail as well, and the
  // next check would pass without proving anything.
  ASSERT_NE(port, 0);
  EXPECT_FALSE(testing::raw_visit(port, {}, 1ms).connected);
  // Started, and no result.
  EXPECT_EQ(names_of(w.new_events()), std::vector<std::string>{"sign_in_started"});
  // An opener that fails does not count as a failed operation, and unlike a refusal at Google it
  // records no sign_in_cancelled either.
  EXPECT_EQ(w.analytics->failure_count(), 0u);
}

// The opener gets the callback by value, so it is destroyed uncalled when the opener returns. The
// sign-in must take that as a failure to open the browser instead of waiting for an answer that
// cannot come.
TEST(AccountCommands, AnOpenerThatNeverAnswersIsAFailure) {
  World w;
  w.dispatcher->row("sign_in_google")->handler = [](Invocation& inv) {
    // Drops the callback without calling it.
    auto account = sign_in_google(inv.state(), [](std::string, platform::OpenDone) {});
    return account ? Outcome::json(serialize_account(*account)) : Outcome::error(account.error());
  };
  EXPECT_EQ(w.call("sign_in_google"), error_reply("the browser could not be opened"));
}

}  // namespace
}  // namespace orvek
