// Job requests from editor panels (request files and HTTP bodies): any bytes
// give a request or an error, never a crash; the normalised copy that the
// folder queue keeps in `active` reads back to the same request.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/records.h"

namespace {

using namespace orvek;

void check_copy(const NewJob& job) {
  const std::string copy = new_job_json(job);
  auto again = parse_new_job(copy);
  if (!again) std::abort();
  if (new_job_json(*again) != copy) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto file = parse_new_job(bytes)) {
    check_copy(*file);
  } else {
    (void)file.error().text();
  }
  if (auto body = read_new_job_body(bytes)) {
    check_copy(*body);
  } else {
    (void)body.error().error.text();
  }
  return 0;
}
