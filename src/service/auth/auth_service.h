// Sign-in through the browser: the one pending sign-in and the key that the
// web application hands back through a "quorvane://callback" link.
//
// StartBrowserAuth makes a new pending sign-in (an AuthCallback with an empty
// one-key slot) and opens the web application's sign-in page in the default
// browser. The web application, once the user has signed in, opens
// "quorvane://callback?key=<account key>"; that link reaches the running
// program as a launch argument of a second instance and ends in
// HandleURLCallback, which puts the key into the pending sign-in's slot.
// HandleAuthCallback waits for that key (bounded), clears the pending sign-in
// and verifies the key with the recording server.
//
// A callback is accepted only while a sign-in started by the user is pending,
// and only once per sign-in: a link that nobody asked for (any web page or
// local program can open one) never reaches the slot. Keys are checked to be
// printable ASCII of bounded length before they go anywhere, and no log line
// or error text carries a key or a callback link's query.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "common/settings.h"
#include "grpc/connection_manager.h"

namespace qv::service::auth {

using namespace std::chrono_literals;

inline constexpr char kCallbackURL[] = "quorvane://callback";
inline constexpr char kAuthPageFormat[] = "{}/app/recorder-auth?callback={}&client_name={}";
inline constexpr char kUnknownClient[] = "unknown-client";
inline constexpr char kKeyParameter[] = "key";
// How long a browser sign-in waits for the web application's answer.
inline constexpr Duration kAuthCallbackTimeout = 300s;

// Opens an address in the user's default browser; an error when it cannot.
using BrowserOpener = std::function<Status(const std::string& url)>;

// Loads the settings afresh from the file.
using SettingsLoader = std::function<Result<common::RecorderSettings>()>;

// The recording server's verdict on a key.
struct CheckResult {
  bool ok = false;
  std::string satellite_data;
};

// Verifies account keys with the recording server.
class KeyVerifier {
 public:
  virtual ~KeyVerifier() = default;
  // Whether there is a connection to ask (false before the services start).
  virtual bool Ready() = 0;
  // A refused key gives ok false without an error.
  virtual Result<CheckResult> Check(const std::string& key) = 0;
};

// The process-wide connection manager, ready once it has been created.
std::shared_ptr<KeyVerifier> ProcessManagerVerifier();
// A given manager; never ready when it is null.
std::shared_ptr<KeyVerifier> ManagerVerifier(std::shared_ptr<grpc::GrpcConnectionManager> manager);

// `s` escaped as a URL query component: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

// The first value of the query key "key" of a callback link, query-decoded
// ("%XX" decoded, "+" a blank). Errors "failed to parse URL: %w" and
// "missing 'key' parameter in URL" (absent or empty); neither quotes the link.
Result<std::string> KeyFromCallbackURL(std::string_view url);

// One browser sign-in: a slot with room for exactly one key.
class AuthCallback {
 public:
  explicit AuthCallback(std::shared_ptr<Clock> clock);

  std::string GetCallbackURL() const { return kCallbackURL; }

  // Takes the key from a callback link and offers it to the slot without
  // waiting. A link without a usable key changes nothing (the sign-in keeps
  // waiting). Only the first key is taken: a later one is refused with an
  // error ("sign-in callback already received") and dropped.
  Status HandleURLCallback(const std::string& url);

  // Waits at most `timeout` for the key; "" when the time-out (or Cancel)
  // comes first. A key that arrived before the wait is taken at once.
  std::string WaitForCallback(Duration timeout);

  // The key in the slot without waiting ("" when empty).
  std::string TakeKey();

  // Ends a wait early (with "").
  void Cancel();

 private:
  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::optional<std::string> slot_;
  bool received_ = false;  // a key was taken into the slot for this sign-in
  std::stop_source wake_;  // a key arrived, or Cancel
};

struct AuthServiceOptions {
  BrowserOpener browser_opener;          // required
  std::shared_ptr<KeyVerifier> verifier;  // default: the process-wide manager
  SettingsLoader load_settings;          // default: common::Get
  std::shared_ptr<Clock> clock;          // default: the system clock
};

class AuthService {
 public:
  explicit AuthService(AuthServiceOptions options);
  ~AuthService();

  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Makes a new pending sign-in (replacing any earlier one), opens the sign-in
  // page and returns the callback URL. Errors: "failed to get app URL: %w",
  // "failed to load settings: %w", "failed to open browser: %w"; after an
  // error no sign-in is pending.
  Result<std::string> StartBrowserAuth();

  struct Answer {
    std::string key;
    std::string satellite_data;
  };
  // Waits for the pending sign-in's key at most `timeout`, clears the pending
  // sign-in, and verifies the key. Errors: "callback server not started",
  // "timeout waiting for auth callback", "sign-in cancelled",
  // "gRPC manager not initialized", "failed to verify auth code: %w",
  // "invalid auth code".
  Result<Answer> HandleAuthCallback(Duration timeout);

  // Hands a callback link to the pending sign-in; "callback not initialized"
  // when none is pending.
  Status HandleURLCallback(const std::string& url);

  // Whether a browser sign-in is pending.
  bool Pending() const;

  // Ends a waiting sign-in (it fails with "sign-in cancelled") and every
  // later one at once; nothing is pending afterwards. Called at shut-down.
  void Stop();

 private:
  Result<std::string> openSignInPage();

  AuthServiceOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<AuthCallback> callback_;
  bool stopped_ = false;
};

std::shared_ptr<AuthService> NewAuthService(AuthServiceOptions options);

}  // namespace qv::service::auth
