/*
 * Backs the record codecs with error reporting and enum name lookup. Codecs push a step before
 * descending into a nested value and pop it only after success, so a failure finds the path still
 * leading to the bad value. The false returned by the failing call then travels up through the
 * callers.
 */
#include "base/json_record.h"

#include "base/numtext.h"

namespace orvek::json {

// Steps for key media, index 0 and key path give "media[0].path"; a leading key gets no dot.
std::string ReadContext::path_text() const {
  std::string s;
  for (const Step& step : path_) {
    if (step.is_key) {
      if (!s.empty()) s.push_back('.');
      s += step.key;
    } else {
      s.push_back('[');
      append_uint(s, step.index);
      s.push_back(']');
    }
  }
  return s;
}

// The path is rendered now, while the steps are still pushed; later failures leave the first error
// untouched.
bool ReadContext::fail(std::string message, const Value& at) {
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message);
    error_.path = path_text();
    error_.offset = at.offset();
  }
  return false;
}

bool ReadContext::type_error(const Value& got, std::string_view expected, const Value& at) {
  return fail("invalid type: " + describe(got) + ", expected " + std::string(expected), at);
}

std::string describe(const Value& v) {
  std::string s;
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      s = "integer `";
      append_int(s, v.as_int());
      return s + "`";
    case Kind::UInt:
      s = "integer `";
      append_uint(s, v.as_uint());
      return s + "`";
    case Kind::Float:
      s = "floating point `";
      append_json_number(s, v.as_double());
      return s + "`";
    case Kind::String:
      s = "string ";
      append_string_literal(s, v.as_string());
      return s;
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// On success `index` is the position in `names`, which the enum codec casts straight to the enum;
// on failure it is left unchanged.
bool read_enum_index(const Value& v, std::string_view enum_name, const std::string_view* names,
                     std::size_t count, std::size_t& index, ReadContext& ctx) {
  const std::string* name = nullptr;
  const Value* at = &v;
  if (v.kind() == Kind::String) {
    name = &v.as_string();
  } else if (v.kind() == Kind::Object) {
    // {"name": null}: the one-key form of a unit variant.
    if (v.members().size() != 1) {
      // Repeated keys count separately, so {"a": null, "a": null} fails with 2 and {} with 0.
      return ctx.fail("invalid value: map with " + std::to_string(v.members().size()) +
                          " keys, expected enum " + std::string(enum_name),
                      v);
    }
    const Member& m = v.members().front();
    name = &m.key;
    at = &m.value;
  } else {
    return ctx.type_error(v, "enum " + std::string(enum_name));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == *name) {
      // Only the object form has a payload to check, and an unknown name is reported before a
      // non-null payload.
      if (at != &v && !at->is_null()) return ctx.type_error(*at, "unit variant", *at);
      index = i;
      return true;
    }
  }
  std::string msg = "unknown variant `" + *name + "`, expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return ctx.fail(std::move(msg), v);
}

}  // namespace orvek::json
