// The look that the tool's windows share.
#pragma once

#include <QColor>
#include <QFont>

class QWidget;

namespace ui {

inline const QColor kWindowColour(248, 247, 237);
inline const QColor kTextColour(51, 51, 51);

// Verdana, 11 pixels high (8 points at 96 pixels per inch); Qt falls back to
// a like face where Verdana is missing.
QFont ToolFont(int pixelSize = 11, bool bold = false);

// Gives a window the tool's background, text colour and font.
void ApplyToolLook(QWidget& window);

// Places a window in the middle of its screen's free area.
void CentreOnScreen(QWidget& window);

}  // namespace ui
