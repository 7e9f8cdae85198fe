/*
 * Builds errors as shared immutable nodes and follows their causes; copies share one node, so
 * comparing node pointers tests identity, not text.
 */
#include "base/error.h"

namespace qv {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), std::make_shared<const Error>(std::move(cause))})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message;
  // Room for the context, the two characters of ": " and the cause's text, so the appends below do
  // not reallocate.
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return Error(std::move(message), cause);
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace qv
