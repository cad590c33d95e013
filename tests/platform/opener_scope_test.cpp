/*
 * Checks which addresses may be opened for a given site root, and how file extensions become
 * dialog patterns. site_scoped_url gets a root and an address and returns either the normalized
 * address or one fixed refusal text, so the table pairs both inputs with the expected address or
 * null.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/opener.h"

namespace orvek::platform {
namespace {

constexpr const char* kRoot = "https://orvek.example";

TEST(OpenerScope, AddressesAsTable) {
  // Scheme, host and port must equal the root's, and user names, backslashes and dot segments are
  // refused, the percent-encoded ones too. An accepted address comes back normalized: the leading
  // space goes, scheme and host turn to lower case and the default port 443 is dropped. A root
  // with a path matches whole segments, so /site admits /site/terms but not /sitemap.
  const struct {
    const char* root;
    const char* url;
    const char* opened;  // null: refused
  } rows[] = {
      {kRoot, "https://orvek.example", "https://orvek.example"},
      {kRoot, "https://orvek.example/", "https://orvek.example/"},
      {kRoot, "https://orvek.example/terms", "https://orvek.example/terms"},
      {kRoot, "https://orvek.example/usage?x=1", "https://orvek.example/usage?x=1"},
      {kRoot, " HTTPS://Orvek.Example:443/privacy#top", "https://orvek.example/privacy#top"},
      {"https://orvek.example/", "https://orvek.example/apikeys", "https://orvek.example/apikeys"},
      {kRoot, "https://orvek.example:8443/", nullptr},
      {kRoot, "http://orvek.example/", nullptr},
      {kRoot, "https://other.example/", nullptr},
      {kRoot, "https://orvek.example.evil.example/", nullptr},
      {kRoot, "https://user@orvek.example/", nullptr},
      {kRoot, "https://:pw@orvek.example/", nullptr},
      {kRoot, "https://orvek.example@evil.example/", nullptr},
      {kRoot, "https://orvek.example\\@evil.example/", nullptr},
      {kRoot, "https://orvek.example\\evil", nullptr},
      {kRoot, "javascript:alert(1)", nullptr},
      {kRoot, "file:///etc/passwd", nullptr},
      {kRoot, "mailto:help@orvek.example", nullptr},
      {kRoot, "tel:+251111", nullptr},
      {kRoot, "https://orvek.example/a/%2e%2e/x", nullptr},
      {kRoot, "https://orvek.example/a/%2E./x", nullptr},
      {kRoot, "https://orvek.example/a/../x", nullptr},
      {kRoot, "https://orvek.example/./x", nullptr},
      {kRoot, "https://orvek.example/a\t/x", nullptr},
      {kRoot, "//orvek.example/x", nullptr},
      {kRoot, "", nullptr},
      // A root with a path cannot be left.
      {"https://orvek.example/site", "https://orvek.example/site", "https://orvek.example/site"},
      {"https://orvek.example/site", "https://orvek.example/site/terms", "https://orvek.example/site/terms"},
      {"https://orvek.example/site", "https://orvek.example/sitemap", nullptr},
      {"https://orvek.example/site", "https://orvek.example/site/%2e%2e/admin", nullptr},
      {"https://orvek.example/site", "https://orvek.example/", nullptr},
      // No usable root refuses everything.
      {"", "https://orvek.example/", nullptr},
      {"http://orvek.example", "http://orvek.example/", nullptr},
      {"not a root", "https://orvek.example/", nullptr},
  };
  for (const auto& row : rows) {
    auto r = site_scoped_url(row.root, row.url);
    if (row.opened != nullptr) {
      // ASSERT stops the test here, so the value is not read from a failed result.
      ASSERT_TRUE(r.ok()) << row.root << " " << row.url << ": " << r.error();
      EXPECT_EQ(*r, row.opened) << row.url;
    } else {
      ASSERT_FALSE(r.ok()) << row.root << " " << row.url << " gave " << *r;
      // Refusals share one text, whatever the reason.
      EXPECT_EQ(r.error(), kAddressRefused);
    }
  }
}

// This expects a build with no site configured; the table above shows an empty root refusing an
// address.
TEST(OpenerScope, BuildSettingIsEmptyByDefault) { EXPECT_EQ(site_base_url(), ""); }

// Letters become a class of both cases and digits stay as they are. Characters special to globs go
// into a class of their own, so "*" turns into "[*]" and matches a literal star.
TEST(Dialogs, ExtensionGlobsOfAnyCase) {
  EXPECT_EQ(extension_glob("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_glob("GGUF"), "*.[gG][gG][uU][fF]");
  EXPECT_EQ(extension_glob("a*?["), "*.[aA][*][?][[]");
}

}  // namespace
}  // namespace orvek::platform
