// Program start: the main window, then the progress and About windows, both
// hidden; the program ends when the main window closes.
#include <QApplication>
#include <QCommandLineParser>

#include "ui/auxiliary/progress.h"
#include "ui/auxiliary/uabout.h"
#include "ui/unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("sw40913"));
  QApplication::setApplicationVersion(QStringLiteral(SW40913_VERSION));

  QCommandLineParser options;
  options.setApplicationDescription(QStringLiteral("USB to M-Bus adapter tool"));
  options.addHelpOption();
  options.addVersionOption();
  const QCommandLineOption port(QStringLiteral("port"),
                                QStringLiteral("choose this serial port (a name under /dev or a "
                                               "path), also when it is not listed"),
                                QStringLiteral("PATH"));
  options.addOption(port);
  // Unknown options and --help end the program here, with a message.
  options.process(application);

  ui::TFUpdate FUpdate;
  ui::TFprogress Fprogress;
  ui::TFAbout FAbout(&FUpdate);
  FUpdate.SetAuxiliaryWindows(&FAbout, &Fprogress);
  if (options.isSet(port)) FUpdate.ChoosePort(options.value(port));

  FUpdate.show();
  return application.exec();
}
