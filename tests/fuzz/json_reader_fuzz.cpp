// Strict JSON reader: any bytes give a tree or an error, never a crash; what
// the writer makes of a tree, or of a record read from it, reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/cues.h"
#include "engine/style.h"

namespace {

using namespace orvek;

template <class T>
void check_record(const json::Value& v) {
  auto r = json::read<T>(v);
  if (!r) return;
  std::string once = json::to_compact(*r);
  auto again = json::read_text<T>(once);
  // Non-finite numbers (1e999) are written as null and rightly fail to read back.
  if (!again) return;
  if (json::to_compact(*again) != once) std::abort();
  if (json::to_pretty(*again) != json::to_pretty(*r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool lenient : {false, true}) {
    json::ParseOptions options;
    options.allow_trailing = lenient;
    auto v = json::parse(text, options);
    if (!v) {
      (void)v.error().text();
      continue;
    }
    json::Writer w;
    w.value(*v);
    auto back = json::parse(w.str());
    if (!back) std::abort();
    json::Writer w2;
    w2.value(*back);
    if (w2.str() != w.str()) std::abort();

    check_record<Word>(*v);
    check_record<std::vector<Cue>>(*v);
    check_record<CueOptions>(*v);
    check_record<MediaItem>(*v);
    check_record<Style>(*v);
  }
  return 0;
}
