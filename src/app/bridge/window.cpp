/*
 * Stands in for a real window by recording what it is asked to do, so that a caller can check it
 * later. The records are guarded by one mutex, and the accessors return copies that stay valid
 * while other threads go on recording.
 */
#include "app/bridge/window.h"

namespace torvane::app::bridge {

void HeadlessWindow::ShowMainWindow() {
  std::lock_guard lock(mu_);
  shown_++;
}

void HeadlessWindow::ShowDialog(std::string_view title, std::string_view message,
                                std::string_view kind) {
  std::lock_guard lock(mu_);
  // Title "A", message "B" and kind "C" are kept as "A|B|C".
  dialogs_.push_back(std::string(title) + "|" + std::string(message) + "|" + std::string(kind));
}

void HeadlessWindow::EmitToPage(std::string_view name, const Json& values) {
  // The sink runs without the mutex held, so it may call this window's other methods without a
  // deadlock. Events passed to it do not appear in events().
  if (sink_) {
    sink_(name, values);  // the sink's owner sees every event; a long run keeps none here
    return;
  }
  std::lock_guard lock(mu_);
  events_.push_back(Json{{"name", name}, {"data", values}});
}

void HeadlessWindow::SetTitle(std::string_view title) {
  std::lock_guard lock(mu_);
  title_ = std::string(title);
}

void HeadlessWindow::Quit() {
  std::lock_guard lock(mu_);
  quits_++;
}

std::string HeadlessWindow::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

int HeadlessWindow::quits() const {
  std::lock_guard lock(mu_);
  return quits_;
}

int HeadlessWindow::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<std::string> HeadlessWindow::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<Json> HeadlessWindow::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace torvane::app::bridge
