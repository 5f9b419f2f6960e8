/*
 * Draws each picture with a QPainter on a pixmap that starts out transparent, so whatever lies
 * behind shows through the unpainted parts. Measures are fixed pixels, except that the logo's
 * round mark grows with the height asked for.
 */
#include "Pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kTabPictureSize = 54;
const QColor kPortalBlue(0x1d, 0x4f, 0x91);
const QColor kAccent(0xf5, 0xa6, 0x23);

QFont BoldFont(int pixelSize) {
    QFont font;
    font.setBold(true);
    // Pixels, not points: the text has to fit boxes given in pixels, whatever the screen's
    // resolution.
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace

QPixmap TabPicture(const QString& glyph, bool selected) {
    QPixmap picture(kTabPictureSize, kTabPictureSize);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 3-pixel margin leaves room for the outline: the box is 48 pixels wide, and a 2.5-pixel
    // pen reaches 1.25 pixels beyond its edge.
    const QRectF box(3, 3, kTabPictureSize - 6, kTabPictureSize - 6);
    painter.setPen(QPen(selected ? kAccent : QColor(255, 255, 255, 200), 2.5));
    painter.setBrush(selected ? QBrush(Qt::white) : QBrush(Qt::NoBrush));
    painter.drawRoundedRect(box, 12, 12);
    painter.setPen(selected ? kPortalBlue : Qt::white);
    painter.setFont(BoldFont(24));
    painter.drawText(box, Qt::AlignCenter, glyph);
    return picture;
}

QPixmap PortalLogo(const QSize& size) {
    QPixmap logo(size);
    logo.fill(Qt::transparent);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    // The circle takes the height less 15 pixels above and below: at height 90 it is 60 wide and
    // spans x 10 to 70, and the text starts at 80.
    const int mark = size.height() - 30;
    QPainterPath wave;
    wave.moveTo(10, 15 + mark * 0.65);
    wave.cubicTo(10 + mark * 0.3, 15 + mark * 0.35, 10 + mark * 0.6, 15 + mark * 0.95, 10 + mark, 15 + mark * 0.55);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kAccent);
    painter.drawEllipse(QRectF(10, 15, mark, mark));
    painter.setPen(QPen(Qt::white, 3));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(wave);
    painter.setPen(Qt::white);
    painter.setFont(BoldFont(22));
    // The two text rows have fixed places, y 12 to 42 and 42 to 66, whatever the height; both end
    // 4 pixels before the right edge.
    painter.drawText(QRect(20 + mark, 12, size.width() - mark - 24, 30), Qt::AlignLeft | Qt::AlignVCenter, "Kelvora");
    painter.setFont(BoldFont(13));
    painter.drawText(QRect(20 + mark, 42, size.width() - mark - 24, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("运价大全"));
    return logo;
}

QIcon ProgramIcon() {
    QPixmap icon(64, 64);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    // Both ends have x 0, so the colour changes from top to bottom only.
    QLinearGradient fill(0, 0, 0, 64);
    fill.setColorAt(0, QColor(0x2f, 0x72, 0xc8));
    fill.setColorAt(1, kPortalBlue);
    painter.setBrush(fill);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    painter.setPen(Qt::white);
    painter.setFont(BoldFont(40));
    painter.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, "K");
    return QIcon(icon);
}
