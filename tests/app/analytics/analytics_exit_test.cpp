#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/fakes/test_certs.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace orvek {
namespace {

// The program returns from main (tests) or _exits (the application) while
// senders may be inside TLS requests; OpenSSL's exit handlers must not run
// under them.
TEST(AnalyticsExit, ReturnFromMainWithRequestsInFlight) {
  const auto& certs = testing::test_certificates();
  ASSERT_TRUE(certs.ok()) << certs.error();
  testing::TempDir dir;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::string> args = {ORVEK_ANALYTICS_EXIT_CHILD, certs->ca.string(), certs->server.cert_chain.string(),
                                     certs->server.key.string(), (dir / std::to_string(run)).string()};
    std::filesystem::create_directories(dir / std::to_string(run));
    for (int i = 0; i < 4; ++i) std::filesystem::create_directories(dir / std::to_string(run) / std::to_string(i));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace orvek
