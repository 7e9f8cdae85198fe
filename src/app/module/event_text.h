// Event payloads as the guards read and log them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/eventbus/event_bus.h"

namespace qv::app::module {

// The values as the log lines show them: a list in brackets, a map as
// "map[key:value ...]" with its keys sorted, texts without quotes, null as
// "<nil>".
std::string FormatEventValues(const std::vector<service::eventbus::Value>& values);

// The text under `key` of the event's first value when that is a map and the
// value is text; otherwise "".
std::string PayloadText(const service::eventbus::Event& event, std::string_view key);

// Whether the value under `key` of the event's first value (a map) is the
// boolean true; anything else is false.
bool PayloadBool(const service::eventbus::Event& event, std::string_view key);

// The integer under `key` of the event's first value when that is a map: an
// integer as it is, a floating-point number truncated toward zero; anything
// else 0.
int64_t PayloadInt64(const service::eventbus::Event& event, std::string_view key);

}  // namespace qv::app::module
