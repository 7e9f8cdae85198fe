// The page side of the host, shared by both implementations: the wire form of
// calls, results and events, the worker pool that runs bound operations, and
// the `window.qvHost` script that the host puts in front of the page's own.
//
// Wire form (JSON text, one message at a time):
//   page -> program  {"t":"call","seq":N,"id":ID,"args":[...]}   {"t":"drag"}
//   program -> page  {"t":"result","seq":N,"ok":true,"result":R}
//                    {"t":"result","seq":N,"ok":false,"error":"text"}
//                    {"t":"event","name":"...","data":[...]}
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/host.h"

namespace qv::service::eventbus {
class DeliveryExecutor;
}

namespace qv::app::host {

class Bridge {
 public:
  // The largest page message taken; longer ones are dropped unread. JSON
  // nesting is bounded as for every outside input.
  static constexpr std::size_t kMaxMessageBytes = 4u << 20;

  using Reply = std::function<void(std::string text)>;
  using Logger = std::function<void(std::string_view line)>;

  Bridge(const std::vector<BoundOperation>& operations, size_t max_workers, Logger logger);
  ~Bridge();  // Shutdown()

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Handles one message of a page. A call runs on the worker pool and its
  // result goes back through `reply` (on that worker); a drag request runs
  // `on_drag` on the calling thread. Malformed messages are logged and
  // dropped; a call of an unknown id is answered with an error.
  void HandleMessage(std::string_view text, const Reply& reply, const std::function<void()>& on_drag);

  // Stops taking calls and waits (at most 5 s) for running ones. Idempotent.
  void Shutdown();

  static std::string EventMessage(std::string_view name, const std::vector<Json>& data);
  static std::string ResultMessage(const Json& seq, const Result<Json>& result);

 private:
  std::map<uint32_t, BoundOperation> operations_;
  Logger logger_;
  std::unique_ptr<service::eventbus::DeliveryExecutor> pool_;
};

enum class ShimTransport {
  kWebKit,     // window.webkit.messageHandlers.qv, answers through window.__qvReceive
  kWebSocket,  // ws://<page host>/__qv/ws?token=<token>
};

// The script that defines window.qvHost (call, on, os, startDrag).
std::string ShimScript(ShimTransport transport, std::string_view token = {});

// `html` with `<script>script</script>` placed in front of its first <script
// tag (else before </head>, else at the start).
std::string InjectScript(std::string_view html, std::string_view script);

}  // namespace qv::app::host
