// A frameless window drawn by the program itself: a coloured title bar with a
// picture, a title label and the system buttons it is given, a client area
// below, and (when resizable) borders that resize it. Dragging the title bar
// moves the window; a double click maximises or restores it.
#pragma once

#include <QFlags>
#include <QPixmap>
#include <QWidget>
#include <functional>

class QLabel;
class QToolButton;

class TSkinForm : public QWidget {
public:
    enum SystemButton { Minimise = 1, Maximise = 2, Close = 4 };
    Q_DECLARE_FLAGS(SystemButtons, SystemButton)

    TSkinForm(int titleBarHeight, SystemButtons buttons, bool resizable, QWidget* parent = nullptr,
              Qt::WindowFlags extraFlags = {});

    // Where the window's content goes.
    QWidget* Client() const { return m_client; }
    // The title label drawn in the title bar (not the window caption).
    QLabel* TitleLabel() const { return m_title; }
    void SetTitlePicture(const QPixmap& picture);
    int TitleBarHeight() const { return m_titleBarHeight; }

    // The title bar's buttons; unassigned ones fall back to hiding and closing like a plain window.
    std::function<void()> OnMinimiseClick;
    std::function<void()> OnCloseClick;

    QToolButton* SystemButtonWidget(SystemButton button) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Edges EdgesAt(const QPoint& position) const;
    void ToggleMaximised();

    int m_titleBarHeight;
    bool m_resizable;
    QWidget* m_titleBar;
    QLabel* m_picture;
    QLabel* m_title;
    QWidget* m_client;
    QToolButton* m_minimise = nullptr;
    QToolButton* m_maximise = nullptr;
    QToolButton* m_close = nullptr;
    QPoint m_dragOffset;
    bool m_dragging = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TSkinForm::SystemButtons)
