// A stand-alone progress display for a job of the device worker, with a
// Cancel button.
#pragma once

#include <QWidget>

class QProgressBar;
class QShowEvent;
class QPushButton;
class QTimer;

namespace devlink {
class Tarm_SER;
}

namespace ui {

class TFprogress : public QWidget {
  Q_OBJECT

 public:
  explicit TFprogress(QWidget* parent = nullptr);

  // The worker whose job is shown; none while there is no connection.
  void SetWorker(devlink::Tarm_SER* worker) { worker_ = worker; }
  devlink::Tarm_SER* Worker() const { return worker_; }

  // Moves the bar to the job's place in its range; closes the window once
  // the job is over.
  void Timer1Timer();
  // Cancels the worker's job.
  void BitBtn1Click();

  QProgressBar* ProgressBar1;
  QPushButton* BitBtn1;
  QTimer* Timer1;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  devlink::Tarm_SER* worker_ = nullptr;
};

}  // namespace ui
