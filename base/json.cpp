#include "base/json.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/numtext.h"
#include "base/utf8.h"

namespace orvek::json {

Value Value::integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  return Value(Storage(std::in_place_index<2>, i));
}

Value Value::object(Object members) { return Value(Storage(std::in_place_index<7>, std::move(members))); }

double Value::as_double() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(as_int());
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::Float: return std::get<4>(v_);
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Offsets are where a value came from, not what it is.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

std::string Error::message_at() const {
  std::string s = message;
  if (line > 0) {
    s += " at line ";
    append_uint(s, line);
    s += " column ";
    append_uint(s, column);
  }
  return s;
}

std::string Error::text() const {
  if (path.empty()) return message_at();
  return path + ": " + message_at();
}

void locate(Error& error, std::string_view source) {
  // The offset is just past the last byte read; place the error on that byte.
  std::size_t end = std::min(error.offset, source.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i + 1 < end; ++i) {
    if (source[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = end - line_start;
}

namespace {

// Forward iterator over the text that publishes how far the tokenizer has
// read, so the SAX events (which carry no position) can be placed.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** sink) : p_(p), sink_(sink) {}

  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    if (sink_ != nullptr) *sink_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** sink_ = nullptr;
};

using Nl = nlohmann::json;

// Finished values wait on one flat stack until their container closes; the
// container then takes them in one exact-sized move, so no array or object
// grows (and moves its members) while it is read.
class TreeBuilder {
 public:
  TreeBuilder(const char* begin, const char** cursor, std::size_t max_depth)
      : begin_(begin), cursor_(cursor), max_depth_(max_depth) {}

  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  bool number_integer(Nl::number_integer_t i) { return add(Value::integer(i)); }
  bool number_unsigned(Nl::number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(Nl::number_float_t d, const Nl::string_t&) { return add(Value::floating(d)); }
  // Copied, not moved: the tokenizer keeps its buffer's capacity for the
  // next string, and the copy is allocated once at its exact size.
  bool string(Nl::string_t& s) { return add(Value::string(std::string(s))); }
  bool binary(Nl::binary_t&) { return add(Value::null()); }
  bool start_object(std::size_t) { return open(true); }
  // Straight onto the key stack (a key only comes inside an object, and its
  // value follows); copied for the same reason as strings.
  bool key(Nl::string_t& k) {
    keys_.emplace_back(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Keep nlohmann's description, not its own position prefix.
    auto colon = what.find(": ");
    error_.message = colon == std::string::npos ? what : what.substr(colon + 2);
    error_.offset = position;
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  Error take_error() { return std::move(error_); }
  Value take_root() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    std::size_t first_value;  // index into values_ of its first item
    std::size_t first_key;    // index into keys_ of its first member's key
  };

  std::size_t here() const { return cursor_ == nullptr ? 0 : static_cast<std::size_t>(*cursor_ - begin_); }

  bool add(Value v) {
    v.set_offset(here());
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    values_.push_back(std::move(v));
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= max_depth_) {
      error_.message = "recursion limit exceeded";
      error_.offset = here();
      failed_ = true;
      return false;
    }
    frames_.push_back(Frame{object, values_.size(), keys_.size()});
    return true;
  }

  bool close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    const std::size_t n = values_.size() - f.first_value;
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(f.first_value);
    Value container;
    if (f.object) {
      Value::Object members;
      members.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        members.push_back(Member{std::move(keys_[f.first_key + i]), std::move(first[static_cast<std::ptrdiff_t>(i)])});
      }
      keys_.resize(f.first_key);
      container = Value::object(std::move(members));
    } else {
      Value::Array items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
      container = Value::array(std::move(items));
    }
    values_.erase(first, values_.end());
    container.set_offset(here());
    if (frames_.empty()) {
      root_ = std::move(container);
    } else {
      values_.push_back(std::move(container));  // its key is on the stack already
    }
    return true;
  }

  const char* begin_;
  const char** cursor_;
  std::size_t max_depth_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  Value root_;
  Error error_;
  bool failed_ = false;
};

}  // namespace

Result<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  // The tokenizer would skip a byte-order mark silently.
  if (!options.allow_trailing && starts_with_bom(text)) {
    Error e{"expected value (byte-order mark)", {}, 1, 0, 0};
    locate(e, text);
    return fail(std::move(e));
  }
  const char* cursor = text.data();
  TreeBuilder builder(text.data(), options.offsets ? &cursor : nullptr, options.max_depth);
  bool ok = false;
  try {
    if (options.offsets) {
      TrackingIterator first(text.data(), &cursor);
      TrackingIterator last(text.data() + text.size(), nullptr);
      ok = Nl::sax_parse(first, last, &builder, Nl::input_format_t::json, !options.allow_trailing);
    } else {
      // Plain pointers: the tokenizer's fast path, no position to publish.
      ok = Nl::sax_parse(text.data(), text.data() + text.size(), &builder, Nl::input_format_t::json,
                         !options.allow_trailing);
    }
  } catch (const std::exception& ex) {
    Error e{std::string("invalid JSON: ") + ex.what(), {}, 0, 0, 0};
    return fail(std::move(e));
  }
  if (!ok || builder.failed()) {
    Error e = builder.take_error();
    if (e.message.empty()) e.message = "invalid JSON";
    locate(e, text);
    return fail(std::move(e));
  }
  // The tokenizer takes a NUL byte for the end of the input, so text after
  // one would pass unseen; a NUL is never part of valid JSON text.
  if (!options.allow_trailing) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
      Error e{"syntax error while parsing value - unexpected NUL byte; expected end of input", {}, nul + 1, 0, 0};
      locate(e, text);
      return fail(std::move(e));
    }
  }
  return builder.take_root();
}

// ---- writer -------------------------------------------------------------------

void append_string_literal(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII goes out as one run.
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_scalar(s, i);
    if (cp == kReplacementChar && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      append_utf8(out, kReplacementChar);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

void Writer::key(std::string_view k) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
  append_string_literal(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::close_container(char closer) {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(closer);
}

void Writer::end_object() { close_container('}'); }

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() { close_container(']'); }

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(double d) {
  before_value();
  append_json_number(out_, d);
}

void Writer::number(std::uint64_t u) {
  before_value();
  append_uint(out_, u);
}

void Writer::number(std::int64_t i) {
  before_value();
  append_int(out_, i);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string_literal(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(v.as_bool()); break;
    case Kind::Int: number(v.as_int()); break;
    case Kind::UInt: number(v.as_uint()); break;
    case Kind::Float: number(v.as_double()); break;
    case Kind::String: string(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

}  // namespace orvek::json
