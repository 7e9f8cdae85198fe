/*
 * Turns a notification kind and the recorder settings into a finished toast, choosing the texts
 * and buttons by comparing the kind with the known words and putting durations into Russian with
 * the right plural.
 */
#include "app/notification/toast.h"

#include <fmt/format.h>

namespace qv::app::notification {

std::string FormatMinutes(int64_t seconds) {
  if (seconds <= 0) return "0 минут";
  // The division drops the remainder, so 119 seconds still count as 1 minute.
  int64_t minutes = seconds / 60;
  if (minutes == 0) return fmt::format("{} секунд", seconds);
  // 21 and 121 end in 1 and take this form; 11 and 111 are the exception and fall through to the
  // last return.
  if (minutes % 10 == 1 && minutes % 100 != 11) return fmt::format("{} минуту", minutes);
  int64_t last = minutes % 10, last_two = minutes % 100;
  // 22 gives last 2 and last_two 22 and matches. For 112 last_two is 12, inside 10 to 19, so it
  // ends up with "минут".
  if (last >= 2 && last <= 4 && (last_two < 10 || last_two > 19)) return fmt::format("{} минуты", minutes);
  return fmt::format("{} минут", minutes);
}

Toast BuildToast(std::string_view kind, const common::RecorderSettings& settings) {
  Toast t;
  const auto& ar = settings.auto_recording;
  if (kind == kMicActivation) {
    t.title = "Включить запись?";
    t.buttons = {{"Включить запись", kStartRecording}};
  } else if (kind == kMicDeactivation) {
    t.title = "Выключить запись?";
    t.buttons = {{"Выключить запись", kStopRecording}};
  } else if (kind == kUpdateAvailable) {
    t.title = "Доступно обновление";
    t.body = "Новая версия Quorvane готова к загрузке";
    t.buttons = {{"Обновить", kDownloadUpdate}};
  } else if (kind == kUpdateReady) {
    t.title = "Обновление загружено";
    t.body = "Нажмите чтобы установить обновление";
    t.buttons = {{"Применить", kApplyUpdate}};
  } else if (kind == kSuspendDetected) {
    // A zero or negative setting counts as not set; without the fallback the text would say "0
    // минут".
    int64_t seconds = ar.suspend_detection_timeout_sec > 0 ? ar.suspend_detection_timeout_sec : 120;
    t.title = "Запись остановлена";
    t.body = "Компьютер был заморожен/заснул более " + FormatMinutes(seconds) + ". Запись автоматически остановлена.";
  } else if (kind == kInactivityWarning) {
    int64_t seconds = ar.inactivity_detection_window_sec > 0 ? ar.inactivity_detection_window_sec : 120;
    t.title = "Отсутствует активность";
    t.body = "Уже " + FormatMinutes(seconds) + " нет голосовой активности. Завершить запись?";
    t.buttons = {{"Завершить", kStopInactivity}, {"Продолжить", kContinueRecording}};
  } else if (kind == kInactivityStopped) {
    t.title = "Запись остановлена";
    t.body = "Запись была остановлена из-за отсутствия голосовой активности.";
  } else if (kind == kWriteFailedStopped) {
    t.title = "Запись остановлена";
    t.body = "Не удалось записать звук. Запись сохранена до этого момента.";
  } else if (kind == kWriteFailedFile) {
    t.title = "Файл записи остановлен";
    t.body = "Не удалось записать один из файлов записи. Он сохранён до этого момента, запись продолжается.";
  } else {
    // The body and buttons stay empty here, so a new kind needs its own branch above to show more
    // than the name.
    t.title = "Quorvane";
  }
  return t;
}

}  // namespace qv::app::notification
