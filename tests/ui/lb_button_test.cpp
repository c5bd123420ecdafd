// The flat button's face in each state, as painted.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QTest>
#include <algorithm>
#include <ostream>
#include <string>

#include "tests/case_name.h"
#include "tests/ui/ui_test_support.h"
#include "ui/lb_button.h"
#include "ui/window_style.h"

namespace {

using ui::TLbButton;
using testing_support::PrintTo;

// Compared exactly with a painted pixel, so the sampled point must be plain face colour without
// any blending from frame or caption.
const QColor kWindow(248, 247, 237);
const QColor kOrange(255, 128, 0);
const QColor kYellow(255, 255, 0);
const QColor kSkyBlue(166, 202, 240);
const QColor kGreen(61, 201, 103);
const QColor kPaleGreen(186, 254, 206);

// The kinds differ in which colours are overridden: command keeps both defaults, connect changes
// the hot colour, about changes the hot and the pressed colour.
enum class Kind { command, connect, about };
enum class State { rest, hot, down, disabledHot };

struct FaceCase {
  const char* name;
  Kind kind;
  State state;
  QColor face;
};

class FlatButtonFace : public testing::TestWithParam<FaceCase> {
 protected:
  // The look is applied and the window exposed before any test samples a pixel. The button is a
  // child of window_, which deletes it.
  FlatButtonFace() {
    ui::ApplyToolLook(window_);
    window_.resize(200, 60);
    button_ = new TLbButton(QStringLiteral("Write Data"), &window_);
    button_->setGeometry(10, 10, 160, 26);
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }

  // Near the left edge, inside the frame and clear of the caption.
  QColor Face() { return ui_testing::PaintedAt(*button_, {5, 13}); }

  // Sends the enter event directly, so the highlight does not depend on where the real mouse
  // pointer is.
  void Enter() {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(button_, &enter);
  }

  QWidget window_;
  TLbButton* button_;
};

TEST_P(FlatButtonFace, PaintsTheColourOfItsState) {
  const FaceCase& face = GetParam();
  if (face.kind == Kind::connect) button_->SetHotColour(kSkyBlue);
  if (face.kind == Kind::about) {
    button_->SetHotColour(kPaleGreen);
    button_->SetDownColour(kGreen);
  }
  switch (face.state) {
    case State::rest:
      break;
    case State::hot:
      Enter();
      break;
    case State::down:
      // setDown changes the drawn state without emitting pressed or clicked.
      button_->setDown(true);
      break;
    case State::disabledHot:
      // Disabled before the pointer enters, so the case shows that a disabled button does not take
      // the highlight.
      button_->setEnabled(false);
      Enter();
      break;
  }
  EXPECT_EQ(Face(), face.face);
}

// The pressed connect button is expected in orange although its hot colour was changed: the two
// colours are set independently.
INSTANTIATE_TEST_SUITE_P(
    States, FlatButtonFace,
    testing::Values(FaceCase{"rest", Kind::command, State::rest, kWindow},
                    FaceCase{"hot", Kind::command, State::hot, kYellow},
                    FaceCase{"pressed", Kind::command, State::down, kOrange},
                    FaceCase{"disabled", Kind::command, State::disabledHot, kWindow},
                    FaceCase{"connectHot", Kind::connect, State::hot, kSkyBlue},
                    FaceCase{"connectPressed", Kind::connect, State::down, kOrange},
                    FaceCase{"aboutHot", Kind::about, State::hot, kPaleGreen},
                    FaceCase{"aboutPressed", Kind::about, State::down, kGreen}),
    testing_support::CaseName());

// The darkest channel of any pixel of the button: the caption's ink.
int DarkestInk(QWidget& button) {
  // Takes the minimum over all three channels, so a plain face pixel of 248, 247, 237 counts as
  // 237. This works on the pale resting face; a yellow highlight has a blue channel of 0 and would
  // pass for black ink.
  const QImage image = button.grab().toImage();
  int darkest = 255;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      darkest = std::min({darkest, colour.red(), colour.green(), colour.blue()});
    }
  }
  return darkest;
}

TEST_F(FlatButtonFace, DisabledCaptionIsGreyed) {
  // The gap between the limits 60 and 140 leaves room for differences in font smoothing while
  // still telling the two captions apart.
  EXPECT_LE(DarkestInk(*button_), 60) << "dark grey caption while enabled";
  button_->setEnabled(false);
  EXPECT_GE(DarkestInk(*button_), 140) << "no dark ink once disabled";
}

TEST_F(FlatButtonFace, LeavingTheButtonEndsTheHighlight) {
  Enter();
  // Without a highlight to begin with, the check after the leave event would prove nothing, so the
  // test stops here.
  ASSERT_EQ(Face(), kYellow);
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(button_, &leave);
  EXPECT_EQ(Face(), kWindow);
}

}  // namespace
