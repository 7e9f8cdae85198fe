/*
 * Turns the exception being handled into text and logs it after a prefix.
 */
#include "base/guard.h"

#include <stdexcept>

#include "base/error.h"
#include "base/log.h"

namespace qv {

std::string CurrentExceptionText() {
  try {
    // Rethrows so the clauses below can sort by type; with no exception active this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Error& e) {
    return e.Message();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

void ReportPanic(std::string_view prefix, std::string_view cause) {
  std::string line;
  line.reserve(prefix.size() + cause.size());
  line.append(prefix).append(cause);
  Log(line);
}

}  // namespace qv
