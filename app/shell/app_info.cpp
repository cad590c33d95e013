#include "app/shell/app_info.h"

#include <mutex>

#include "app/account/session.h"
#include "base/version.h"

namespace orvek {

std::string_view app_version() { return kVersion; }

AppInfo app_info(AppState& st) {
  AppInfo info;
  std::lock_guard lock(st.service_lock);
  info.service = st.service;
  const AuthClient* auth = st.sign_in_session.get();
  if (auth != nullptr) {
    // Signed in means a key for the cloud; the store is read only without a session.
    info.has_api_key = current_account(*auth).has_value() || get_api_key_entry(*auth).has_value();
    info.account = current_account(*auth);
  }
  return info;
}

}  // namespace orvek
