// The program with a context builder that throws: the start must end with
// the context line alone and code 101.
#include <stdexcept>
#include <utility>

#include "app/shell/start_test_hooks.h"

int main() {
  orvek::ProgramTestHooks hooks;
  hooks.build_context = []() -> orvek::platform::AppContext { throw std::runtime_error("broken context"); };
  orvek::run_app_with_hooks(std::move(hooks));
}
