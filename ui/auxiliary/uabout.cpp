/*
 * Builds the About window at fixed pixel positions and hands its links to the desktop's browser
 * and mail program. The two URL functions supply both what a link label shows and what its click
 * opens, so text and target cannot drift apart. The picture is a plain label without a click
 * signal; the window watches it through an event filter and sends its click down the same path as
 * the page link.
 */
#include "ui/auxiliary/uabout.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrlQuery>

#include "ui/lb_button.h"
#include "ui/window_style.h"

namespace ui {
namespace {

const QColor kLink(0, 0, 255);

// A link label: blue, underlined, its whole text one link whose activation
// the window handles.
QLabel* MakeLinkLabel(QWidget* parent, const QString& text) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  // The href is a mere placeholder: with external links left off, the label emits linkActivated
  // and opens nothing itself. The text is escaped because the label reads it as HTML, where a bare
  // < would start a tag.
  label->setText(QStringLiteral("<a href=\"#\" style=\"color:%1\">%2</a>")
                     .arg(kLink.name(), text.toHtmlEscaped()));
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setCursor(Qt::PointingHandCursor);
  label->setAccessibleName(text);
  return label;
}

}  // namespace

QUrl ProductPageUrl() {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(QStringLiteral(SW40913_WEB_HOST));
  url.setPath(QStringLiteral("/HOME/default.asp"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("frompg"), QStringLiteral("SW40913"));
  url.setQuery(query);
  return url;
}

QUrl MailUrl() {
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(QStringLiteral(SW40913_MAIL));
  return url;
}

TFAbout::TFAbout(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FAbout"));
  setWindowTitle(QStringLiteral("About..."));
  // CustomizeWindowHint drops the default decorations, so the frame gets the title and close
  // button named here.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(358, 148);

  ApplyToolLook(*this);

  const auto place = [this](QLabel* label, const char* name, int left, int top) {
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    // Sized last, from text and font. A font set after this call would leave the label at its old
    // size, so Label1 gets its font first.
    label->adjustSize();
  };
  const auto plain = [&](const char* name, const char* text, int left, int top) {
    auto* label = new QLabel(QString::fromLatin1(text), this);
    place(label, name, left, top);
    return label;
  };

  Image2 = new QLabel(this);
  Image2->setObjectName(QStringLiteral("Image2"));
  Image2->setGeometry(32, 24, 81, 81);
  Image2->setPixmap(QPixmap(QStringLiteral(":/auxiliary/about_art.png")));
  Image2->setScaledContents(true);
  Image2->setCursor(Qt::PointingHandCursor);
  Image2->setAccessibleName(QStringLiteral("Software Veltrane"));
  Image2->installEventFilter(this);

  Label1 = new QLabel(QStringLiteral("Software Veltrane"), this);
  Label1->setFont(ToolFont(13, true));
  place(Label1, "Label1", 120, 24);

  Label2 = plain("Label2", "Adapter USB from/to M-Bus", 120, 40);
  Label3 = plain("Label3", "Software Code :", 120, 61);
  Label8 = plain("Label8", "SW40913", 240, 61);
  Label6 = plain("Label6", "Version :", 120, 77);
  Label9 = plain("Label9", "1.002", 240, 77);
  Label7 = plain("Label7", "Document Code :", 120, 93);
  Label10 = plain("Label10", "MN40913", 240, 93);

  LbButton1 = new TLbButton(QStringLiteral("OK"), this);
  LbButton1->setObjectName(QStringLiteral("LbButton1"));
  LbButton1->setGeometry(32, 115, 81, 22);
  LbButton1->setIcon(OkGlyph());
  LbButton1->SetDownColour(TLbButton::kHotYellow);
  LbButton1->setDefault(true);
  connect(LbButton1, &QPushButton::clicked, this, &QDialog::accept);

  Label5 = MakeLinkLabel(this, MailUrl().path());
  place(Label5, "Label5", 120, 115);
  Label5->hide();
  connect(Label5, &QLabel::linkActivated, this, [this] { Label5Click(); });

  Label4 = MakeLinkLabel(this, ProductPageUrl().host());
  place(Label4, "Label4", 252, 135);
  connect(Label4, &QLabel::linkActivated, this, [this] { Label4Click(); });
}

void TFAbout::Label4Click() { QDesktopServices::openUrl(ProductPageUrl()); }

void TFAbout::Label5Click() { QDesktopServices::openUrl(MailUrl()); }

bool TFAbout::eventFilter(QObject* watched, QEvent* event) {
  // A click counts when the left button is let go over the picture. The label keeps the mouse
  // while the button is down, so a release can also come from outside: for the 81 by 81 picture,
  // one at (90, 10) goes on to the base class. Returning true keeps the label from handling the
  // release as well.
  if (watched == Image2 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      Image2->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
    Label4Click();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TFAbout::showEvent(QShowEvent* event) {
  // Centred on the screen each time it opens, wherever the main window is.
  CentreOnScreen(*this);
  QDialog::showEvent(event);
}

}  // namespace ui
