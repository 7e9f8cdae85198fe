// Helpers for binding App's operations to the page: each operation takes the
// page's JSON argument array and answers with a JSON result or an error whose
// text the page receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/host/host.h"
#include "base/error.h"

namespace qv::app {

class App;

using Json = nlohmann::ordered_json;
using AppOperation = std::function<Result<Json>(App& app, const Json& args)>;

// Binds fn to the application without keeping it alive: a call that arrives
// after the application is gone fails with "application is gone".
host::Operation BindOperation(std::weak_ptr<App> app, AppOperation fn);

// An operation whose result is an error alone: null on success.
Result<Json> StatusResult(const Status& status);

// The argument at index i of the page's argument array, of the stated kind.
// Errors: "missing argument <i>", "argument <i>: expected <kind>".
Result<std::string> StringArg(const Json& args, std::size_t i);
Result<bool> BoolArg(const Json& args, std::size_t i);
Result<int64_t> IntArg(const Json& args, std::size_t i);
Result<Json> ObjectArg(const Json& args, std::size_t i);

}  // namespace qv::app
