// Sign-in under the real window: a key typed into the card reaches the
// credential store of a signed-out client, and the card gives way.

#include <optional>
#include <string>

#include "app/account/session.h"
#include "tests/page_window/page_window_support.h"

namespace orvek::page_window {
namespace {

using SigninCase = PageWindowCase;

TEST_F(SigninCase, AKeyOnTheCardReachesTheStoreAndTheCardGivesWay) {
  ASSERT_FALSE(get_api_key_entry(*state().sign_in_session).has_value());
  ASSERT_TRUE(page_has(app(), "!document.getElementById('signin').hidden && document.body.classList.contains('signing-in')"))
      << "no sign-in card for a signed-out client";

  const JsResult typed = run_js(app(),
                                "const $ = (id) => document.getElementById(id);"
                                "$('signin-key-start').click();"
                                "$('signin-key-input').value = '  sk-live-window  ';"
                                "$('signin-key-btn').click();"
                                "return 0;");
  ASSERT_TRUE(typed.ok) << typed.text;
  ASSERT_TRUE(page_has(app(), "document.getElementById('signin').hidden && !document.getElementById('drop').hidden"))
      << "the card did not give way to the drop zone";

  // The native side trims the key before storing it.
  EXPECT_EQ(get_api_key_entry(*state().sign_in_session), std::optional<std::string>("sk-live-window"));
  // The native side has the key, and the page's header tells so.
  const JsResult info = run_js(app(), "const i = await orvek.invoke('app_info');"
                                      "return [i.has_api_key, i.account, document.getElementById('account-btn').title];");
  ASSERT_TRUE(info.ok) << info.text;
  EXPECT_EQ(info.text, "[true,null,\"Using an API key\"]");
  const JsResult page = run_js(app(),
                               "const $ = (id) => document.getElementById(id);"
                               "return [$('signin-key-input').value, document.body.classList.contains('signing-in'),"
                               " document.querySelectorAll('#toasts .msg')[0].textContent];");
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_EQ(page.text, "[\"\",false,\"API key saved in your keychain. Drop a video or audio file to make captions.\"]");
  bool sent = false;
  for (const auto& name : seen()) sent = sent || name == "set_api_key";
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace orvek::page_window
