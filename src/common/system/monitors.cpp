/*
 * Turns the raw rectangles of a MonitorEnumerator into sizes, positions and scale factors, and
 * picks one monitor by number. Each call enumerates afresh.
 */
#include "common/system/monitors.h"

namespace qv::common::system {

nlohmann::ordered_json MonitorInfoToJson(const MonitorInfo& m) {
  nlohmann::ordered_json j;
  j["width"] = m.width;
  j["height"] = m.height;
  j["x"] = m.x;
  j["y"] = m.y;
  j["is_primary"] = m.is_primary;
  j["scale_factor"] = m.scale_factor;
  return j;
}

Result<std::vector<MonitorInfo>> GetAvailableMonitors(MonitorEnumerator& enumerator) {
  auto raw = enumerator.EnumerateMonitors();
  std::vector<MonitorInfo> monitors;
  if (raw) {
    for (const auto& d : *raw) {
      if (!d.info_ok) continue;
      // 96 DPI is scale 1, so an unknown DPI of 0 gives 1.0 and 144 gives 1.5.
      unsigned dpi = d.dpi == 0 ? 96 : d.dpi;
      monitors.push_back(MonitorInfo{
          .width = d.right - d.left,
          .height = d.bottom - d.top,
          .x = d.left,
          .y = d.top,
          .is_primary = d.primary,
          .scale_factor = static_cast<double>(dpi) / 96.0,
      });
    }
  }
  // An enumeration error ends here too, so callers see this text instead of its cause.
  if (monitors.empty()) return Fail("no monitors found");
  return monitors;
}

Result<MonitorInfo> GetMonitorInfo(MonitorEnumerator& enumerator, int screen) {
  auto monitors = GetAvailableMonitors(enumerator);
  if (!monitors) return Fail(monitors.error());
  if (screen == 0) {
    for (const auto& m : *monitors)
      if (m.is_primary) return m;
    return monitors->front();
  }
  // Numbers from 1 follow list order: with two monitors, 2 gives the second, while 7 or -1 falls
  // back to the first.
  if (screen >= 1 && static_cast<size_t>(screen) <= monitors->size()) return (*monitors)[screen - 1];
  return monitors->front();
}

}  // namespace qv::common::system
