/*
 * Runs a browser sign-in from opening the page to a verified key. StartBrowserAuth publishes an
 * AuthCallback in callback_ and then opens the page; HandleURLCallback puts a link's key into that
 * object, while HandleAuthCallback sleeps on it, clears it and passes the key to the KeyVerifier.
 * Two mutexes take part: the service's guards callback_ and stopped_, the callback's guards its
 * slot, and where both are held the service's is taken first. Neither is held during the wait, so
 * a link or Stop can get in.
 */
#include "service/auth/auth_service.h"

#include <fmt/format.h>

#include "base/log.h"

namespace qv::service::auth {

namespace {

// Asks get_ for the manager at each call instead of keeping one, so a verifier built before the
// manager exists becomes ready once get_ returns it.
class ManagerKeyVerifier final : public KeyVerifier {
 public:
  explicit ManagerKeyVerifier(std::function<std::shared_ptr<grpc::GrpcConnectionManager>()> get)
      : get_(std::move(get)) {}
  bool Ready() override { return get_() != nullptr; }
  Result<CheckResult> Check(const std::string& key) override {
    // The local shared_ptr keeps the manager alive for the whole call. The null test is repeated
    // here because Ready and Check fetch the manager separately.
    auto manager = get_();
    if (!manager) return Fail("gRPC manager not initialized");
    auto answer = manager->Check(key);
    if (!answer) return Fail(answer.error());
    return CheckResult{answer->ok, answer->satellite_data_json};
  }

 private:
  std::function<std::shared_ptr<grpc::GrpcConnectionManager>()> get_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input: for "%2B" i is 0 and i + 2 is 2, below the size 3,
      // and the byte is 2 * 16 + 11 = 43, a "+". For "%2" the size is 2 and decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether every "%" of `s` starts a valid escape.
bool EscapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::shared_ptr<KeyVerifier> ProcessManagerVerifier() {
  return std::make_shared<ManagerKeyVerifier>([]() -> std::shared_ptr<grpc::GrpcConnectionManager> {
    return grpc::IsManagerInitialized() ? grpc::GetManager() : nullptr;
  });
}

std::shared_ptr<KeyVerifier> ManagerVerifier(std::shared_ptr<grpc::GrpcConnectionManager> manager) {
  return std::make_shared<ManagerKeyVerifier>([manager] { return manager; });
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 in c >> 4 rather than a
  // negative one; 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> KeyFromCallbackURL(std::string_view url) {
  // Looks at the raw characters, fragment included. An escaped control character such as "%01"
  // passes here and is left to ValidateAuthKey, which sees the decoded key.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Fail("failed to parse URL: net/url: invalid control character in URL");
  }
  if (url.starts_with(':')) return Fail("failed to parse URL: missing protocol scheme");
  std::string_view rest = url;
  // The fragment is cut first, so a "?" or "key=" behind "#" is never read as query:
  // "?key=v#key=frag" gives "v".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // A bad escape before the "?" fails the whole link, whereas one in the query costs just its own
  // pair.
  if (!EscapesValid(rest)) return Fail("failed to parse URL: invalid URL escape");

  // Pairs separated by "&"; a pair with ";" or a malformed escape is skipped.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the name; the value is then
    // empty.
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    if (*name != kKeyParameter) continue;
    if (value->empty()) break;  // the first value counts, and it is empty
    return *value;
  }
  return Fail("missing 'key' parameter in URL");
}

// --- AuthCallback ------------------------------------------------------------

AuthCallback::AuthCallback(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Status AuthCallback::HandleURLCallback(const std::string& url) {
  auto key = KeyFromCallbackURL(url);
  if (!key) return Fail(key.error());
  if (auto valid = grpc::ValidateAuthKey(*key); !valid) {
    return WrapFail("invalid 'key' parameter in URL", valid.error());
  }
  Log("[AuthCallback] Received auth key via URL scheme");
  {
    std::lock_guard lock(mu_);
    // received_ stays true after TakeKey has emptied the slot. Testing slot_ instead would let a
    // second key in once the first was collected.
    if (received_) {
      Log("[AuthCallback] Channel full, key not sent");
      return Fail("sign-in callback already received");
    }
    received_ = true;
    slot_ = std::move(*key);
  }
  // Comes after the slot is filled, so a woken WaitForCallback finds the key. A stop request is
  // permanent, so it also counts when the waiter has not begun to sleep.
  wake_.request_stop();
  Log("[AuthCallback] Key sent to channel successfully");
  return Ok();
}

std::string AuthCallback::WaitForCallback(Duration timeout) {
  if (std::string key = TakeKey(); !key.empty()) return key;
  (void)clock_->Sleep(timeout, wake_.get_token());
  // Why the sleep ended does not matter: the slot decides, so a key that came together with Cancel
  // or the time-out is still returned.
  return TakeKey();
}

std::string AuthCallback::TakeKey() {
  std::lock_guard lock(mu_);
  if (!slot_) return "";
  std::string key = std::move(*slot_);
  slot_.reset();
  return key;
}

void AuthCallback::Cancel() { wake_.request_stop(); }

// --- AuthService -------------------------------------------------------------

AuthService::AuthService(AuthServiceOptions options) : options_(std::move(options)) {
  // browser_opener gets no default: calling an empty std::function throws std::bad_function_call,
  // so the caller has to set it.
  if (!options_.verifier) options_.verifier = ProcessManagerVerifier();
  if (!options_.load_settings) options_.load_settings = [] { return common::Get(); };
  if (!options_.clock) options_.clock = SystemClock();
}

AuthService::~AuthService() { Stop(); }

Result<std::string> AuthService::StartBrowserAuth() {
  std::shared_ptr<AuthCallback> mine;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Fail("sign-in cancelled");
    // Published before the page opens, since the link may come back while the opener is still
    // running. mu_ is released before that because HandleURLCallback needs it.
    callback_ = std::make_shared<AuthCallback>(options_.clock);
    mine = callback_;
  }
  auto started = openSignInPage();
  if (!started) {
    // Nobody was sent to sign in, so no callback link can belong to this
    // sign-in: it ends here rather than waiting for one.
    std::lock_guard lock(mu_);
    // Another StartBrowserAuth or Stop may have changed callback_ while the page was opening; a
    // newer sign-in must stay.
    if (callback_ == mine) callback_.reset();
  }
  return started;
}

Result<std::string> AuthService::openSignInPage() {
  std::string callback_url = kCallbackURL;

  auto for_url = options_.load_settings();
  if (!for_url) return WrapFail("failed to get app URL", for_url.error());
  auto for_name = options_.load_settings();
  if (!for_name) return WrapFail("failed to load settings", for_name.error());
  std::string client_name = for_name->client_name.value_or("");
  if (client_name.empty()) client_name = kUnknownClient;

  // app_url goes in as stored, while the two query values are escaped so that their own "&" or "="
  // cannot split the query.
  std::string address = fmt::format(kAuthPageFormat, for_url->app_url, QueryEscape(callback_url),
                                    QueryEscape(client_name));
  Logf("[Auth] Opening browser with URL: {}", address);
  Logf("[Auth] Callback URL: {}", callback_url);
  if (auto st = options_.browser_opener(address); !st) {
    Logf("[Auth] Failed to open browser: {}", st.error());
    return WrapFail("failed to open browser", st.error());
  }
  return callback_url;
}

Result<AuthService::Answer> AuthService::HandleAuthCallback(Duration timeout) {
  std::shared_ptr<AuthCallback> callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (!callback) return Fail("callback server not started");

  std::string key = callback->WaitForCallback(timeout);
  bool stopped;
  {
    // Cleared before the last look at the slot: a link accepted while this
    // sign-in was pending is seen below, a later one finds none pending.
    std::lock_guard lock(mu_);
    // A newer sign-in may have replaced this one during the wait and must remain pending.
    if (callback_ == callback) callback_.reset();
    stopped = stopped_;
  }
  if (key.empty()) key = callback->TakeKey();
  if (key.empty()) {
    // Reached only without a key: one that arrived before Stop is still verified.
    if (stopped) return Fail("sign-in cancelled");
    return Fail("timeout waiting for auth callback");
  }
  // The sign-in is already cleared and its key taken, so after a failure from here on a new
  // StartBrowserAuth is needed.
  if (!options_.verifier->Ready()) return Fail("gRPC manager not initialized");
  auto answer = options_.verifier->Check(key);
  if (!answer) return WrapFail("failed to verify auth code", answer.error());
  if (!answer->ok) return Fail("invalid auth code");
  return Answer{std::move(key), std::move(answer->satellite_data)};
}

Status AuthService::HandleURLCallback(const std::string& url) {
  // The offer never waits, so it runs under the lock: a sign-in that is
  // still pending here sees the key.
  std::lock_guard lock(mu_);
  if (!callback_) return Fail("callback not initialized");
  // request_stop runs registered stop callbacks on the calling thread, here with mu_ held, so such
  // a callback must not call into the service.
  return callback_->HandleURLCallback(url);
}

bool AuthService::Pending() const {
  std::lock_guard lock(mu_);
  return callback_ != nullptr;
}

void AuthService::Stop() {
  std::shared_ptr<AuthCallback> callback;
  {
    std::lock_guard lock(mu_);
    // Set before Cancel, so the woken HandleAuthCallback reads it as true and reports a cancelled
    // sign-in, not a time-out. Nothing sets it back.
    stopped_ = true;
    callback = std::move(callback_);
    callback_.reset();
  }
  if (callback) callback->Cancel();
}

std::shared_ptr<AuthService> NewAuthService(AuthServiceOptions options) {
  return std::make_shared<AuthService>(std::move(options));
}

}  // namespace qv::service::auth
