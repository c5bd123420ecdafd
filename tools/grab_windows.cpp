// Saves pictures of the main window and of the About window into a folder,
// for the documentation (tools/screenshots.sh runs it under Xvfb).
#include <QApplication>
#include <QDir>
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
  ui::TFUpdate window([] { return std::vector<std::string>{"ttyUSB0", "ttyUSB1"}; });
  ui::TFAbout about(&window);
  window.show();
  about.show();
  QApplication::processEvents();

  const bool saved = window.grab().save(folder.filePath(QStringLiteral("main-window.png"))) &&
                     about.grab().save(folder.filePath(QStringLiteral("about.png")));
  if (!saved) {
    std::fprintf(stderr, "cannot write into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
