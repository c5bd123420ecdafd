// The flat command button of the tool's windows: drawn in the window's
// colour, lit while the mouse is over it and while it is pressed. It stays a
// QPushButton, so focus, keyboard presses and accessibility (name = caption,
// press action) are Qt's own.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPushButton>
#include <QString>

class QEnterEvent;
class QEvent;
class QPaintEvent;

namespace ui {

class TLbButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TLbButton(const QString& caption, QWidget* parent = nullptr);

  // Colours of the face: at rest, under the mouse, pressed.
  void SetFaceColour(const QColor& colour);
  void SetHotColour(const QColor& colour);
  void SetDownColour(const QColor& colour);
  // A picture button shows only its glyph; the caption stays its name for
  // screen readers and UI automation.
  void SetPictureOnly(bool on);

  // The face colour for the present state, as painted.
  QColor CurrentFaceColour() const;

  static const QColor kCaptionColour;
  static const QColor kPressedOrange;
  static const QColor kHotYellow;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QColor face_;
  QColor hot_colour_;
  QColor down_colour_;
  bool hot_ = false;
  bool picture_only_ = false;
};

// Glyphs of the picture buttons, drawn here so they follow the button's
// disabled look through QIcon's own greying.
QIcon RefreshGlyph();
QIcon InfoGlyph();
QIcon OkGlyph();

}  // namespace ui
