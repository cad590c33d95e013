/*
 * Builds the JSON caption document through one pretty-printing writer, handing the cue list to
 * json::write between the header keys and the closing brace.
 */
#include "engine/writers.h"

#include "base/json.h"

namespace orvek {

std::string write_json(const std::vector<Cue>& cues) {
  json::Writer w(json::Writer::Layout::Pretty);
  w.begin_object();
  w.key("format");
  w.string("orvek-captions");
  w.key("version");
  w.number(std::uint64_t{1});
  w.key("cues");
  json::write(w, cues);
  w.end_object();
  return w.take();
}

}  // namespace orvek
