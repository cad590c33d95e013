// The program with a context builder that throws: the start must end with
// the context line alone and code 101.
#include <stdexcept>

#include "app/lib/start_test_hooks.h"

int main() {
  orvek::run_app_with_context([]() -> orvek::platform::AppContext { throw std::runtime_error("broken context"); });
}
