// The main window: port discovery, connection to the adapter through a
// device worker, and the controls of every command.
#pragma once

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/arm_usb.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QShowEvent;
class QTimer;

namespace ui {

class TFAbout;
class TFprogress;
class TLbButton;

class TFUpdate : public QWidget {
  Q_OBJECT

 public:
  // Where the port names come from: the system's serial ports by default.
  using PortLister = std::function<std::vector<std::string>()>;
  static std::vector<std::string> SystemPorts();

  explicit TFUpdate(PortLister portLister = SystemPorts,
                    devlink::Tarm_SER::Setup workerSetup = {}, QWidget* parent = nullptr);
  ~TFUpdate() override;

  // A port named at the start (--port): listed and chosen even when the
  // discovery does not find it (a simulator's link), and kept in the list
  // on refresh.
  void ChoosePort(const QString& port);

  // The auxiliary windows, created after this one; either may be none.
  void SetAuxiliaryWindows(TFAbout* about, TFprogress* progress);

  // Handlers.
  void FormCreate();
  std::vector<std::string> ListComPorts();
  void Button2Click();    // connect or disconnect
  void LbButton3Click();  // refresh the port list
  void Button7Click();
  void aboutClick();
  void Button4Click();   // Write Data
  void Button5Click();   // Read Data
  void Button6Click();   // Update Firmware
  void T_AutoTimer();
  void Button12Click();  // Read Protection
  void Button14Click();  // Write Protection
  void Button15Click();  // Read MAC Address
  void Button1Click();   // Write MAC Address
  void Button3Click();   // Write All
  // Stops the worker, leaving the state as it is; never refuses the close.
  void FormCloseQuery();

  // Enables the command buttons for the present state (connection, a job or
  // an update under way); the one place that decides it.
  void UpdateCommands();

  // Connection state. Shared, so a command waiting on the worker keeps it
  // alive when a disconnect inside its wait lets go of it.
  std::shared_ptr<devlink::Tarm_SER> arm_SER;
  std::int32_t Connected = 0;     // a flag: 1 from the port's open until the connection ends
  std::int32_t PortCount = 0;     // the ports the last listing found
  std::uint8_t FInitStarted = 0;  // a flag: 1 from Init until the connection ends

  // Controls, named as in the window's layout.
  QWidget* Panel_Button;

  QGroupBox* GroupBox_InitCom;
  QLabel* Label5;
  QComboBox* CB_ComPort;
  TLbButton* LbButton3;
  TLbButton* New;
  QLabel* Label1;
  TLbButton* about;
  // Why a connect attempt failed, and what may help, under "Error in init".
  QLabel* Label_InitReason;
  QPushButton* Button2;
  QPushButton* Button7;
  QLabel* Label2;
  QLabel* Label3;

  QGroupBox* GroupBox_DataSerials;
  QComboBox* CB_Baud_Ser;
  QComboBox* CB_Par_Ser;
  QComboBox* CB_Baud_MBus;
  QComboBox* CB_Par_MBus;
  TLbButton* btn_Prm_Gen;
  TLbButton* LbButton1;
  QLabel* Label15;
  QLabel* Label16;
  QLabel* Label18;
  QLabel* Label20;
  // Where a failed Read Data says so, in sight of the operator.
  QLabel* Label_DataError;
  QPushButton* Button4;
  QPushButton* Button5;

  QGroupBox* GroupBox_Firmware;
  TLbButton* LbButton2;
  QLabel* Label21;
  QLabel* Label22;
  QProgressBar* GPB;
  QPushButton* Button6;
  QCheckBox* CB_Read;
  // The firmware image's full path, so the operator knows where to put it.
  QLabel* Label_Image;

  QGroupBox* GroupBox_Protection;
  QPushButton* Button12;
  QPushButton* Button14;
  QLineEdit* Edit1;
  QLabel* Label7;

  QGroupBox* GroupBox_MacAddress;
  QPushButton* Button15;
  QPushButton* Button1;
  QLineEdit* Edit2;
  QLabel* Label9;

  QGroupBox* GroupBox_WriteAll;
  QPushButton* Button3;
  // Where a failed Write All says so; the group has no other label.
  QLabel* Label_WriteAll;

  QTimer* T_Auto;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildInitCom();
  void BuildDataSerials();
  void BuildFirmware();
  void BuildServiceGroups();
  void SetTabOrder();
  void FillPortBox(const std::vector<std::string>& names);
  void Connect();
  // Under "Error in init": why the port did not open; empty once it did.
  void ShowInitReason();
  // The image the update uses, also shown in Label_Image.
  std::filesystem::path FirmwareImage();
  void Disconnect();

  // Stops the worker of the current or an earlier attempt and releases its
  // port, so no attempt outlives the next one.
  void ReleaseWorker();
  // The worker of the attempt `attempt` ended on a lost line.
  void LineLost(std::uint64_t attempt);
  // Back to the not connected state, with `status` in Label1.
  void EndConnection(const QString& status);

  // The worker of a command, when the connection is there and no job runs.
  std::shared_ptr<devlink::Tarm_SER> IdleWorker() const;
  // Runs a parameter read on the idle worker: nothing when no command may
  // run now, else the worker when the read succeeded or none when it failed.
  std::optional<std::shared_ptr<devlink::Tarm_SER>> ReadParameter(
      devlink::StartResult (devlink::Tarm_SER::*start)());
  // Waits for the job just started to end, at most `limit`, while the
  // window stays responsive; its outcome, or none when it did not end in
  // time or the connection went.
  std::optional<devlink::JobOutcome> CompletionWait(
      const std::shared_ptr<devlink::Tarm_SER>& worker, std::chrono::milliseconds limit);
  // The parameter write pattern: the buffer all 0xFF, then `fill` (false on
  // a conversion error, which ends the command), then the job, whose
  // acknowledgement it waits for: `outcome` shows `failureText` and the
  // reason when the adapter refused or did not answer, and is cleared when
  // it acknowledged.
  void WriteParams(std::int32_t length, std::int32_t offset, devlink::WriteTarget target,
                   const std::function<bool(std::uint8_t* buffer)>& fill, QLabel* outcome,
                   const char* failureText);

  PortLister portLister_;
  QString chosenPort_;
  devlink::Tarm_SER::Setup workerSetup_;
  // Counts connect attempts, so a late notice of an earlier worker is known.
  std::uint64_t attempt_ = 0;
  bool updateRunning_ = false;
  // Ticks while a job that no command waits for runs, to enable the
  // commands again when it ends.
  QTimer* jobWatch_;
  QPointer<TFAbout> about_;
  QPointer<TFprogress> progress_;
};

}  // namespace ui
