#pragma once
// For tests only: a client that trusts a test CA and connects host names to a
// local fake server. Production code never includes this header.

#include <string>
#include <vector>

#include "base/http.h"

namespace orvek::http {

struct TestHooks {
  // PEM file of the CA to trust instead of the system store. Verification
  // of the peer and of the host name stays on.
  std::string ca_file;
  // CURLOPT_CONNECT_TO entries, "HOST:PORT:CONNECT-HOST:CONNECT-PORT"; an
  // empty HOST or PORT matches any. The URL's host still names the server
  // for TLS (SNI and the certificate check). "::127.0.0.1:PORT" sends every
  // request to the fake, so no name is ever looked up.
  std::vector<std::string> connect_to;
};

// Also turns proxies off, so test traffic never leaves the machine.
Result<std::shared_ptr<const Client>, std::string> make_client_for_tests(ClientOptions options,
                                                                         TestHooks hooks);

}  // namespace orvek::http
