/*
 * Checks how the data, resource and environment folders are found and how backslash paths are
 * joined. The results depend on process-wide environment variables, so the tests change them
 * through a scope object that puts the old values back, and call the lookup while that object is
 * alive.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace orvek::platform {
namespace {

// Sets or unsets a variable for one scope.
class EnvVar {
 public:
  // Copies the old value before changing it, because setenv may invalidate the pointer getenv
  // returned. An empty optional unsets the variable, while "" sets it to empty text, two cases the
  // tests keep apart.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Folders, DataFolderAsTable) {
  // The password database supplies the last fallback, used when HOME is unset or relative.
  const std::string account_home = ::getpwuid(::getuid())->pw_dir;
  // XDG_DATA_HOME counts when it is an absolute path; otherwise .local/share under HOME is used,
  // and after that the same folder under the account's home.
  const struct {
    std::optional<std::string> xdg, home;
    std::string expected;
  } rows[] = {
      {"/xdg/data", "/home/u", "/xdg/data/ai.orvek.captions"},
      {"xdg/relative", "/home/u", "/home/u/.local/share/ai.orvek.captions"},
      {"", "/home/u", "/home/u/.local/share/ai.orvek.captions"},
      {std::nullopt, "/home/u", "/home/u/.local/share/ai.orvek.captions"},
      {std::nullopt, std::nullopt, account_home + "/.local/share/ai.orvek.captions"},
      {std::nullopt, "relative/home", account_home + "/.local/share/ai.orvek.captions"},
      {"/xdg/\xE1\x88\xB0 two", std::nullopt, "/xdg/\xE1\x88\xB0 two/ai.orvek.captions"},
  };
  for (const auto& row : rows) {
    EnvVar xdg("XDG_DATA_HOME", row.xdg);
    EnvVar home("HOME", row.home);
    auto dir = data_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->string(), row.expected) << row.xdg.value_or("(unset)") << " " << row.home.value_or("(unset)");
  }
}

TEST(Folders, ResourceFolderIsTheProgramsFolder) {
  auto dir = resource_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  // The test program's own file serves as the marker for the right folder.
  EXPECT_TRUE(std::filesystem::exists(*dir / "orvek_platform_tests")) << *dir;
}

TEST(Folders, EnvironmentFoldersAndProgramFolders) {
  {
    EnvVar appdata("APPDATA", "/tmp/roaming");
    EnvVar local("LOCALAPPDATA", "");
    EnvVar windir("WINDIR", std::nullopt);
    EXPECT_EQ(env_folder("APPDATA"), std::filesystem::path("/tmp/roaming"));
    // Set but empty is treated like unset.
    EXPECT_EQ(env_folder("LOCALAPPDATA"), std::nullopt);
    EXPECT_EQ(env_folder("WINDIR"), std::nullopt);
  }
  EXPECT_TRUE(program_folders().empty());
}

TEST(Folders, BackslashPathsJoinByComponent) {
  const struct {
    const char* relative;
    const char* expected;
  } rows[] = {
      {"Blackmagic Design\\DaVinci Resolve\\Support\\Fusion\\Scripts\\Utility",
       "/base/Blackmagic Design/DaVinci Resolve/Support/Fusion/Scripts/Utility"},
      {"Adobe\\CEP\\extensions", "/base/Adobe/CEP/extensions"},
      {"\\a\\\\b\\", "/base/a/b"},
      {"a\\.\\b", "/base/a/b"},
      {"Fonts", "/base/Fonts"},
      {"", "/base"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(join_backslash_path("/base", row.relative).string(), row.expected) << row.relative;
  }
}

}  // namespace
}  // namespace orvek::platform
