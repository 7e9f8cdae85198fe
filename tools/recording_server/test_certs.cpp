/*
 * Creates a test CA and a server certificate signed by it by running the openssl tool three times,
 * then returns the PEM texts. The steps pass data only through files in the given folder, each
 * reading what earlier ones wrote, so their order is fixed. The first failure ends the run and is
 * returned as the error.
 */
#include "tools/recording_server/test_certs.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace qv::tools::recording_server {
namespace {

Status RunOpenssl(std::vector<std::string> args) {
  // Must come before the pointers are collected, because inserting moves the strings that argv
  // points into.
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // openssl chats on standard error; keep test output clean.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Looks openssl up on PATH. The error number is the return value, not errno, hence strerror(rc)
  // below.
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Failf("cannot run openssl: {}", std::strerror(rc));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return Fail("waiting for openssl failed");
  // Death by a signal counts as failure too. args[1] is the subcommand, such as "req", since
  // args[0] is now the program name.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failf("openssl {} failed", args[1]);
  return Ok();
}

Result<std::string> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot read {}", path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<TestCertificates> GenerateTestCertificates(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("cannot create {}: {}", dir.string(), ec.message());
  auto p = [&](const char* name) { return (dir / name).string(); };
  {
    // The inner scope closes and flushes the file before openssl reads it.
    std::ofstream ext(p("server.ext"));
    ext << "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
  }
  // -nodes leaves the keys unencrypted, so openssl never stops to ask for a passphrase. The
  // server's extensions are supplied when the CA signs, in the last step.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Quorvane Test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p("server.key"),
       "-out", p("server.csr"), "-subj", "/CN=localhost"},
      {"x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
       "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")},
  };
  for (const auto& step : steps) {
    if (auto st = RunOpenssl(step); !st) return Fail(st.error());
  }
  TestCertificates out;
  auto ca = ReadAll(p("ca.pem"));
  auto cert = ReadAll(p("server.pem"));
  auto key = ReadAll(p("server.key"));
  if (!ca) return Fail(ca.error());
  if (!cert) return Fail(cert.error());
  if (!key) return Fail(key.error());
  out.ca_pem = *ca;
  out.server_cert_pem = *cert;
  out.server_key_pem = *key;
  return out;
}

}  // namespace qv::tools::recording_server
