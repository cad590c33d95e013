#pragma once
// The OS credential store: one secret per (service, entry) pair. The Linux
// implementation is libsecret (platform/linux/credential_store.cpp); tests use
// tests/fakes/memory_credential_store.h. This header needs no library, so
// fakes and tests can include it without linking the platform.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvek::platform {

enum class CredentialErrorKind : std::uint8_t {
  PlatformFailure,  // the OS credential functions failed
  NoAccess,         // the store cannot be reached (no service, locked)
  NoEntry,          // nothing is stored under the name
  BadEncoding,      // the secret is not UTF-8 text
  TooLong,          // a name or the secret exceeds the store's limit
  Invalid,          // an attribute the store refuses
  Ambiguous,        // several credentials match one name
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::PlatformFailure;
  std::string detail;     // the OS's own error text (PlatformFailure, NoAccess, Invalid, Ambiguous)
  std::string attribute;  // TooLong, Invalid
  std::size_t number = 0; // TooLong: the limit; Ambiguous: how many matched

  // The text shown to the user.
  std::string text() const {
    switch (kind) {
      case CredentialErrorKind::PlatformFailure:
        return "Platform secure storage failure: " + detail;
      case CredentialErrorKind::NoAccess:
        return "Couldn't access platform secure storage: " + detail;
      case CredentialErrorKind::NoEntry:
        return "No matching entry found in secure storage";
      case CredentialErrorKind::BadEncoding:
        return "Data is not UTF-8 encoded";
      case CredentialErrorKind::TooLong:
        return "Attribute '" + attribute + "' is longer than platform limit of " + std::to_string(number) +
               " chars";
      case CredentialErrorKind::Invalid:
        return "Attribute " + attribute + " is invalid: " + detail;
      case CredentialErrorKind::Ambiguous:
        return "Entry is matched by " + std::to_string(number) + " credentials: " + detail;
    }
    return "Platform secure storage failure: " + detail;
  }

  bool operator==(const CredentialError&) const = default;
};

// Whether a read may ask the user to unlock the store. Only the read at
// start-up may: a lookup in a locked store would prompt on every call, and
// the panel status reads the API key every 3 s.
enum class Unlock : std::uint8_t { Never, MayPrompt };

// Calls are blocking and may come from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual Result<std::string, CredentialError> read(std::string_view service, std::string_view entry,
                                                    Unlock unlock = Unlock::Never) = 0;
  // Creates or replaces the entry.
  virtual Status<CredentialError> write(std::string_view service, std::string_view entry,
                                        std::string_view secret) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual Status<CredentialError> remove(std::string_view service, std::string_view entry) = 0;
};

// The user's credential store of this OS; one shared instance.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace orvek::platform
