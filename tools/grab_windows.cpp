// Saves pictures of the main window and of the About window into a folder,
// for the documentation (tools/screenshots.sh runs it under Xvfb, and its
// Windows build under Wine: tools/screenshots-windows.sh), and says which
// font stands in for the window's face.
#include <QApplication>
#include <QDir>
#include <QFontInfo>
#include <QPixmap>
#include <cstdio>
#include <string>
#include <vector>

#include "ui/auxiliary/uabout.h"
#include "ui/unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));

  // A fixed port list, so the picture does not depend on the machine.
#ifdef _WIN32
  const std::vector<std::string> ports{"COM3", "COM4"};
  const QString suffix = QStringLiteral("-windows");
#else
  const std::vector<std::string> ports{"ttyUSB0", "ttyUSB1"};
  const QString suffix;
#endif
  ui::TFUpdate window([&] { return ports; });
  ui::TFAbout about(&window);
  window.show();
  about.show();
  QApplication::processEvents();

  std::printf("font: %s, asked for %s\n", qPrintable(QFontInfo(window.font()).family()),
              qPrintable(window.font().family()));
  const bool saved =
      window.grab().save(folder.filePath(QStringLiteral("main-window%1.png").arg(suffix))) &&
      about.grab().save(folder.filePath(QStringLiteral("about%1.png").arg(suffix)));
  if (!saved) {
    std::fprintf(stderr, "cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
