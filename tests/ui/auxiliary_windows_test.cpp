// The About window (texts, places, links, modal use from the main window)
// and the progress window (its arithmetic, its end and its Cancel).
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "link/arm_usb.h"
#include "tests/case_name.h"
#include "tests/ui/ui_test_support.h"
#include "tests/worker_probe.h"
#include "ui/auxiliary/progress.h"
#include "ui/auxiliary/uabout.h"
#include "ui/lb_button.h"
#include "ui/unit1.h"

// Stands in for the browser and the mail program.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  // Qt calls the handler by its name, so Open has to be a slot, and the class needs Q_OBJECT and
  // the .moc file included at the end.
  UrlRecorder() {
    for (const char* scheme : {"https", "mailto"}) {
      QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
    }
  }
  // The handlers hold for the whole process, so they are taken back before another test opens a
  // link.
  ~UrlRecorder() override {
    for (const char* scheme : {"https", "mailto"}) {
      QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
  }
  std::vector<QUrl> opened;

 public slots:
  void Open(const QUrl& url) { opened.push_back(url); }
};

namespace {

using ui::TFAbout;
using ui::TFprogress;
using testing_support::PrintTo;

TEST(AboutWindow, ShowsTheSoftwaresIdentityInItsPlaces) {
  TFAbout about;
  EXPECT_EQ(about.windowTitle(), "About...");
  EXPECT_EQ(about.size(), QSize(358, 148));
  // Equal limits mean that the user cannot resize the window.
  EXPECT_EQ(about.minimumSize(), about.maximumSize());
  // The mask drops the hint flags and leaves the window type alone.
  EXPECT_EQ(about.windowFlags() & Qt::WindowType_Mask, Qt::Tool);

  struct Text {
    const char* name;
    const char* text;
    QPoint place;
  };
  // Captions stand at x = 120 and their values at x = 240 on the same y, such as Label3 and Label8
  // at 61.
  const Text texts[] = {
      {"Label1", "Software Veltrane", {120, 24}},
      {"Label2", "Adapter USB from/to M-Bus", {120, 40}},
      {"Label3", "Software Code :", {120, 61}},
      {"Label8", "SW40913", {240, 61}},
      {"Label6", "Version :", {120, 77}},
      {"Label9", "1.002", {240, 77}},
      {"Label7", "Document Code :", {120, 93}},
      {"Label10", "MN40913", {240, 93}},
  };
  for (const Text& text : texts) {
    SCOPED_TRACE(text.name);
    // The lookup goes by object name, so the names are checked as well. A missing label ends the
    // test, and the trace tells which one it was.
    auto* label = about.findChild<QLabel*>(QString::fromLatin1(text.name));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromLatin1(text.text));
    EXPECT_EQ(label->pos(), text.place);
  }
  EXPECT_TRUE(about.Label1->font().bold());

  EXPECT_EQ(about.Image2->geometry(), QRect(32, 24, 81, 81));
  EXPECT_EQ(about.Image2->pixmap().size(), QSize(340, 340));
  EXPECT_EQ(about.LbButton1->geometry(), QRect(32, 115, 81, 22));
  EXPECT_EQ(about.LbButton1->text(), "OK");
  EXPECT_EQ(about.Label4->pos(), QPoint(252, 135));
  // The window is not shown here, so isVisible would be false for both labels; isVisibleTo tells
  // whether a label would appear along with the window.
  EXPECT_TRUE(about.Label4->isVisibleTo(&about));
  EXPECT_FALSE(about.Label5->isVisibleTo(&about)) << "the mail link stays out of reach";
}

TEST(AboutWindow, PictureAndWebLabelOpenTheProductPage) {
  UrlRecorder browser;
  TFAbout about;
  about.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));

  QTest::mouseClick(about.Image2, Qt::LeftButton);
  QTest::mouseClick(about.Label4, Qt::LeftButton, {}, about.Label4->rect().center());

  ASSERT_EQ(browser.opened.size(), 2u);
  // Once the two links are known to be equal, the checks on the first hold for both.
  EXPECT_EQ(browser.opened[0], browser.opened[1]);
  const QUrl& page = browser.opened[0];
  EXPECT_EQ(page.toString(),
            QStringLiteral("https://" SW40913_WEB_HOST "/HOME/default.asp?frompg=SW40913"));
  EXPECT_EQ(QUrlQuery(page).queryItemValue("frompg"), "SW40913");
  EXPECT_EQ(about.Label4->accessibleName(), QStringLiteral(SW40913_WEB_HOST));
}

TEST(AboutWindow, MailLabelStartsAMessageToTheMaker) {
  UrlRecorder mail;
  TFAbout about;
  // The label is hidden and cannot be clicked, so its handler is called directly.
  about.Label5Click();
  ASSERT_EQ(mail.opened.size(), 1u);
  EXPECT_EQ(mail.opened[0].toString(), QStringLiteral("mailto:" SW40913_MAIL));
}

TEST(AboutWindow, OpensModallyCentredFromTheMainWindowAndOkCloses) {
  ui::TFUpdate window([] { return std::vector<std::string>{}; });
  TFAbout about(&window);
  window.SetAuxiliaryWindows(&about, nullptr);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  bool wasModal = false;
  QPoint offset;
  // The click on `about` further down does not return while the modal window is open, so its
  // checks and the click on OK are queued beforehand and run in that window's event loop. The
  // lambda only records what it sees; the expectations follow after the window has closed.
  QTimer::singleShot(0, &about, [&] {
    wasModal = about.isVisible() && about.isModal();
    offset = about.frameGeometry().center() - about.screen()->availableGeometry().center();
    QTest::mouseClick(about.LbButton1, Qt::LeftButton);
  });
  QTest::mouseClick(window.about, Qt::LeftButton);  // returns once the window closed

  EXPECT_TRUE(wasModal);
  // Centres are whole pixels, so each direction may be off by one, which adds up to 2.
  EXPECT_LE(offset.manhattanLength(), 2);
  EXPECT_FALSE(about.isVisible());
  EXPECT_EQ(about.result(), QDialog::Accepted);
}

TEST(ProgressWindow, StartsHiddenWithItsControls) {
  TFprogress progress;
  EXPECT_FALSE(progress.isVisible());
  EXPECT_EQ(progress.windowTitle(), "Progress");
  EXPECT_EQ(progress.size(), QSize(347, 136));
  EXPECT_EQ(progress.ProgressBar1->geometry(), QRect(32, 24, 265, 25));
  EXPECT_EQ(progress.ProgressBar1->minimum(), 0);
  EXPECT_EQ(progress.ProgressBar1->maximum(), 100);
  EXPECT_EQ(progress.BitBtn1->text(), "Cancel");
  EXPECT_EQ(progress.BitBtn1->geometry(), QRect(128, 72, 75, 25));
  EXPECT_EQ(progress.Timer1->interval(), 100);
  // The window does not start its timer when built; the tests below start it themselves.
  EXPECT_FALSE(progress.Timer1->isActive());
}

struct TickCase {
  const char* name;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t address;
  std::int32_t job;
  // The bar's value expected after one tick, in percent of the way from start to end.
  int position;
  bool goesOn;  // the window stays open and its timer runs
};

// Names the case in test output, where GoogleTest would dump its bytes.
class ProgressTick : public testing::TestWithParam<TickCase> {};

TEST_P(ProgressTick, MovesTheBarAndClosesOnceIdle) {
  const TickCase& tick = GetParam();
  devlink::Tarm_SER worker;  // never resumed: its fields are the test's
  devlink::WorkerProbe probe{worker};
  // The address comes first here, before start and end, unlike the order of the fields in
  // TickCase.
  probe.SetProgress({tick.address, tick.start, tick.end});
  probe.SetJob(tick.job);

  TFprogress progress;
  progress.SetWorker(&worker);
  // No case expects 77, so a tick that leaves the bar alone cannot pass.
  progress.ProgressBar1->setValue(77);
  progress.show();
  progress.Timer1->start();
  // Called directly, because no event loop runs here to fire the timer; exactly one tick is
  // tested.
  progress.Timer1Timer();

  EXPECT_EQ(progress.ProgressBar1->value(), tick.position);
  EXPECT_EQ(progress.isVisible(), tick.goesOn);
  EXPECT_EQ(progress.Timer1->isActive(), tick.goesOn);
}

// In "half" the job has done 0x10000 of 0x1FFFF: 65536 * 100 / 131071 is 50.0004, cut to 50. An
// empty range has a length of 0 and must give 0 instead of a division by zero. In "jobOver" the
// address is one past the end, 100.0008, cut to 100. The job and not the bar decides about
// closing: "atEnd" also shows 100 but stays open, as its job is not idle.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTick,
    testing::Values(
        TickCase{"half", 0x004000, 0x023FFF, 0x014000, devlink::jobWriteImage, 50, true},
        TickCase{"atStart", 0x004000, 0x023FFF, 0x004000, devlink::jobReadImage, 0, true},
        TickCase{"atEnd", 0x004000, 0x023FFF, 0x023FFF, devlink::jobWriteImage, 100, true},
        // Truncated, not rounded: 99.9992...
        TickCase{"lastBlock", 0x004000, 0x023FFF, 0x023FFE, devlink::jobWriteImage, 99, true},
        TickCase{"emptyRange", 0x004000, 0x004000, 0x004000, devlink::jobWriteImage, 0, true},
        TickCase{"jobOver", 0x004000, 0x023FFF, 0x024000, devlink::jobIdle, 100, false}),
    testing_support::CaseName());

TEST(ProgressWindow, WithoutAWorkerItClosesAndCancelDoesNothing) {
  TFprogress progress;
  progress.show();
  progress.Timer1->start();
  // SetWorker was not called, so both handlers meet a window without a worker. Cancel must get by
  // without one, and the tick must close the window and stop the timer as if the job were over.
  progress.BitBtn1Click();
  progress.Timer1Timer();
  EXPECT_FALSE(progress.isVisible());
  EXPECT_FALSE(progress.Timer1->isActive());
}

TEST(ProgressWindow, CancelSetsTheWorkerIdle) {
  devlink::Tarm_SER worker;
  // The probe is a temporary, but the job it sets stays in the worker.
  devlink::WorkerProbe{worker}.SetJob(devlink::jobReadImage);
  TFprogress progress;
  progress.SetWorker(&worker);
  progress.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&progress));

  // The worker's thread is never started and the window's timer does not run, so the idle job can
  // come only from this click.
  QTest::mouseClick(progress.BitBtn1, Qt::LeftButton);
  EXPECT_EQ(worker.Job(), devlink::jobIdle);
}

}  // namespace

#include "auxiliary_windows_test.moc"
