/*
 * Paints a flat rounded button by hand while clicks, keys and focus stay with QPushButton. Its
 * look follows Qt's enabled and down states and hot_, which the enter and leave handlers keep.
 * These handlers and the setters store a value and ask for a repaint; paintEvent then works out
 * the picture afresh, taking the face from CurrentFaceColour. The glyph functions draw the icons
 * for such buttons.
 */
#include "ui/lb_button.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace ui {
namespace {

const QColor kBorder(168, 166, 150);
const QColor kBorderLit(112, 110, 96);
const QColor kBorderDisabled(214, 212, 200);
const QColor kCaptionDisabled(160, 160, 160);

constexpr int kGlyphSize = 16;
constexpr int kGlyphGap = 5;

// Glyphs are drawn at twice their size so they stay smooth on dense screens.
template <typename Draw>
QIcon DrawGlyph(Draw draw) {
  QPixmap pixmap(2 * kGlyphSize, 2 * kGlyphSize);
  // A new pixmap holds undefined pixels, so it is cleared before the first stroke.
  pixmap.fill(Qt::transparent);
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(2, 2);
    draw(painter);
  }
  // With a ratio of 2 the 32 by 32 pixmap counts as 16 by 16. Set before painting, it would make
  // the painter scale by itself, and scale(2, 2) would double that. The block above has ended the
  // painter, so the pixmap can now be copied into the icon.
  pixmap.setDevicePixelRatio(2);
  return QIcon(pixmap);
}

}  // namespace

const QColor TLbButton::kCaptionColour(51, 51, 51);
const QColor TLbButton::kPressedOrange(255, 128, 0);
const QColor TLbButton::kHotYellow(255, 255, 0);

TLbButton::TLbButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), hot_colour_(kHotYellow), down_colour_(kPressedOrange) {
  setFlat(true);
  setAttribute(Qt::WA_Hover);
  setIconSize(QSize(kGlyphSize, kGlyphSize));
}

void TLbButton::SetFaceColour(const QColor& colour) {
  face_ = colour;
  update();
}

void TLbButton::SetHotColour(const QColor& colour) {
  hot_colour_ = colour;
  update();
}

void TLbButton::SetDownColour(const QColor& colour) {
  down_colour_ = colour;
  update();
}

void TLbButton::SetPictureOnly(bool on) {
  picture_only_ = on;
  update();
}

QColor TLbButton::CurrentFaceColour() const {
  // Pressed comes before hovered, since the mouse is normally over the button it presses. A
  // disabled button skips both and shows its resting colour.
  if (isEnabled() && isDown()) return down_colour_;
  if (isEnabled() && hot_) return hot_colour_;
  // Without a colour of its own the button takes the one its window is
  // painted in, whatever the theme gives disabled buttons.
  return face_.isValid() ? face_ : window()->palette().color(QPalette::Window);
}

void TLbButton::enterEvent(QEnterEvent* event) {
  hot_ = true;
  update();
  QPushButton::enterEvent(event);
}

void TLbButton::leaveEvent(QEvent* event) {
  hot_ = false;
  update();
  QPushButton::leaveEvent(event);
}

void TLbButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);

  const bool lit = isEnabled() && (isDown() || hot_);
  painter.setPen(!isEnabled() ? kBorderDisabled : lit ? kBorderLit : kBorder);
  painter.setBrush(CurrentFaceColour());
  // A one-pixel pen straddles the path, so the half-pixel inset puts the border inside the widget
  // and on the pixel grid.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2.5, 2.5);

  // The content sinks by a pixel while pressed.
  const QRect area = rect().adjusted(4, 2, -4, -2).translated(isDown() ? QPoint(1, 1) : QPoint());
  const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
  const bool hasGlyph = !icon().isNull();
  const bool hasCaption = !picture_only_ && !text().isEmpty();

  const int captionWidth = hasCaption ? fontMetrics().horizontalAdvance(text()) : 0;
  const int glyphWidth = hasGlyph ? iconSize().width() : 0;
  const int contentWidth =
      glyphWidth + captionWidth + (hasGlyph && hasCaption ? kGlyphGap : 0);
  // Glyph, gap and caption are centred as one block. In a button 81 wide and at rest, the area
  // starts at 4 and is 73 wide; a 16-pixel glyph, the gap of 5 and a 15-pixel caption make 36, so
  // x is 4 + 37 / 2 = 22 and the caption starts at 43.
  int x = area.left() + (area.width() - contentWidth) / 2;

  if (hasGlyph) {
    const QRect glyphRect(x, area.top() + (area.height() - iconSize().height()) / 2,
                          iconSize().width(), iconSize().height());
    icon().paint(&painter, glyphRect, Qt::AlignCenter, mode);
    x += glyphWidth + kGlyphGap;
  }
  if (hasCaption) {
    painter.setPen(isEnabled() ? kCaptionColour : kCaptionDisabled);
    painter.setFont(font());
    // QRect::right() is the last column inside, hence the + 1.
    const QRect captionRect(x, area.top(), area.right() - x + 1, area.height());
    painter.drawText(captionRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic,
                     text());
  }

  if (hasFocus()) {
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.rect = rect().adjusted(2, 2, -2, -2);
    option.backgroundColor = CurrentFaceColour();
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  }
}

QIcon RefreshGlyph() {
  return DrawGlyph([](QPainter& painter) {
    const QColor blue(30, 110, 190);
    QPen pen(blue, 2.0, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Three quarters of a circle, then an arrow head at its open end.
    painter.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
    QPainterPath head;
    // The arc starts at the circle's top, (8, 3), and runs anticlockwise, so the head sits at that
    // start with its tip pointing right, into the open quarter.
    head.moveTo(8.0, 0.5);
    head.lineTo(12.5, 3.0);
    head.lineTo(8.0, 5.5);
    head.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(blue);
    painter.drawPath(head);
  });
}

QIcon InfoGlyph() {
  return DrawGlyph([](QPainter& painter) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(61, 150, 90));
    painter.drawEllipse(QRectF(1, 1, 14, 14));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(7, 3.5, 2, 2));
    painter.drawRoundedRect(QRectF(7, 6.5, 2, 6), 0.8, 0.8);
  });
}

QIcon OkGlyph() {
  return DrawGlyph([](QPainter& painter) {
    QPen pen(QColor(40, 150, 70), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
  });
}

}  // namespace ui
