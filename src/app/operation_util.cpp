/*
 * Wraps App operations as callbacks that hold the application weakly, and reads typed values out
 * of the page's argument array. The four readers share one bounds check and pass its error on,
 * then test the JSON kind before converting, so a wrong kind becomes an error text instead of an
 * exception from the JSON library.
 */
#include "app/operation_util.h"

#include <fmt/format.h>

#include "app/app.h"

namespace qv::app {

host::Operation BindOperation(std::weak_ptr<App> app, AppOperation fn) {
  return [app = std::move(app), fn = std::move(fn)](const Json& args) -> Result<Json> {
    auto self = app.lock();
    if (!self) return Fail("application is gone");
    return fn(*self, args);
  };
}

Result<Json> StatusResult(const Status& status) {
  if (!status) return Fail(status.error());
  return Json();
}

namespace {

Result<const Json*> Arg(const Json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size()) return Failf("missing argument {}", i);
  return &args[i];
}

}  // namespace

Result<std::string> StringArg(const Json& args, std::size_t i) {
  auto a = Arg(args, i);
  if (!a) return Fail(a.error());
  if (!(*a)->is_string()) return Failf("argument {}: expected text", i);
  return (*a)->get<std::string>();
}

Result<bool> BoolArg(const Json& args, std::size_t i) {
  auto a = Arg(args, i);
  if (!a) return Fail(a.error());
  if (!(*a)->is_boolean()) return Failf("argument {}: expected a boolean", i);
  return (*a)->get<bool>();
}

Result<int64_t> IntArg(const Json& args, std::size_t i) {
  auto a = Arg(args, i);
  if (!a) return Fail(a.error());
  if ((*a)->is_number_integer()) return (*a)->get<int64_t>();
  if ((*a)->is_number_float()) {
    // Doubles outside int64_t's range must not be converted, so the range test comes first; NaN
    // fails it too. 3.0 is returned as 3, while 3.5 truncates to 3, compares unequal and ends in
    // the error below.
    double d = (*a)->get<double>();
    // The page's numbers are doubles; accept whole values only.
    if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<int64_t>(d))) {
      return static_cast<int64_t>(d);
    }
  }
  return Failf("argument {}: expected an integer", i);
}

Result<Json> ObjectArg(const Json& args, std::size_t i) {
  auto a = Arg(args, i);
  if (!a) return Fail(a.error());
  if (!(*a)->is_object()) return Failf("argument {}: expected a record", i);
  return **a;
}

}  // namespace qv::app
