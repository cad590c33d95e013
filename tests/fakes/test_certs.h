#pragma once
// Certificates for the HTTPS fakes, made at test time with the openssl tool.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tests/fakes/fake_cloud.h"

namespace orvek::testing {

// Names every test server certificate carries.
inline constexpr std::string_view kTestApiHost = "api.orvek.invalid";
inline constexpr std::string_view kTestOtherHost = "other.orvek.invalid";

struct TestCertificates {
  std::filesystem::path ca;  // the CA a test client trusts
  TlsIdentity server;        // signed by `ca`
  TlsIdentity foreign;       // the same names, signed by a CA nobody trusts
};

// Made once per test program in a temporary folder (removed at exit); the
// error holds the tool's output.
const Result<TestCertificates, std::string>& test_certificates();

}  // namespace orvek::testing
