/*
 * Reads job requests into NewJob and writes records back as compact JSON. A request file must be
 * one value and nothing more, while a request body may have text after its first value and has its
 * failures sorted into two kinds.
 */
#include "service/records.h"

#include <utility>

#include "base/utf8.h"

namespace orvek {

Result<NewJob, json::Error> parse_new_job(std::string_view bytes) {
  json::ParseOptions options;
  options.allow_trailing = false;
  options.max_depth = kRequestMaxDepth;
  return json::read_text<NewJob>(bytes, options);
}

Result<NewJob, BodyError> read_new_job_body(std::string_view body) {
  // The tokenizer skips a byte-order mark when it may stop early; a body
  // must start with its value all the same.
  if (starts_with_bom(body)) {
    json::Error e{"expected value", {}, 1, 0, 0};
    json::locate(e, body);
    return fail(BodyError{BodyError::Kind::Syntax, std::move(e)});
  }
  json::ParseOptions options;
  options.allow_trailing = true;
  options.max_depth = kRequestMaxDepth;
  auto parsed = json::parse(body, options);
  if (!parsed) return fail(BodyError{BodyError::Kind::Syntax, std::move(parsed).error()});
  // Parsing and reading are separate steps so that the kinds stay apart: `[` already fails in the
  // parse above as Syntax, while `{}` parses, lacks the required `media` and fails here as Shape.
  auto job = json::read<NewJob>(*parsed);
  if (!job) {
    json::Error e = std::move(job).error();
    json::locate(e, body);
    return fail(BodyError{BodyError::Kind::Shape, std::move(e)});
  }
  return std::move(job).value();
}

std::string status_json(const JobView& view) { return json::to_compact(view); }

std::string new_job_json(const NewJob& job) { return json::to_compact(job); }

}  // namespace orvek
