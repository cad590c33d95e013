/*
 * Builds two small certificate chains by running the openssl command line in a temporary folder.
 * The first call does the work and later calls return the same result, failure included. Both
 * server certificates share one extension file and differ in the CA that signs them, so a client
 * trusting only the first CA should reject the second.
 */
#include "tests/fakes/test_certs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvek::testing {
namespace {

namespace fs = std::filesystem;

// Single quotes keep a path with spaces as one shell argument.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which matters in a destructor run
    // at exit.
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

Result<TestCertificates, std::string> make(const fs::path& dir) {
  const fs::path log = dir / "openssl.log";
  // Output is appended to one log, so the error text of a failed step also holds what the earlier
  // steps printed.
  auto run = [&](const std::string& args) -> Status<std::string> {
    const std::string command = "openssl " + args + " >>" + quoted(log) + " 2>&1";
    if (std::system(command.c_str()) == 0) return Ok{};
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return fail("openssl " + args + " failed:\n" + text.str());
  };

  {
    std::ofstream ext(dir / "server.ext");
    ext << "basicConstraints=CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectAltName=DNS:" << kTestApiHost << ",DNS:" << kTestOtherHost
        << ",DNS:localhost,IP:127.0.0.1\n";
  }
  // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
  const std::string key_options = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto make_ca = [&](const std::string& name) {
    return run("req -x509 " + key_options + " -days 2 -subj '/CN=Orvek test " + name + "'" +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
               " -keyout " + quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".pem")));
  };
  // Needs server.ext and the CA's .pem and .key on disk already, so the CAs are made first. It
  // writes a signing request, then has the CA sign it with those extensions.
  auto make_server = [&](const std::string& ca, const std::string& name) -> Status<std::string> {
    auto request = run("req " + key_options + " -subj '/CN=" + std::string(kTestApiHost) + "'" +
                       " -keyout " + quoted(dir / (name + ".key")) + " -out " + quoted(dir / (name + ".csr")));
    if (!request) return request;
    return run("x509 -req -days 2 -in " + quoted(dir / (name + ".csr")) + " -CA " + quoted(dir / (ca + ".pem")) +
               " -CAkey " + quoted(dir / (ca + ".key")) + " -CAcreateserial -extfile " +
               quoted(dir / "server.ext") + " -out " + quoted(dir / (name + ".pem")));
  };
  if (auto step = make_ca("ca"); !step) return fail(step.error());
  if (auto step = make_ca("foreign-ca"); !step) return fail(step.error());
  if (auto step = make_server("ca", "server"); !step) return fail(step.error());
  if (auto step = make_server("foreign-ca", "foreign"); !step) return fail(step.error());
  TestCertificates certs;
  certs.ca = dir / "ca.pem";
  certs.server = TlsIdentity{dir / "server.pem", dir / "server.key"};
  certs.foreign = TlsIdentity{dir / "foreign.pem", dir / "foreign.key"};
  return certs;
}

}  // namespace

const Result<TestCertificates, std::string>& test_certificates() {
  // Declared before certs because the initializer below sets its path. It is set before make()
  // runs, so the folder is removed at exit even when a step fails.
  static Folder folder;
  static const Result<TestCertificates, std::string> certs = []() -> Result<TestCertificates, std::string> {
    std::string pattern = (fs::temp_directory_path() / "orvek-test-certs-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return fail(std::string("cannot make a temporary folder"));
    folder.path = pattern;
    return make(folder.path);
  }();
  return certs;
}

}  // namespace orvek::testing
