// The program with two test additions: each run of the exit callback appends
// a line to the file after "--exit-log", and with "--quit-on-first-answer" a
// page script asks for app_info and then quits, the way the page's own quit
// does.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/start.h"
#include "app/shell/start_test_hooks.h"

namespace {

constexpr const char* kQuitOnFirstAnswer =
    "orvek.invoke('app_info', {}).then(() => orvek.invoke('quit_app', {}));";

}  // namespace

int main(int argc, char** argv) {
  bool quit = false;
  std::string exit_log;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quit-on-first-answer") quit = true;
    if (a == "--exit-log" && i + 1 < argc) exit_log = argv[++i];
  }
  orvek::ProgramTestHooks hooks;
  hooks.build_context = [quit] {
    orvek::platform::AppContext context = orvek::generated_context();
    if (quit) context.plugin_scripts.emplace_back(kQuitOnFirstAnswer);
    return context;
  };
  hooks.after_exit_callback = [exit_log] {
    if (exit_log.empty()) return;
    if (std::FILE* f = std::fopen(exit_log.c_str(), "a")) {
      std::fputs("exit callback\n", f);
      std::fclose(f);
    }
  };
  orvek::run_app_with_hooks(std::move(hooks));
}
