/*
 * Turns the loosely typed values of bus events into log text and into typed fields. Logging walks
 * every value through a recursive helper that appends to one string. Typed reads share one lookup
 * into the event's first value and check the stored type, so a missing key or a wrong type yields
 * a default instead of an exception.
 */
#include "app/module/event_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::app::module {

namespace {

void Append(std::string& out, const service::eventbus::Value& v) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ' ';
      first = false;
      // Nested values recurse, so [1,[null,"a"]] comes out as "[1 [<nil> a]]".
      Append(out, item);
    }
    out += ']';
  } else if (v.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    out += "map[";
    bool first = true;
    for (const auto& k : keys) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      Append(out, v.at(k));
    }
    out += ']';
  } else {
    out += v.dump();
  }
}

// Gives null for an event without values, a first value that is no map, or an absent key. The
// pointer refers into the event and is valid only as long as the event is.
const service::eventbus::Value* Field(const service::eventbus::Event& event, std::string_view key) {
  if (event.Data.empty() || !event.Data.front().is_object()) return nullptr;
  const auto& m = event.Data.front();
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

std::string FormatEventValues(const std::vector<service::eventbus::Value>& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out += ' ';
    first = false;
    Append(out, v);
  }
  out += ']';
  return out;
}

std::string PayloadText(const service::eventbus::Event& event, std::string_view key) {
  const auto* v = Field(event, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool PayloadBool(const service::eventbus::Event& event, std::string_view key) {
  const auto* v = Field(event, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t PayloadInt64(const service::eventbus::Event& event, std::string_view key) {
  const auto* v = Field(event, key);
  if (!v) return 0;
  if (v->is_number_integer()) {
    // Unsigned values also count as integers here, so they are tested first: read as int64_t, one
    // above the signed maximum would turn negative.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // Out of range (or not a number): unreadable.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

}  // namespace qv::app::module
