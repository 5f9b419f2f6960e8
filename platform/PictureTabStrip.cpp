/*
 * Draws a row of tabs and turns mouse presses into a selection. Painting and hit testing both go
 * through TabRect, so a press lands on the tab that is drawn there. A press and a call from code
 * both end in SetCurrentIndex, which repaints and reports the change.
 */
#include "PictureTabStrip.h"

#include <QMouseEvent>
#include <QPainter>

TPictureTabStrip::TPictureTabStrip(const Geometry& geometry, QWidget* parent) : QWidget(parent), m_geometry(geometry) {}

void TPictureTabStrip::AddTab(const QString& name, const QString& caption, const QPixmap& normal,
                              const QPixmap& selected) {
    m_tabs.push_back({name, caption, normal, selected});
    update();
}

// With the default geometry, tab 2 starts at x = 10 + 2 * 94 = 198. The index is not checked
// against Count().
QRect TPictureTabStrip::TabRect(int index) const {
    return QRect(QPoint(m_geometry.firstTabOffset + index * m_geometry.tabSize.width(), 0), m_geometry.tabSize);
}

void TPictureTabStrip::SetCurrentIndex(int index) {
    if (index < 0 || index >= Count() || index == m_current)
        return;
    // Stored before OnChange runs, so the callback reads the new index from CurrentIndex().
    m_current = index;
    update();
    if (OnChange)
        OnChange();
}

void TPictureTabStrip::mousePressEvent(QMouseEvent* event) {
    for (int i = 0; i < Count(); ++i)
        if (TabRect(i).contains(event->position().toPoint())) {
            SetCurrentIndex(i);
            return;
        }
    QWidget::mousePressEvent(event);
}

void TPictureTabStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(m_geometry.captionPixelSize);
    painter.setFont(font);
    for (int i = 0; i < Count(); ++i) {
        const Tab& tab = m_tabs[size_t(i)];
        const QRect area = TabRect(i);
        const bool selected = i == m_current;
        if (selected)
            painter.fillRect(area, QColor(255, 255, 255, 48));
        painter.drawPixmap(area.topLeft() + m_geometry.pictureOffset, selected ? tab.selected : tab.normal);
        painter.setPen(Qt::white);
        // drawText wants the baseline while captionOffset gives the top of the line, so the font's
        // ascent is added.
        const QPoint baseline = area.topLeft() + m_geometry.captionOffset + QPoint(0, painter.fontMetrics().ascent());
        painter.drawText(baseline, tab.caption);
    }
}
