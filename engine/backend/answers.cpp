/*
 * Reads one transcript word from JSON, either as an array of fields by position or as an object of
 * fields by name, and writes it back as an object. Both forms hand each value to read_value
 * through two small helpers that keep the context's path in step with the nesting. Reading stops
 * at the first error, and the output may be partly filled by then.
 */
#include "engine/backend/cloud.h"

namespace orvek::json {
namespace {

constexpr std::string_view kExpected = "struct ApiWord";
constexpr std::size_t kFields = 4;
constexpr std::size_t kArrayMin = 3;  // the speaker may be left off

template <class T>
bool read_field(const Value& v, std::string_view name, T& out, ReadContext& ctx) {
  ctx.push(name);
  // On failure the name stays pushed, so the context still holds the place where reading stopped.
  if (!read_value(v, out, ctx)) return false;
  ctx.pop();
  return true;
}

template <class T>
bool read_element(const Value& v, std::size_t index, T& out, ReadContext& ctx) {
  ctx.push(index);
  if (!read_value(v, out, ctx)) return false;
  ctx.pop();
  return true;
}

}  // namespace

bool Codec<orvek::ApiWord>::read(const Value& v, orvek::ApiWord& out, ReadContext& ctx) {
  // Clears what the caller passed in, so a speaker missing from the input cannot survive from an
  // earlier word.
  out = orvek::ApiWord{};
  if (v.kind() == Kind::Array) {
    const auto& items = v.items();
    if (items.size() < kArrayMin) {
      return ctx.fail("invalid length " + std::to_string(items.size()) + ", expected " +
                          std::string(kExpected) + " with " + std::to_string(kFields) + " elements",
                      v);
    }
    if (items.size() > kFields) {
      return ctx.fail("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
                      v);
    }
    if (!read_element(items[0], 0, out.text, ctx)) return false;
    if (!read_element(items[1], 1, out.start, ctx)) return false;
    if (!read_element(items[2], 2, out.end, ctx)) return false;
    return items.size() < 4 || read_element(items[3], 3, out.speaker, ctx);
  }
  if (v.kind() != Kind::Object) return ctx.type_error(v, kExpected);

  bool seen_text = false;
  bool seen_start = false;
  bool seen_end = false;
  bool seen_speaker = false;
  for (const Member& m : v.members()) {
    bool* seen = nullptr;
    std::string_view name;
    // Both spellings share one flag, so an object with "text" and "word" fails as a duplicate of
    // `text` instead of letting the later one win.
    if (m.key == "text" || m.key == "word") {
      seen = &seen_text;
      name = "text";
    } else if (m.key == "start") {
      seen = &seen_start;
      name = "start";
    } else if (m.key == "end") {
      seen = &seen_end;
      name = "end";
    } else if (m.key == "speaker") {
      seen = &seen_speaker;
      name = "speaker";
    } else {
      continue;  // unknown keys are skipped
    }
    if (*seen) return ctx.fail("duplicate field `" + std::string(name) + "`", m.value);
    *seen = true;
    bool ok = true;
    if (name == "text") ok = read_field(m.value, name, out.text, ctx);
    else if (name == "start") ok = read_field(m.value, name, out.start, ctx);
    else if (name == "end") ok = read_field(m.value, name, out.end, ctx);
    else ok = read_field(m.value, name, out.speaker, ctx);
    if (!ok) return false;
  }
  // Checked in a fixed order, so an empty object reports `text`; a missing speaker is accepted.
  if (!seen_text) return ctx.fail("missing field `text`", v);
  if (!seen_start) return ctx.fail("missing field `start`", v);
  if (!seen_end) return ctx.fail("missing field `end`", v);
  return true;
}

void Codec<orvek::ApiWord>::write(Writer& w, const orvek::ApiWord& word) {
  w.begin_object();
  w.key("text");
  w.string(word.text);
  w.key("start");
  w.number(word.start);
  w.key("end");
  w.number(word.end);
  // An absent speaker is left out, not written as null.
  if (word.speaker) {
    w.key("speaker");
    w.number(*word.speaker);
  }
  w.end_object();
}

}  // namespace orvek::json
