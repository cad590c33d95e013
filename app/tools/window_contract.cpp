// Writes the window contract to the file named by its argument: every
// command with its JSON argument keys in extraction order, and the events.

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/shell/command_table.h"
#include "app/shell/dispatcher.h"
#include "app/window/event_names.h"
#include "base/fs.h"
#include "base/json.h"

// Exits with 2 on a wrong argument count, 1 when the write fails and 0 on success. The whole text
// is built in memory first, so the output is touched only once the JSON is complete.
int main(int argc, char** argv) {
  using namespace orvek;
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvek_contract OUT.json\n");
    return 2;
  }
  json::Writer w(json::Writer::Layout::Pretty);
  w.begin_object();
  w.key("commands");
  w.begin_array();
  for (const CommandRow& row : command_table()) {
    w.begin_object();
    w.key("name");
    w.string(row.name);
    w.key("sync");
    w.boolean(row.runs == Runs::MainThread);
    // State and App arguments are reported as two flags per command; the second loop leaves them
    // out of "args", so that array holds only Json arguments, in table order.
    bool takes_state = false;
    bool takes_app = false;
    for (const ArgSpec& a : row.args) {
      takes_state |= a.kind == ArgKind::State;
      takes_app |= a.kind == ArgKind::App;
    }
    w.key("state");
    w.boolean(takes_state);
    w.key("app");
    w.boolean(takes_app);
    w.key("args");
    w.begin_array();
    for (const ArgSpec& a : row.args) {
      if (a.kind != ArgKind::Json) continue;
      w.begin_object();
      w.key("key");
      w.string(a.key);
      w.key("type");
      w.string(arg_type_name(a.type));
      w.key("optional");
      w.boolean(a.optional);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("events");
  w.begin_array();
  for (auto name : events::kAll) w.string(name);
  w.end_array();
  w.end_object();
  std::string text = w.take();
  text += '\n';
  // The temporary name is derived from the output's own: for out/contract.json it is
  // contract.json.tmp. A failed write prints its reason to standard error.
  const std::filesystem::path out = argv[1];
  auto written = write_file_atomic(out, out.filename().string() + ".tmp", text);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
