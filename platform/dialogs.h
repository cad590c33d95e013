#pragma once
// File open and save dialogs and the yes/no question, modal to the main
// window and answered through their response signals: the main loop (and
// the page) goes on while one is open. Call on the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::platform {

class WebApp;

inline constexpr std::string_view kQuestionTitle = "Orvek Lumetra";

struct FileFilter {
  std::string name;                     // "Audio or video"
  std::vector<std::string> extensions;  // "mp4", without the dot
};

// A glob of the extension in any letter case: "mp4" gives "*.[mM][pP]4"
// (GTK 3 matches patterns case-sensitively).
std::string extension_glob(std::string_view extension);

using PathDone = std::function<void(std::optional<std::filesystem::path>)>;

// One existing file; none when the dialog is closed.
void choose_file(WebApp& app, std::vector<FileFilter> filters, PathDone done);
// A path to write, proposing `proposed` (a name, or a path whose folder
// the dialog opens in); overwriting an existing file is confirmed first.
void choose_save_path(WebApp& app, const std::filesystem::path& proposed, std::vector<FileFilter> filters,
                      PathDone done);
// The question with "No" and "Yes"; true only for Yes (closed is false).
void ask_yes_no(WebApp& app, const std::string& message, std::function<void(bool)> done);

// A message with one "OK" button, without a parent window; returns once it
// is answered or closed (a nested main loop runs meanwhile).
void show_message(const std::string& message);

// From any thread: show_message on the main thread, then `then` there.
void show_message_then(std::string message, std::function<void()> then);

// Registers "dialog.open" ({filters}), "dialog.save" ({defaultPath,
// filters}), answering a path or null, and "dialog.ask" and
// "dialog.confirm" ({message}), answering true or false.
void register_dialogs(WebApp& app);

}  // namespace orvek::platform
