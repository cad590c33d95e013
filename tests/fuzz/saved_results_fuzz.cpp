// Saved results and the job list: any bytes give a record or a failure, never
// a crash; every Done and every list that reads is written back to a text that
// reads back equal.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/state/job_list.h"
#include "app/state/job_results.h"
#include "base/json.h"

namespace {

using namespace orvek;

void check_done(std::string_view text) {
  auto done = deserialize_done(text);
  if (!done) {
    (void)done.error().text();
    return;
  }
  // The reader refuses non-finite numbers, so writing cannot fail here.
  auto once = serialize_done(*done);
  if (!once) std::abort();
  auto again = deserialize_done(*once);
  if (!again || !(*again == *done)) std::abort();
  auto twice = serialize_done(*again);
  if (!twice || *twice != *once) std::abort();
}

void check_list(std::string_view text) {
  const JobListText list = read_job_list(text);
  const std::string once = job_list_json(list.entries);
  const JobListText back = read_job_list(once);
  if (back.damaged || back.entries != list.entries) std::abort();
  for (const Entry& e : list.entries) {
    auto compact = json::read_text<Entry>(serialize_entry(e));
    if (!compact || !(*compact == e)) std::abort();
    (void)is_job_id(e.id);
  }
}

void check_speakers(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return;
  auto speakers = speakers_from_value(*value);
  if (!speakers) return;
  auto back = json::read_text<std::vector<Speaker>>(json::to_compact(*speakers));
  if (!back || *back != *speakers) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_done(text);
  check_list(text);
  check_speakers(text);
  return 0;
}
