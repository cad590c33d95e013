/*
 * Checks how the dispatcher finds a command, extracts its arguments and answers, and that the
 * command table agrees with the contract file the build writes. The DispatcherTest fixture takes
 * the real table but swaps each handler for one that records what it was given, so names, argument
 * lists and main thread or task settings are the real ones while no command does its work. Its
 * call method sends a payload first as text and then as a parsed tree, and requires the same
 * envelope and the same record from both. The WindowContract tests compare the generated file with
 * the table and then with a copy kept in the test data.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <string>
#include <vector>

#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/window/event_names.h"
#include "base/json_record.h"
#include "tests/app/app_support.h"
#include "tests/support/test_files.h"

namespace orvek::testing {
namespace {

// What a recording handler saw: the state and application flags and every
// JSON argument in order, "absent" for an absent one.
std::string describe(const Invocation& inv) {
  // The flags come out as "st " and then "app ", whatever order the row declares them in, and each
  // argument ends with a space. An optional id left out of set_viewing therefore reads "st
  // id=absent ", and expected texts need that last space.
  std::string out = std::string(inv.st ? "st " : "") + (inv.app ? "app " : "");
  for (const auto& [key, value] : inv.values) {
    out += std::string(key) + "=";
    out += std::visit(
        [](const auto& v) -> std::string {
          // The branch has to be chosen at compile time, because the generic lambda is also
          // instantiated for std::monostate, which stands for an argument that was not given.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) return "absent";
          else return json::to_compact(v);
        },
        value);
    out += " ";
  }
  return out;
}

// A payload value of each declared type, and how the handler sees it back.
struct Sample {
  const char* json;
  const char* seen;
};
Sample sample(ArgType type) {
  switch (type) {
    case ArgType::Text: return {"\"j\\u00e9\"", "\"j\xC3\xA9\""};
    case ArgType::Bool: return {"true", "true"};
    case ArgType::Number: return {"2.5", "2.5"};
    // The largest value an unsigned 32-bit integer holds; one that passed through a signed 32-bit
    // type would not come back the same.
    case ArgType::U32: return {"4294967295", "4294967295"};
    // Times are floating point, so the integers 0 and 1 sent by the page come back as 0.0 and 1.0.
    case ArgType::Words: return {"[{\"text\":\"hi\",\"start\":0,\"end\":1}]", "[{\"text\":\"hi\",\"start\":0.0,\"end\":1.0}]"};
    case ArgType::Cues:
      return {"[{\"start\":0,\"end\":1,\"lines\":[\"hi\"],\"words\":[]}]",
              "[{\"start\":0.0,\"end\":1.0,\"lines\":[\"hi\"],\"words\":[]}]"};
    case ArgType::Speakers: return {"[{\"id\":1,\"name\":\"A\"}]", "[{\"id\":1,\"name\":\"A\"}]"};
    case ArgType::Translations:
      return {"{\"am\":[{\"start\":0,\"end\":1,\"lines\":[\"x\"],\"words\":[]}]}",
              "{\"am\":[{\"start\":0.0,\"end\":1.0,\"lines\":[\"x\"],\"words\":[]}]}"};
    case ArgType::Value: return {"{\"b\":[1,null]}", "{\"b\":[1,null]}"};
    case ArgType::None: break;
  }
  return {"null", "null"};
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = command_table();
    for (auto& row : table) {
      // Replaced before the table moves into the dispatcher. The lambda keeps a pointer to the
      // fixture, so a handler must not run after the test has ended; run waits for each answer.
      row.handler = [this](Invocation& inv) {
        seen_.push_back(inv.command + ": " + describe(inv));
        return Outcome::json("\"ran\"");
      };
    }
    dispatcher_ = std::make_shared<Dispatcher>(std::move(table));
    dispatcher_->attach(app_);
    dispatcher_->manage(make_state(dir_.path()));
  }
  // The envelope of one call with a JSON text payload. The same payload sent
  // as the page sends it (the bridge's message read once, its tree handed on)
  // gets the same envelope and reaches the handler the same way.
  std::string call(const std::string& name, const std::string& payload) {
    const std::size_t before = seen_.size();
    const std::string from_text = run(CapturedCall(name, payload));
    // The size check keeps a record left by an earlier call from passing for this one when the
    // handler did not run.
    const std::string seen_text = seen_.size() > before ? seen_.back() : "";
    std::string message = "{\"kind\":\"command\",\"name\":";
    // The name is escaped, but the payload is pasted in as it stands, so it has to be valid JSON.
    // Payloads of raw bytes go to run directly instead.
    json::append_string_literal(message, name);
    message += ",\"args\":" + payload + "}";
    auto read = platform::read_bridge_message(message);
    if (!read.ok()) {
      ADD_FAILURE() << "not a bridge message: " << message;
      return from_text;
    }
    // The bridge has to hand on the tree it already parsed; without one the second pass would test
    // the text route again.
    EXPECT_NE(read->call.tree(), nullptr);
    CapturedCall parsed(name, "");
    parsed.call.payload = std::move(read->call.payload);
    // The handler runs a second time here, so one successful call adds two records to seen_. Tests
    // that count records compare sizes before and after rather than expect one.
    const std::size_t middle = seen_.size();
    EXPECT_EQ(run(std::move(parsed)), from_text) << "as the bridge hands it on: " << payload;
    EXPECT_EQ(seen_.size() > middle ? seen_.back() : "", seen_text) << "as the bridge hands it on: " << payload;
    return from_text;
  }
  std::string run(CapturedCall c) {
    // The envelope is shared with the call, so an answer given on another thread arrives here. Use
    // run only for names the table has: an unknown name is left unanswered, and there would be
    // nothing to wait for.
    auto envelope = c.envelope;
    EXPECT_TRUE(dispatch_command(*dispatcher_, c.call)) << c.call.name;
    // A task answers from its own thread.
    return envelope->wait();
  }
  std::string last_seen() { return seen_.empty() ? "" : seen_.back(); }

  // Declared first and so destroyed last, after the fixture has let go of the dispatcher and the
  // state that uses this folder.
  TempDir dir_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<Dispatcher> dispatcher_;
  std::vector<std::string> seen_;  // tasks write it one at a time, each awaited
};

TEST_F(DispatcherTest, TheTableHasTheThirtyNineNamesEightOfThemTasks) {
  // The sets hold views that are read after the loop's temporary table is gone, so the row names
  // must point to storage outside the table.
  std::set<std::string_view> names;
  std::set<std::string_view> tasks;
  for (const auto& row : command_table()) {
    names.insert(row.name);
    if (row.runs == Runs::Task) tasks.insert(row.name);
    EXPECT_TRUE(row.handler) << row.name;
  }
  // A set drops duplicates, so this counts distinct names. Together with the row count of 39 in
  // EveryRowHasItsHandler it shows that no name appears twice.
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(tasks, (std::set<std::string_view>{"sign_out", "set_api_key", "import_model", "preview_audio",
                                               "sign_in_google", "send_sign_in_code", "translate_captions",
                                               "verify_sign_in_code"}));
  EXPECT_EQ(events::kAll.size(), 13u);
  EXPECT_EQ(std::set<std::string_view>(events::kAll.begin(), events::kAll.end()).size(), 13u);
}

// Every row with its declared arguments: all given (plus a key nobody
// declared), the optional ones left out, then each way a first JSON argument fails.
TEST_F(DispatcherTest, EveryRowExtractsItsDeclaredArguments) {
  for (const auto& row : dispatcher_->table()) {
    SCOPED_TRACE(std::string(row.name));
    const std::string name(row.name);
    // The extra key shows that unknown keys are ignored. Starting with it also lets each declared
    // argument be added with a leading comma.
    std::string full = "{\"unknown_extra\":[1,2]";
    std::string required = "{";
    bool takes_state = false;
    bool takes_app = false;
    for (const ArgSpec& a : row.args) {
      takes_state |= a.kind == ArgKind::State;
      takes_app |= a.kind == ArgKind::App;
    }
    // Built in the same order as describe prints them, not in the order of the row.
    const std::string flags = std::string(takes_state ? "st " : "") + (takes_app ? "app " : "");
    std::string seen_full = name + ": " + flags;
    std::string seen_required = seen_full;
    const ArgSpec* first_json = nullptr;
    for (const ArgSpec& a : row.args) {
      if (a.kind != ArgKind::Json) continue;
      // Arguments are extracted in declared order, so the first JSON one is the one an error has
      // to name.
      if (!first_json) first_json = &a;
      const Sample s = sample(a.type);
      full += ",\"" + std::string(a.key) + "\":" + s.json;
      seen_full += std::string(a.key) + "=" + s.seen + " ";
      if (a.optional) {
        seen_required += std::string(a.key) + "=absent ";
      } else {
        // The text starts as "{", so a size above 1 means that an argument is already there and a
        // comma is needed. For a row whose one JSON argument is optional the result is "{}".
        required += std::string(required.size() > 1 ? "," : "") + "\"" + std::string(a.key) + "\":" + s.json;
        seen_required += std::string(a.key) + "=" + s.seen + " ";
      }
    }
    full += "}";
    required += "}";
    EXPECT_EQ(call(name, full), value_reply("\"ran\""));
    EXPECT_EQ(last_seen(), seen_full);
    EXPECT_EQ(call(name, required), value_reply("\"ran\""));
    EXPECT_EQ(last_seen(), seen_required);

    // Taken after the successful calls, so that the check at the end of the loop sees just the
    // failing ones.
    const std::size_t ran = seen_.size();
    if (first_json == nullptr) {
      // Nothing is read from the payload, so no payload can fail.
      EXPECT_EQ(run(CapturedCall::with_bytes(name, "\x01")), value_reply("\"ran\""));
      continue;
    }
    const std::string key(first_json->key);
    // A bytes payload has no keys to look up, so it fails even where the argument is optional.
    EXPECT_EQ(run(CapturedCall::with_bytes(name, "\x01")),
              error_reply("invalid args `" + key + "` for command `" + name + "`: command " + name +
                          " expected a value for key " + key + " but the IPC call used a bytes payload"));
    // An optional argument that is missing is no error, so the three cases below apply to required
    // ones. An array or a string is treated like an object without the key.
    if (!first_json->optional) {
      const std::string missing =
          error_reply("invalid args `" + key + "` for command `" + name + "`: command " + name +
                      " missing required key " + key);
      EXPECT_EQ(call(name, "{}"), missing);
      EXPECT_EQ(call(name, "[1]"), missing);  // JSON without keys
      EXPECT_EQ(call(name, "\"x\""), missing);
    }
    EXPECT_EQ(seen_.size(), ran) << "a handler ran after a failed extraction";
  }
}

TEST_F(DispatcherTest, ArgumentEdgeCases) {
  struct Row {
    const char* name;
    const char* payload;
    const char* reply;  // empty: the handler ran
    const char* seen;
  };
  // For an optional argument, null counts the same as a missing key. Extraction stops at the first
  // failure: verify_sign_in_code with an empty object names email, its first key, while a regroup
  // call with good words and the length 7 names length. For a u32, 1.5 is refused for its type and
  // -1 for its value, and a repeated key inside a translations map is an error instead of the last
  // one winning.
  const Row rows[] = {
      {"set_viewing", "{\"id\":null}", "", "set_viewing: st id=absent "},
      {"set_viewing", "{}", "", "set_viewing: st id=absent "},
      {"transcribe", "{\"path\":\"/a.wav\"}", "", "transcribe: st app path=\"/a.wav\" fresh=absent "},
      {"save_job_edits", "{\"id\":\"job_1\",\"cues\":[],\"words\":[]}",
       "invalid args `speakers` for command `save_job_edits`: command save_job_edits missing required key speakers",
       ""},
      {"export_captions", "{\"cues\":[],\"format\":\"srt\",\"dest\":\"/o.srt\"}", "",
       "export_captions: st app cues=[] format=\"srt\" dest=\"/o.srt\" width=absent height=absent "
       "speakers=absent latin=absent "},
      {"verify_sign_in_code", "{}",
       "invalid args `email` for command `verify_sign_in_code`: command verify_sign_in_code missing required key "
       "email",
       ""},
      {"regroup", "{\"length\":\"short\"}",
       "invalid args `words` for command `regroup`: command regroup missing required key words", ""},
      {"regroup", "{\"words\":[{\"text\":\"a\",\"start\":0}],\"length\":\"short\"}",
       "invalid args `words` for command `regroup`: missing field `end`", ""},
      {"regroup", "{\"words\":[],\"length\":7}",
       "invalid args `length` for command `regroup`: invalid type: integer `7`, expected a string", ""},
      {"export_video",
       "{\"cues\":[],\"source\":\"a\",\"dest\":\"b\",\"duration\":1,\"width\":1.5,\"height\":2}",
       "invalid args `width` for command `export_video`: invalid type: floating point `1.5`, expected u32", ""},
      {"export_video",
       "{\"cues\":[],\"source\":\"a\",\"dest\":\"b\",\"duration\":1,\"width\":-1,\"height\":2}",
       "invalid args `width` for command `export_video`: invalid value: integer `-1`, expected u32", ""},
      {"font_file", "{\"family\":\"Noto\",\"bold\":\"yes\"}",
       "invalid args `bold` for command `font_file`: invalid type: string \"yes\", expected a boolean", ""},
      {"save_job_edits",
       "{\"id\":\"j\",\"cues\":[],\"words\":[],\"speakers\":[],\"translations\":{\"am\":[],\"am\":[]}}",
       "invalid args `translations` for command `save_job_edits`: duplicate key `am`", ""},
      {"translate_captions", "{\"cues\":[],\"to\":\"am\"}",
       "invalid args `from` for command `translate_captions`: command translate_captions missing required key from",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.payload);
    const std::size_t before = seen_.size();
    const std::string got = call(r.name, r.payload);
    if (*r.reply) {
      EXPECT_EQ(got, error_reply(r.reply));
      // No new record from either pass of call, so neither the text nor the parsed form reached
      // the handler.
      EXPECT_EQ(seen_.size(), before);
    } else {
      EXPECT_EQ(got, value_reply("\"ran\""));
      EXPECT_EQ(last_seen(), r.seen);
    }
  }
}

// No case folding, trimming or prefix match. An unknown name makes dispatch_command return false
// and leaves the envelope open, which is why the test dispatches directly instead of waiting in
// run.
TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"App_Info", "app_info ", "app", "APP_INFO", ""}) {
    CapturedCall c(name, "{}");
    EXPECT_FALSE(dispatch_command(*dispatcher_, c.call)) << name;
    EXPECT_FALSE(c.envelope->answered()) << name;
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(DispatcherTest, WithoutAManagedStateTheStateArgumentFails) {
  dispatcher_->manage(nullptr);
  // The payload lacks the words key too, but the state is declared before it, so the missing state
  // is the error reported.
  EXPECT_EQ(call("regroup", "{}"), error_reply(no_state_text("regroup")));
  EXPECT_NE(no_state_text("regroup").find("`st`"), std::string::npos);
  // sign_out runs as a task, and a missing state has to give it the same error as a command on the
  // main thread.
  EXPECT_EQ(call("sign_out", "{}"), error_reply(no_state_text("sign_out")));
  // The application comes first in open_job, the state before its key.
  EXPECT_EQ(call("open_job", "{}"), error_reply(no_state_text("open_job")));
  EXPECT_EQ(call("list_fonts", "{}"), value_reply("\"ran\""));  // takes no state
}

TEST_F(DispatcherTest, AThrowingHandlerGivesOneErrorReply) {
  // One command from each side: app_info runs on the main thread, sign_out as a task. The
  // exception has to be caught in both places, as one that escapes a thread's function ends the
  // process.
  for (const char* name : {"app_info", "sign_out"}) {
    // Changes the row inside the live dispatcher. The new handler does not record, so seen_ stays
    // empty here.
    dispatcher_->row(name)->handler = [](Invocation&) -> Outcome { throw std::runtime_error("boom"); };
    EXPECT_EQ(call(name, "{}"), error_reply(std::string(name) + " failed: boom"));
  }
}

TEST(CommandTable, EveryRowHasItsHandler) {
  const auto table = command_table();
  // Counts rows, where the set in the fixture's test counts distinct names.
  EXPECT_EQ(table.size(), 39u);
  for (const auto& row : table) EXPECT_TRUE(row.handler) << row.name;
}

}  // namespace
}  // namespace orvek::testing

namespace orvek::testing {
namespace {

// The file the build writes for the page's tests says what the table says.
TEST(WindowContract, TheBuildFileListsTheTableAndTheEvents) {
  const std::string text = read_bytes(ORVEK_WINDOW_CONTRACT);
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok()) << ORVEK_WINDOW_CONTRACT;
  const json::Value* commands = parsed->find("commands");
  const json::Value* events_list = parsed->find("events");
  ASSERT_TRUE(commands && events_list);
  const auto table = command_table();
  // Fatal on purpose, since the loop uses one index for both lists. Rows are compared by position,
  // so the file must also keep the table's order.
  ASSERT_EQ(commands->items().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const json::Value& c = commands->items()[i];
    const CommandRow& row = table[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(c.find("name")->as_string(), row.name);
    EXPECT_EQ(c.find("sync")->as_bool(), row.runs == Runs::MainThread);
    std::vector<std::string> want;
    std::vector<std::string> got;
    for (const ArgSpec& a : row.args) {
      // State and application arguments are supplied by the shell and not sent by the page, so the
      // args lists in the file leave them out.
      if (a.kind == ArgKind::Json) {
        // Each argument becomes key:type, with a question mark when it is optional, so that one
        // vector comparison covers order, type and flag.
        want.push_back(std::string(a.key) + ":" + std::string(arg_type_name(a.type)) + (a.optional ? "?" : ""));
      }
    }
    for (const json::Value& a : c.find("args")->items()) {
      got.push_back(a.find("key")->as_string() + ":" + a.find("type")->as_string() +
                    (a.find("optional")->as_bool() ? "?" : ""));
    }
    EXPECT_EQ(got, want);
  }
  std::vector<std::string> names;
  for (const json::Value& e : events_list->items()) names.push_back(e.as_string());
  // Here the order of the events counts too, unlike in the comparison with the reviewed copy.
  EXPECT_EQ(names, std::vector<std::string>(events::kAll.begin(), events::kAll.end()));
  // Spot checks against the page's side.
  EXPECT_EQ(commands->items()[0].find("name")->as_string(), "regroup");
  EXPECT_EQ(names.back(), "confirm-close");
}

// The generated file against a copy reviewed by hand (tests/data): a key
// mistyped in a row, a wrong type, a lost optional flag or a command moved
// between the main thread and a task shows here. The events are a set.
TEST(WindowContract, TheBuildFileMatchesTheReviewedCopy) {
  auto generated = json::parse(read_bytes(ORVEK_WINDOW_CONTRACT));
  auto reviewed = json::parse(read_bytes(std::string(ORVEK_SOURCE_DIR) + "/tests/data/window-contract.json"));
  ASSERT_TRUE(generated.ok() && reviewed.ok());
  // Turns a command into one line such as "name task st app: key=type?", so a mismatch prints
  // readably. The state and app flags are covered here; the test against the table does not look
  // at them. The lines stay in file order, so moving a command fails as well.
  const auto lines = [](const json::Value& contract) {
    std::vector<std::string> out;
    for (const json::Value& c : contract.find("commands")->items()) {
      std::string line = c.find("name")->as_string() + (c.find("sync")->as_bool() ? " main" : " task") +
                         (c.find("state")->as_bool() ? " st" : "") + (c.find("app")->as_bool() ? " app" : "") + ":";
      for (const json::Value& a : c.find("args")->items()) {
        line += " " + a.find("key")->as_string() + "=" + a.find("type")->as_string() +
                (a.find("optional")->as_bool() ? "?" : "");
      }
      out.push_back(line);
    }
    return out;
  };
  const auto events = [](const json::Value& contract) {
    std::set<std::string> out;
    for (const json::Value& e : contract.find("events")->items()) out.insert(e.as_string());
    return out;
  };
  const std::vector<std::string> want = lines(*reviewed);
  // Fixes the size of the reviewed copy itself, so that two files short of the same commands
  // cannot pass as equal.
  ASSERT_EQ(want.size(), 39u);
  EXPECT_EQ(lines(*generated), want);
  ASSERT_EQ(events(*reviewed).size(), 13u);
  EXPECT_EQ(events(*generated), events(*reviewed));
  // The sets would hide an event listed twice, so the raw list is counted as well.
  EXPECT_EQ(generated->find("events")->items().size(), 13u);
}

}  // namespace
}  // namespace orvek::testing
