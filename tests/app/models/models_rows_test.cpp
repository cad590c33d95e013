// The model commands through the dispatcher's bound rows.
#include <gtest/gtest.h>

#include <thread>

#include "app/models/models.h"
#include "app/models/models_test_hooks.h"
#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "base/crypto.h"
#include "tests/app/app_support.h"

namespace orvek::testing {
namespace {

// Sends model commands by name and JSON text through the real command table and compares the reply
// text. SetUp installs a manifest with a single seven-byte model, then gives the dispatcher its
// app and state, which must happen before the first call. call() blocks until the reply is there,
// so a test can look at the disk straight afterwards.
class ModelRows : public ::testing::Test {
 protected:
  void SetUp() override {
    set_models_manifest_text_for_tests(
        R"({"default":"b","models":[{"id":"b","label":"B","file":"b.gguf","url":"","sha256":")" +
        sha256_hex("model b") + R"(","bytes":7}]})");
    dispatcher_->attach(app_);
    dispatcher_->manage(state_);
  }
  void TearDown() override { set_models_manifest_text_for_tests(std::nullopt); }
  std::string call(const std::string& name, const std::string& payload) {
    CapturedCall c(name, payload);
    auto envelope = c.envelope;
    EXPECT_TRUE(dispatch_command(*dispatcher_, c.call)) << name;
    // The import is a task answering from its own thread.
    return envelope->wait();
  }

  TempDir dir_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<AppState> state_ = make_state(dir_.path());
  std::shared_ptr<Dispatcher> dispatcher_ = std::make_shared<Dispatcher>(command_table());
};

TEST_F(ModelRows, ListImportDeleteAndUnknownIds) {
  // The digest is set but the url is empty, which is enough to make `available` false. Importing
  // still works, because it matches the file's contents and not its name.
  const std::string listed =
      R"([{"id":"b","label":"B","file":"b.gguf","url":"","sha256":")" + sha256_hex("model b") +
      R"(","bytes":7,"installed":false,"available":false}])";
  EXPECT_EQ(call("list_models", "{}"), value_reply(listed));
  write_bytes(dir_ / "some.file", "model b");
  EXPECT_EQ(call("import_model", R"({"path":")" + (dir_ / "some.file").string() + "\"}"), value_reply("\"b\""));
  EXPECT_EQ(read_bytes(state_->models_dir / "b.gguf"), "model b");
  EXPECT_EQ(call("delete_model", R"({"id":"b"})"), value_reply("null"));
  EXPECT_FALSE(std::filesystem::exists(state_->models_dir / "b.gguf"));
  EXPECT_EQ(call("delete_model", R"({"id":"x"})"), error_reply("unknown model"));
  EXPECT_EQ(call("download_model", R"({"id":"x"})"), error_reply("unknown model"));
  // Replies alone carry the results here: even the refused download must not emit an event.
  EXPECT_TRUE(app_->emitted.empty());
}

}  // namespace
}  // namespace orvek::testing
