// A throwaway certificate authority and a server certificate for TLS tests,
// made with the openssl command-line tool into a temporary folder. The server
// certificate names localhost, 127.0.0.1 and ::1.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::tools::recording_server {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate: the client's trust root
  std::string server_cert_pem;  // signed by the authority
  std::string server_key_pem;
};

// Writes the files into `dir` (created when missing) and returns them.
Result<TestCertificates> GenerateTestCertificates(const std::filesystem::path& dir);

}  // namespace qv::tools::recording_server
