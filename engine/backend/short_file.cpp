/*
 * Transcribes a piece of audio with one multipart upload and, if the server side failed, once more
 * with a fallback model. cloud_transcribe_chunk encodes the samples and chooses the model;
 * transcribe_short_file sends them and sorts failures into Server, which permits the second
 * attempt, and Other, which does not. Requests run on the calling thread, with no countdown or
 * cancel check here. Word times come from the answer or, if it has none, are spread evenly over
 * the duration.
 */
#include "engine/backend/cloud.h"

#include "base/numtext.h"
#include "base/utf8.h"
#include "engine/audio.h"

namespace orvek {
namespace {

ShortFileError short_error(std::string message, ShortFileErrorKind kind) {
  return ShortFileError{EngineError::transcription_failed(std::move(message)), kind};
}

bool is_server_status(std::uint16_t status) { return status >= 500 && status <= 599; }

}  // namespace

Word to_word(const ApiWord& word) { return Word{word.text, word.start, word.end, word.speaker}; }

// Gives the words equal shares of the duration and lets each fill the first 80 percent of its
// share. "a b" over 2.0 seconds becomes 0 to 0.8 and 1.0 to 1.8. Blank text gives no words.
std::vector<Word> words_from_text(std::string_view text, double duration) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = std::string_view::npos;
  while (i < text.size()) {
    // next_scalar moves `i` past the character, so its first byte has to be remembered to cut the
    // word there.
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (is_white_space(c)) {
      if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = at;
    }
  }
  // The last word has no white space after it to close it inside the loop.
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));

  std::vector<Word> words;
  words.reserve(pieces.size());
  const double share = pieces.empty() ? 0.0 : duration / static_cast<double>(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const double index = static_cast<double>(k);
    words.push_back(Word{std::string(pieces[k]), share * index, share * (index + 0.8), std::nullopt});
  }
  return words;
}

Result<ChunkResult, ShortFileError> transcribe_short_file(const CloudClient& client,
                                                          std::string_view model,
                                                          std::span<const std::uint8_t> wav,
                                                          double duration_seconds) {
  const CloudConfig& config = client.config();
  http::Request request("POST", client.speech_url("/transcribe"));
  request.add_query("backend", std::string(model));
  request.add_query("stream", "false");
  request.add_query("timestamps", "word");
  // Made anew on each call, so the fallback attempt asks for an id of its own.
  request.add_query("request_id", new_request_id());
  // Speakers are requested from one model only; with another the setting is ignored and "false" is
  // sent.
  request.add_query("speakers", config.speakers && model == "turbo" ? "true" : "false");

  auto authed = authenticate_request(std::move(request), client);
  // Marked Other because the fallback model would use the same client to sign in.
  if (!authed) return fail(ShortFileError{std::move(authed).error(), ShortFileErrorKind::Other});

  http::MultipartPart audio;
  audio.name = "audio";
  audio.file_name = "audio.wav";
  audio.content_type = "audio/wav";
  // Copies the bytes, so the request body does not point into the caller's span.
  audio.data = std::make_shared<const std::string>(reinterpret_cast<const char*>(wav.data()), wav.size());
  authed->body = http::MultipartBody{{std::move(audio)}};

  auto sent = client.http()->send(*authed);
  if (!sent) {
    const http::Error& error = sent.error();
    // Another model cannot help when the server was never reached or the
    // request could not be made.
    const bool final = error.kind == http::ErrorKind::Connect || error.kind == http::ErrorKind::Build;
    return fail(short_error("network error: " + error.message,
                            final ? ShortFileErrorKind::Other : ShortFileErrorKind::Server));
  }
  const http::Response& answer = *sent;
  // Settled before the body is read, so an unreadable 502 page still counts as Server and leads to
  // the fallback, while an unreadable 200 does not.
  const ShortFileErrorKind status_kind =
      is_server_status(answer.status) ? ShortFileErrorKind::Server : ShortFileErrorKind::Other;
  if (answer.body_error) {
    return fail(short_error("unexpected response (" + http::status_text(answer.status) + "): " + *answer.body_error,
                            status_kind));
  }
  auto envelope = json::read_text<Envelope>(answer.body);
  if (!envelope) {
    return fail(short_error(
        "unexpected response (" + http::status_text(answer.status) + "): " + envelope.error().text(),
        status_kind));
  }

  if (http::is_success(answer.status)) {
    if (!envelope->data) return fail(short_error("API response had no data", ShortFileErrorKind::Other));
    Data& data = *envelope->data;
    ChunkResult result;
    result.text = std::move(data.text);
    if (data.words && !data.words->empty()) {
      result.words.reserve(data.words->size());
      for (const ApiWord& word : *data.words) result.words.push_back(to_word(word));
      result.approximate = false;
    } else {
      // Must read result.text, since data.text was moved from above. An empty word list is handled
      // like a missing one, and `approximate` marks the times as estimates.
      result.words = words_from_text(result.text, duration_seconds);
      result.approximate = true;
    }
    return result;
  }

  std::string service_message;
  // Prefers the plain message; otherwise the whole error value is written out as JSON. The text is
  // used only for statuses without a fixed message below.
  if (envelope->message) {
    service_message = *envelope->message;
  } else if (envelope->error) {
    json::Writer writer;
    writer.value(*envelope->error);
    service_message = writer.take();
  }
  std::string message;
  switch (answer.status) {
    case 401:
    case 403:
      message = "Orvek AI did not accept your sign-in or API key. Sign in again";
      break;
    case 402:
      message = "the Orvek AI wallet has insufficient credit";
      break;
    case 429:
      message = "the API is busy; try again shortly";
      break;
    default:
      message = "API error " + http::status_text(answer.status) + ": " + service_message;
      break;
  }
  return fail(short_error(std::move(message), status_kind));
}

EngineResult<ChunkResult> cloud_transcribe_chunk(const CloudClient& client, std::span<const float> samples) {
  // Made once and reused for the fallback attempt.
  const std::vector<std::uint8_t> wav = wav_bytes(samples);
  // Counts 16000 samples per second, so 480000 samples are 30 seconds. The value matters only when
  // word times must be estimated.
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  const CloudConfig& config = client.config();

  auto first = transcribe_short_file(client, config.model, wav, duration);
  if (first) return std::move(*first);
  if (first.error().kind == ShortFileErrorKind::Other) return fail(std::move(first).error().error);
  // Reached only after a Server failure. A fallback equal to the main model is skipped, as it
  // would repeat the same request.
  if (config.fallback_model && *config.fallback_model != config.model) {
    auto second = transcribe_short_file(client, *config.fallback_model, wav, duration);
    if (second) return std::move(*second);
    // When both attempts fail, the caller sees the second error; the first is dropped.
    return fail(std::move(second).error().error);
  }
  return fail(std::move(first).error().error);
}

}  // namespace orvek
