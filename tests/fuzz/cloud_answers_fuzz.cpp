// Readers of the cloud service's answers: any bytes give a record or an
// error text, never a crash; the status table and the error text reader
// accept any body; duplicate keys and wrong types keep their texts.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "engine/backend/cloud.h"

namespace {

using namespace orvek;

void require(bool condition) {
  if (!condition) std::abort();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void check_envelope(std::string_view text) {
  auto envelope = json::read_text<Envelope>(text);
  if (!envelope) {
    require(!envelope.error().text().empty());
    return;
  }
  // What is read writes out and reads back the same.
  const std::string once = json::to_compact(*envelope);
  auto again = json::read_text<Envelope>(once);
  if (!again) return;  // non-finite numbers are written as null
  require(json::to_compact(*again) == once);
}

void check_status_table(const json::Value& body, std::string_view text) {
  const std::uint16_t statuses[] = {200, 302, 400, 401, 402, 404, 409, 429, 500, 503};
  std::optional<std::uint64_t> retry_after;
  if (!text.empty()) retry_after = static_cast<unsigned char>(text[0]);
  for (std::uint16_t status : statuses) {
    ApiResponse response;
    response.status = status;
    response.body = body;
    response.retry_after = retry_after;
    require(!parse_api_error(response).empty());
    const ApiVerdict verdict = map_api_status(response);
    switch (verdict.kind) {
      case ApiVerdict::Kind::Fail:
        require(verdict.error.has_value());
        break;
      case ApiVerdict::Kind::Retry:
        require(!verdict.message.empty());
        break;
      case ApiVerdict::Kind::RetryAfter:
        require(verdict.wait_units >= 2 && verdict.wait_units <= 60);
        break;
    }
  }
}

// The long-file answers carry words as a list of ApiWord in "data"."words".
void check_word_list(const json::Value& body) {
  const json::Value* data = body.kind() == json::Kind::Object ? body.find("data") : nullptr;
  const json::Value* words = data != nullptr && data->kind() == json::Kind::Object ? data->find("words") : nullptr;
  if (words == nullptr || words->kind() != json::Kind::Array) return;
  for (const json::Value& item : words->items()) {
    auto word = json::read<ApiWord>(item);
    if (word) {
      const Word w = to_word(*word);
      require(w.text == word->text);
    } else {
      require(!word.error().message.empty());
    }
  }
}

// The input as a key's value must not change how a repeated key or a
// wrong type is reported.
void check_fixed_texts(std::string_view text) {
  std::string literal;
  json::append_string_literal(literal, lossy_utf8(text));
  auto both = json::read_text<ApiWord>(R"({"text":)" + literal + R"(,"word":)" + literal + R"(,"start":0,"end":1})");
  require(!both && both.error().message == "duplicate field `text`");
  auto typed = json::read_text<ApiWord>(R"({"text":"a","start":)" + literal + R"(,"end":1})");
  require(!typed && contains(typed.error().message, "invalid type: string ") &&
          contains(typed.error().message, ", expected f64"));
  auto envelope = json::read_text<Envelope>(R"({"message":)" + literal + R"(,"message":null})");
  require(!envelope && envelope.error().message == "duplicate field `message`");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_envelope(text);
  check_fixed_texts(text);

  auto retry = parse_retry_after(text);
  if (retry) require(text.find_first_of("0123456789") != std::string_view::npos);

  const double duration = static_cast<double>(size % 1000) / 10.0;
  const auto words = words_from_text(text, duration);
  require(words.size() <= size);
  for (std::size_t i = 0; i < words.size(); ++i) {
    require(!words[i].text.empty() && std::isfinite(words[i].start) && words[i].start <= words[i].end);
    if (i > 0) require(words[i - 1].end <= words[i].start);
  }

  auto body = json::parse(text);
  json::Value value = body ? std::move(*body) : json::Value::null();
  check_status_table(value, text);
  check_word_list(value);
  return 0;
}
