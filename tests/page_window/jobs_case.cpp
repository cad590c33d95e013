// The job list and the work screen end to end: a file picked through the
// real open dialog runs against the fake cloud to its result, a second pick
// of the same file shows the same job, and a result saved before the page
// loaded opens from the list.

#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/account/session.h"
#include "app/state/job_list.h"
#include "base/fs.h"
#include "tests/app/app_support.h"
#include "tests/app/jobs/jobs_support.h"
#include "tests/fakes/fake_cloud.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

using testing::Reply;

// Picks `path` in the open dialog that a click on "Choose file" brings.
void pick(platform::WebApp& app, const std::filesystem::path& path) {
  ASSERT_TRUE(run_js(app, "document.getElementById('pick').click(); return 0;").ok);
  GtkWidget* dialog = window_test::wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), path.c_str()));
  // GTK may hold an accept back while it loads the folder.
  ASSERT_TRUE(wait_until([&] {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = file != nullptr && path == file;
    g_free(file);
    return ready;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

class JobsCase : public PageWindowCase {
 protected:
  std::shared_ptr<AppState> make_state(const std::filesystem::path& dir) override {
    EXPECT_TRUE(fake_.running()) << fake_.start_error();
    Settings settings = testing::cloud_settings(fake_.local_url());
    settings.guide_seen = true;
    auto state = testing::make_state(dir, saved_entries(dir), signed_out_client(store_), std::move(settings));
    auto stored = set_api_key_entry(*state->sign_in_session, testing::kApiKey);
    EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error());
    return state;
  }
  // Entries of the job list as the program found them at start.
  virtual std::vector<Entry> saved_entries(const std::filesystem::path&) { return {}; }
  // The job the page last told the native side it shows.
  std::optional<std::string> viewing() {
    std::lock_guard lock(state().window_jobs.viewing_lock);
    return state().window_jobs.viewing;
  }

  void TearDown() override {
    fake_.release_stalls();
    // A worker still running would outlive the case's folder.
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(state().window_jobs.running_jobs_lock);
      return state().window_jobs.running_jobs.empty();
    }));
    while (GtkWidget* left = window_test::find_toplevel(GTK_TYPE_DIALOG)) gtk_widget_destroy(left);
  }

  testing::FakeCloud fake_;
  testing::FakeCloudMaker maker_{fake_};
  std::shared_ptr<testing::MemoryCredentialStore> store_ = std::make_shared<testing::MemoryCredentialStore>();
};

TEST_F(JobsCase, APickedFileRunsToItsResultAndAPickOfTheSameFileShowsTheSameJob) {
  const auto speech = media_dir() / "speech-22050-1.wav";
  ASSERT_TRUE(std::filesystem::exists(speech)) << speech;
  // The answer is held until released, so the second pick finds the job running.
  fake_.script("POST", testing::kTranscribePath, Reply::json(200, testing::kPhraseAnswer).stall_after(0));
  ASSERT_TRUE(page_has(app(), "!document.body.classList.contains('starting')"));

  // The work screen shows the new job's progress, and the page tells the
  // native side which job it shows.
  pick(app(), speech);
  ASSERT_TRUE(page_has(app(), "!document.getElementById('work').hidden"
                              " && !document.getElementById('progress-box').hidden"));
  ASSERT_TRUE(wait_until([&] { return viewing().has_value(); }));
  const std::string id = *viewing();
  ASSERT_TRUE(page_has(app(), "document.querySelectorAll('#job-list .job-row.running .job-view[data-id=\"" + id +
                                  "\"]').length === 1"))
      << "no job-update reached the page";
  ASSERT_TRUE(wait_until([&] { return fake_.wait_for_stalls(1, std::chrono::milliseconds(100)); }));

  ASSERT_TRUE(run_js(app(), "document.getElementById('another').click(); return 0;").ok);
  ASSERT_TRUE(page_has(app(), "!document.getElementById('drop').hidden"));
  ASSERT_TRUE(wait_until([&] { return !viewing().has_value(); }));
  pick(app(), speech);
  ASSERT_TRUE(page_has(app(), "!document.getElementById('work').hidden"
                              " && !document.getElementById('progress-box').hidden"));
  ASSERT_TRUE(wait_until([&] { return viewing().has_value(); }));
  EXPECT_EQ(*viewing(), id);
  EXPECT_EQ(run_js(app(), "return document.querySelectorAll('#job-list .job-row').length;").text, "1");

  fake_.release_stalls();
  ASSERT_TRUE(page_has(app(), "!document.getElementById('retranscribe').hidden"
                              " && Number(document.getElementById('cue-count').textContent) > 0"))
      << run_js(app(), "return document.getElementById('error').textContent;").text;
  EXPECT_EQ(run_js(app(), "return document.getElementById('file-name').textContent;").text,
            "\"speech-22050-1.wav\"");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "results" / (id + ".json")));
}

class SavedResultCase : public JobsCase {
 protected:
  std::vector<Entry> saved_entries(const std::filesystem::path& dir) override {
    return {place_saved_result(dir, media_dir() / "speech-22050-1.wav")};
  }
};

TEST_F(SavedResultCase, OpensFromTheList) {
  ASSERT_TRUE(page_has(app(), "document.querySelector('#job-list .job-open') !== null"));
  EXPECT_EQ(run_js(app(), "return document.querySelector('#job-list .job-name').textContent;").text,
            "\"speech-22050-1.wav New\"");
  ASSERT_TRUE(run_js(app(), "document.querySelector('#job-list .job-open').click(); return 0;").ok);
  ASSERT_TRUE(page_has(app(), "!document.getElementById('retranscribe').hidden && " + result_shown_with(1)))
      << run_js(app(), "return document.getElementById('toasts').textContent;").text;
  EXPECT_EQ(run_js(app(), "return document.getElementById('file-meta').textContent;").text,
            "\"· 00:02.0 · Orvek AI cloud\"");
  // mark_job_opened reached the native list.
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(state().window_jobs.job_list_lock);
    return !state().window_jobs.job_list.empty() && state().window_jobs.job_list.front().opened;
  }));
}

}  // namespace
}  // namespace orvek::page_window
