/*
 * Builds the shared font and sets colours, font and position directly on the caller's widget.
 */
#include "ui/window_style.h"

#include <QScreen>
#include <QWidget>

namespace ui {

QFont ToolFont(int pixelSize, bool bold) {
  QFont font(QStringLiteral("Verdana"));
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

void ApplyToolLook(QWidget& window) {
  QPalette colours = window.palette();
  colours.setColor(QPalette::Window, kWindowColour);
  colours.setColor(QPalette::WindowText, kTextColour);
  window.setPalette(colours);
  // A child widget would not fill itself with the Window colour otherwise.
  window.setAutoFillBackground(true);
  window.setFont(ToolFont());
}

void CentreOnScreen(QWidget& window) {
  // Includes any title bar, matching move(), which places the frame's corner.
  QRect frame = window.frameGeometry();
  frame.moveCenter(window.screen()->availableGeometry().center());
  window.move(frame.topLeft());
}

}  // namespace ui
