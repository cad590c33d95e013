#pragma once
// Strict JSON: a reader that keeps what a plain DOM parse hides (repeated
// keys, integer vs. float tokens, positions) and a writer with a fixed layout.
//
// Reading: `parse` builds this reader's own tree. nlohmann/json serves only as
// the tokenizer (SAX), so a repeated key is still visible to the record
// readers of json_record.h, which report "duplicate field `x`".
// Writing: `Writer` emits compact or two-space indented text in the order the
// caller writes it; numbers through base/numtext, strings always valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace orvek::json {

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // in document order, repeated keys kept

  // Special members are defined after Member: clang checks the variant's
  // alternatives for completeness where they are declared.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  // A negative integer token.
  static Value integer(std::int64_t i);
  // A non-negative integer token.
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Object members);
  static Value empty_array();
  static Value empty_object();

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }
  // An integer token (no fraction, no exponent), either sign.
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }

  bool as_bool() const;
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  // Any number as a double.
  double as_double() const;
  const std::string& as_string() const;
  // For readers that take the strings out of a tree they own.
  std::string& string_ref();
  const Array& items() const;
  Array& items();
  const Object& members() const;
  Object& members();

  // First member with this key, or null.
  const Value* find(std::string_view key) const;

  // Byte offset just past the value in the text it was parsed from (0 for
  // values built in code). Used to place errors.
  std::size_t offset() const { return offset_; }
  void set_offset(std::size_t off) { offset_ = off; }

  bool operator==(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;
  explicit Value(Storage v);

  Storage v_;
  std::size_t offset_ = 0;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value::Value(Storage v) : v_(std::move(v)) {}
inline Value Value::boolean(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
inline Value Value::unsigned_integer(std::uint64_t u) { return Value(Storage(std::in_place_index<3>, u)); }
inline Value Value::floating(double d) { return Value(Storage(std::in_place_index<4>, d)); }
inline Value Value::string(std::string s) { return Value(Storage(std::in_place_index<5>, std::move(s))); }
inline Value Value::array(Array items) { return Value(Storage(std::in_place_index<6>, std::move(items))); }
inline Value Value::empty_array() { return array(Array{}); }
inline Value Value::empty_object() { return object(Object{}); }
inline Kind Value::kind() const { return static_cast<Kind>(v_.index()); }
inline bool Value::as_bool() const { return std::get<1>(v_); }
inline std::int64_t Value::as_int() const { return std::get<2>(v_); }
inline std::uint64_t Value::as_uint() const { return std::get<3>(v_); }
inline const std::string& Value::as_string() const { return std::get<5>(v_); }
inline std::string& Value::string_ref() { return std::get<5>(v_); }
inline const Value::Array& Value::items() const { return std::get<6>(v_); }
inline Value::Array& Value::items() { return std::get<6>(v_); }
inline const Value::Object& Value::members() const { return std::get<7>(v_); }
inline Value::Object& Value::members() { return std::get<7>(v_); }

// A reading failure. `path` names where inside the document it happened
// ("media[0].path"); `offset` is a byte offset into the source text, turned
// into `line`/`column` when the text is known (0 when it is not).
struct Error {
  std::string message;
  std::string path;
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;

  // "path: message at line L column C"; the parts that are unknown are left out.
  std::string text() const;
  // The message with its position only, without the path (serde-like).
  std::string message_at() const;
};

// Fills line and column from the error's offset within `source`.
void locate(Error& error, std::string_view source);

struct ParseOptions {
  // Request files: text after the value, or a byte-order mark, is an error.
  // HTTP bodies: stop after the first complete value and look no further.
  bool allow_trailing = false;
  // Deeper nesting fails with "recursion limit exceeded" (never a stack overflow).
  std::size_t max_depth = 128;
  // Off: every value's offset is 0 and errors found after the parse cannot be
  // placed, for a quicker first pass whose failures are read again with them.
  bool offsets = true;
};

Result<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

class Writer {
 public:
  enum class Layout { Compact, Pretty };

  explicit Writer(Layout layout = Layout::Compact) : pretty_(layout == Layout::Pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Inside an object: the next member's key.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(double d);  // non-finite numbers are written as null
  void number(std::uint64_t u);
  void number(std::int64_t i);
  void number(std::uint32_t u) { number(static_cast<std::uint64_t>(u)); }
  void string(std::string_view s);  // invalid UTF-8 is replaced by U+FFFD
  void value(const Value& v);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  void close_container(char closer);

  std::string out_;
  bool pretty_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// JSON string literal (with quotes) of `s`: quotation mark, backslash and
// control characters escaped, the rest as UTF-8.
void append_string_literal(std::string& out, std::string_view s);

}  // namespace orvek::json
