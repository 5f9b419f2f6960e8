/*
 * Slides one small always-on-top notice up the right edge of the primary screen. ShowNotice
 * creates the window on its first call, puts it below the work area and starts tmr1. Each tick of
 * that timer asks SlideUp for the next top position, until the step reports the end, and then the
 * timer stops and the window shrinks. Closing only hides the window, so a later notice can use it
 * again.
 */
#include "frmshowmsg.h"

#include "SlideUp.h"
#include "_var.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QScreen>

namespace {

constexpr QSize kClientSize(405, 56);
constexpr int kTitleBarHeight = 24;
constexpr int kStopAboveScreenBottom = 100;
constexpr int kStoppedHeight = 20;

QPixmap NoticePicture() {
    QPixmap picture(16, 16);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xf5, 0xa6, 0x23));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(1, 1, 14, 14);
    painter.setPen(QPen(Qt::white, 2));
    painter.drawLine(8, 4, 8, 9);
    painter.drawPoint(8, 12);
    return picture;
}

QScreen* NoticeScreen() {
    return QGuiApplication::primaryScreen();
}

} // namespace

Tfrm_showmsg::Tfrm_showmsg(QWidget* parent)
    : TSkinForm(kTitleBarHeight, Close, false, parent,
                Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName("frm_showmsg");
    // Together with WindowDoesNotAcceptFocus this keeps the keyboard in the window the user is
    // typing in when a notice appears.
    setAttribute(Qt::WA_ShowWithoutActivating);
    SetTitlePicture(NoticePicture());
    // The slide shrinks the window below what its layout would allow.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
    setMinimumSize(0, 0);
    resize(kClientSize.width(), kClientSize.height() + kTitleBarHeight);
    QPalette palette = Client()->palette();
    palette.setColor(QPalette::Window, QColor(0x2a, 0x62, 0xad));
    Client()->setPalette(palette);

    MlSkinLabel1 = new QLabel(Client());
    MlSkinLabel1->setObjectName("MlSkinLabel1");
    MlSkinLabel1->setStyleSheet("color: white; font-size: 13px;");
    MlSkinLabel1->move(16, 5);
    MlSkinLabel1->resize(kClientSize.width() - 32, 24);

    OnCloseClick = [this] { hide(); };
    tmr1.setInterval(1);
    QObject::connect(&tmr1, &QTimer::timeout, this, [this] { tmr1Timer(); });
}

void Tfrm_showmsg::tmr1Timer() {
    const QRect screen = NoticeScreen()->geometry();
    const TSlideStep step = SlideUp(y(), screen.height(), kStopAboveScreenBottom);
    // On a 1920 pixel wide screen the 405 pixel window gets x = 1514, which leaves one pixel free
    // at the right.
    move(screen.width() - width() - 1, step.Top);
    if (step.Done) {
        tmr1.stop();
        resize(width(), kStoppedHeight);
    }
}

void ShowNotice(const QString& text, NoticeShow show) {
    if (!frm_showmsg)
        frm_showmsg = new Tfrm_showmsg;
    Tfrm_showmsg& notice = *frm_showmsg;
    notice.tmr1.start();
    // Only the top is reset, as the first tick sets x. That tick needs the event loop, so it
    // cannot come before this move.
    notice.move(notice.x(), NoticeScreen()->availableGeometry().height());
    notice.MlSkinLabel1->setText(text);
    if (show == NoticeShow::Always || !notice.isVisible())
        notice.show();
}

void HideNoticeAfter(int milliseconds) {
    if (frm_showmsg)
        QTimer::singleShot(milliseconds, frm_showmsg, [] { frm_showmsg->hide(); });
}
