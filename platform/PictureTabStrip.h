// A row of picture tabs of one size: each tab shows its picture (another one
// while selected) with its caption below it. Clicking a tab selects it; the
// change is reported through OnChange.
#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class TPictureTabStrip : public QWidget {
public:
    struct Geometry {
        QSize tabSize{94, 86};
        int firstTabOffset = 10;
        QPoint pictureOffset{20, 10};
        QPoint captionOffset{21, 65}; // top-left of the caption's line
        int captionPixelSize = 12;
    };

    explicit TPictureTabStrip(const Geometry& geometry, QWidget* parent = nullptr);

    void AddTab(const QString& name, const QString& caption, const QPixmap& normal, const QPixmap& selected);
    int Count() const { return int(m_tabs.size()); }
    QString TabName(int index) const { return m_tabs.at(size_t(index)).name; }
    QString TabCaption(int index) const { return m_tabs.at(size_t(index)).caption; }
    int CurrentIndex() const { return m_current; }
    // Selects a tab; OnChange runs only when the selection moves.
    void SetCurrentIndex(int index);
    // Where tab index is drawn, in the strip's coordinates.
    QRect TabRect(int index) const;

    std::function<void()> OnChange;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Tab {
        QString name;
        QString caption;
        QPixmap normal;
        QPixmap selected;
    };
    Geometry m_geometry;
    std::vector<Tab> m_tabs;
    int m_current = 0;
};
