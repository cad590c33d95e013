#pragma once
// The service's access checks and routes, apart from the sockets: the
// connection code hands in a request's head, gets an answer or is asked to
// read the body first.

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"  // percent_decode, form_decode
#include "service/service.h"

namespace orvek {

struct RequestHead {
  std::string_view method;  // as sent, case-sensitive
  std::string_view target;
  // First header of each name; none when absent.
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> content_type;
};

struct Answer {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content type (empty body)
  std::string body;
  std::string_view allow;  // 405 only
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

class Router {
 public:
  explicit Router(ServiceState state);

  // The answer for the head alone, or none when the body must be read and
  // handed to `read_job`.
  std::optional<Answer> route(const RequestHead& head) const;
  // The job a POST body asks for, its media still to be checked (through
  // `check_job_media`); or the answer that refuses the body.
  Result<NewJob, Answer> read_job(std::string_view body) const;
  // The answer once the media are checked: `first_unreadable` is the item
  // that is not a readable file, if any; else the job is entered.
  Answer finish_job(const NewJob& job, std::optional<std::size_t> first_unreadable) const;

  const ServiceState& state() const { return state_; }

 private:
  std::optional<Answer> check_request(const RequestHead& head) const;

  ServiceState state_;
  std::string status_body_;  // mode and version never change
};

// Answers the service writes itself (error body {"error": message}).
Answer error_response(unsigned status, std::string_view message);
Answer bad_request_response(std::string message);
// Answers in the framework's form: plain text.
Answer text_response(unsigned status, std::string body);

// application/json, or application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view value);
// Visible ASCII (0x20-0x7E) and tab only.
bool is_visible_ascii(std::string_view value);
// Lengths first, then every byte, whatever differs.
bool token_matches(std::string_view given, std::string_view token);

}  // namespace orvek
