// The credential store on libsecret (the freedesktop Secret Service).
//
// Reads search first and fetch only unlocked matches: a plain lookup on a
// locked collection raises the unlock prompt on every call (and without a
// prompter returns nothing and no error). Only a read with Unlock::MayPrompt
// unlocks. Secrets are stored as UTF-8 text and read back as raw bytes,
// checked here: libsecret's text lookup hands back invalid UTF-8 unchecked.

// The D-Bus path calls (search without unlocking) sit in the unstable part.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "base/utf8.h"
#include "platform/credential_store.h"

namespace orvek::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema made{};  // a brace list would leave the reserved fields unnamed
    made.name = "ai.orvek.captions";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = "service";
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    made.attributes[1].name = "entry";
    made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    made.attributes[2].name = nullptr;
    return made;
  }();
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The attribute table borrows the strings, which outlive each call.
class Attributes {
 public:
  Attributes(std::string_view service, std::string_view entry) : service_(service), entry_(entry) {
    table_.reset(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("entry"), entry_.data());
  }
  GHashTable* get() const { return table_.get(); }

 private:
  std::string service_;
  std::string entry_;
  std::unique_ptr<GHashTable, TableUnref> table_;
};

CredentialError error_of(CredentialErrorKind kind, const GError* e) {
  CredentialError out;
  out.kind = kind;
  out.detail = e != nullptr && e->message != nullptr ? lossy_utf8(e->message) : "unknown error";
  return out;
}

CredentialError no_access(std::string detail) {
  CredentialError out;
  out.kind = CredentialErrorKind::NoAccess;
  out.detail = std::move(detail);
  return out;
}

// A locked collection, or the bus or the service gone, is "no access"; an
// item gone in between is "no entry"; anything else is a platform failure.
CredentialError classify(const GError* e) {
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
    return error_of(CredentialErrorKind::NoEntry, e);  // gone between the search and the call
  }
  if (e != nullptr && (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) || e->domain == G_DBUS_ERROR ||
                       (e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_FOUND ||
                                                    e->code == G_IO_ERROR_CONNECTION_REFUSED)))) {
    return error_of(CredentialErrorKind::NoAccess, e);
  }
  return error_of(CredentialErrorKind::PlatformFailure, e);
}

// libsecret keeps one shared connection; a failed attempt is retried on the next call.
Result<SecretService*, CredentialError> service() {
  GError* raw = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr err(raw);
  if (s == nullptr) return fail(error_of(CredentialErrorKind::NoAccess, err.get()));
  return s;
}

struct ServiceRef {
  void operator()(SecretService* s) const { g_object_unref(s); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceRef>;

struct Matches {
  StrvPtr unlocked;
  StrvPtr locked;
  std::size_t unlocked_count() const { return unlocked ? g_strv_length(unlocked.get()) : 0; }
  std::size_t locked_count() const { return locked ? g_strv_length(locked.get()) : 0; }
};

Result<Matches, CredentialError> search(SecretService* s, const Attributes& attrs) {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* raw = nullptr;
  gboolean ok = secret_service_search_for_dbus_paths_sync(s, schema(), attrs.get(), nullptr, &unlocked, &locked, &raw);
  ErrorPtr err(raw);
  Matches m{StrvPtr(unlocked), StrvPtr(locked)};
  if (!ok) return fail(classify(err.get()));
  return m;
}

Result<std::string, CredentialError> fetch(SecretService* s, const char* path) {
  GError* raw = nullptr;
  ValuePtr value(secret_service_get_secret_for_dbus_path_sync(s, path, nullptr, &raw));
  ErrorPtr err(raw);
  if (err) return fail(classify(err.get()));
  if (!value) {
    // The item went away between the search and the fetch.
    CredentialError e;
    e.kind = CredentialErrorKind::NoEntry;
    return fail(std::move(e));
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  if (!is_valid_utf8(secret)) {
    CredentialError e;
    e.kind = CredentialErrorKind::BadEncoding;
    return fail(std::move(e));
  }
  return secret;
}

class SecretStore final : public CredentialStore {
 public:
  Result<std::string, CredentialError> read(std::string_view service_name, std::string_view entry,
                                            Unlock unlock) override {
    auto got = service();
    if (!got) return fail(std::move(got).error());
    ServicePtr s(*got);
    Attributes attrs(service_name, entry);
    auto found = search(s.get(), attrs);
    if (!found) return fail(std::move(found).error());
    if (found->unlocked_count() > 0) return fetch(s.get(), found->unlocked.get()[0]);
    if (found->locked_count() == 0) {
      CredentialError e;
      e.kind = CredentialErrorKind::NoEntry;
      return fail(std::move(e));
    }
    if (unlock == Unlock::Never) return fail(no_access("the keyring is locked"));
    gchar** unlocked_raw = nullptr;
    GError* raw = nullptr;
    secret_service_unlock_dbus_paths_sync(s.get(), const_cast<const gchar**>(found->locked.get()), nullptr,
                                          &unlocked_raw, &raw);
    ErrorPtr err(raw);
    StrvPtr unlocked(unlocked_raw);
    if (err) return fail(classify(err.get()));
    if (!unlocked || unlocked.get()[0] == nullptr) return fail(no_access("the keyring is locked"));
    return fetch(s.get(), unlocked.get()[0]);
  }

  Status<CredentialError> write(std::string_view service_name, std::string_view entry,
                                std::string_view secret) override {
    auto got = service();
    if (!got) return fail(std::move(got).error());
    ServicePtr s(*got);
    Attributes attrs(service_name, entry);
    // Every earlier match goes first, so one name never has two items.
    GError* raw = nullptr;
    secret_service_clear_sync(s.get(), schema(), attrs.get(), nullptr, &raw);
    ErrorPtr clear_err(raw);
    if (clear_err) return fail(classify(clear_err.get()));
    std::string label = std::string(service_name) + " " + std::string(entry);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    raw = nullptr;
    gboolean ok = secret_service_store_sync(s.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (!ok) return fail(classify(err.get()));
    return Ok{};
  }

  Status<CredentialError> remove(std::string_view service_name, std::string_view entry) override {
    auto got = service();
    if (!got) return fail(std::move(got).error());
    ServicePtr s(*got);
    Attributes attrs(service_name, entry);
    GError* raw = nullptr;
    gboolean removed = secret_service_clear_sync(s.get(), schema(), attrs.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return fail(classify(err.get()));
    if (removed) return Ok{};
    // Nothing removed and no error: either nothing was stored, or the match
    // sits in a locked collection, which deletes nothing and says nothing.
    auto left = search(s.get(), attrs);
    if (!left) return fail(std::move(left).error());
    if (left->unlocked_count() + left->locked_count() == 0) return Ok{};
    return fail(no_access("the keyring is locked"));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretStore>();
  return store;
}

}  // namespace orvek::platform
