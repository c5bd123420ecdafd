// Helpers of the window tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <thread>

namespace ui_testing {

// Runs the event loop until `done` holds; false when it never did. The bound
// only keeps a broken build from hanging; nothing here measures time.
template <typename Predicate>
bool ProcessEventsUntil(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The colour that `widget` paints at `point`.
inline QColor PaintedAt(QWidget& widget, QPoint point) {
  return widget.grab().toImage().pixelColor(point);
}

}  // namespace ui_testing
