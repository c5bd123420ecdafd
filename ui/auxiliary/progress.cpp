/*
 * Follows a job of the device worker by polling: nothing calls this window when the job moves on.
 * A timer tick that finds a worker turns the job's address and range into a bar position, and the
 * tick that finds the job idle, or no worker set, stops the timer and closes the window. Cancel
 * just passes the request on; the window goes on a later tick, once the job is over.
 */
#include "ui/auxiliary/progress.h"

#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cstdint>

#include "link/arm_usb.h"
#include "link/firmware_update.h"
#include "ui/window_style.h"

namespace ui {

TFprogress::TFprogress(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("Fprogress"));
  setWindowTitle(QStringLiteral("Progress"));
  resize(347, 136);
  QFont text(QStringLiteral("MS Sans Serif"));
  text.setPixelSize(11);
  setFont(text);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(32, 24, 265, 25);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);

  BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                            QStringLiteral("Cancel"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry(128, 72, 75, 25);
  connect(BitBtn1, &QPushButton::clicked, this, &TFprogress::BitBtn1Click);

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(100);
  connect(Timer1, &QTimer::timeout, this, &TFprogress::Timer1Timer);
}

void TFprogress::showEvent(QShowEvent* event) {
  CentreOnScreen(*this);
  QWidget::showEvent(event);
}

void TFprogress::Timer1Timer() {
  if (worker_ != nullptr) {
    const devlink::JobProgress now = worker_->Progress();
    ProgressBar1->setValue(devlink::ProgressBarPosition(now.address, now.start, now.end));
  }
  // Tested after the bar has moved, so the last tick still shows where the job ended.
  if (worker_ == nullptr || worker_->Job() == devlink::jobIdle) {
    Timer1->stop();
    close();
  }
}

void TFprogress::BitBtn1Click() {
  // The worker ends the job itself, so the job's file is closed with it.
  if (worker_ != nullptr) worker_->CancelJob();
}

}  // namespace ui
