/*
 * Builds a frameless window that paints its own frame and title bar and handles moving and
 * resizing itself. The constructor stacks the title bar above m_client, which takes the rest of
 * the space. Mouse events of the title bar arrive through eventFilter, which moves the window or
 * toggles its maximised state. Presses and moves that reach the form itself go through EdgesAt,
 * which decides the edges to resize and the cursor to show.
 */
#include "SkinForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace {

constexpr int kBorder = 5; // pixels at the edge that resize the window
const QColor kFrameColour(0x1d, 0x4f, 0x91);

// The parent owns the button. NoFocus keeps a click on it from taking the keyboard focus away from
// the content.
QToolButton* MakeSystemButton(QWidget* parent, const QString& glyph, const QString& name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(glyph);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(30, 24);
    button->setStyleSheet("QToolButton { color: white; border: none; font-size: 14px; }"
                          "QToolButton:hover { background: rgba(255,255,255,0.2); }");
    return button;
}

} // namespace

TSkinForm::TSkinForm(int titleBarHeight, SystemButtons buttons, bool resizable, QWidget* parent,
                     Qt::WindowFlags extraFlags)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | extraFlags), m_titleBarHeight(titleBarHeight),
      m_resizable(resizable) {
    // Without tracking, moves arrive only while a mouse button is held, and the resize cursor
    // would not appear on hovering.
    setMouseTracking(resizable);
    auto* outer = new QVBoxLayout(this);
    // A resizable frame keeps a thin border of its own at the sides and a strip at the bottom to grab.
    if (resizable)
        outer->setContentsMargins(2, 0, 2, kBorder);
    else
        outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_titleBar = new QWidget(this);
    m_titleBar->setObjectName("skinTitleBar");
    m_titleBar->setFixedHeight(titleBarHeight);
    m_titleBar->installEventFilter(this);
    auto* bar = new QHBoxLayout(m_titleBar);
    bar->setContentsMargins(6, 0, 2, 0);
    bar->setSpacing(4);
    m_picture = new QLabel(m_titleBar);
    m_picture->hide();
    m_title = new QLabel(m_titleBar);
    m_title->setStyleSheet("color: white; font-weight: bold;");
    // Lets presses on the title text through to the title bar, so the window can be dragged by its
    // caption too.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    bar->addWidget(m_picture);
    bar->addWidget(m_title, 1);
    if (buttons & Minimise) {
        m_minimise = MakeSystemButton(m_titleBar, QString(QChar(0x2013)), "skinMinimise");
        // The callback is looked up at each click, so it may be set after construction; once set,
        // it replaces hiding the window.
        connect(m_minimise, &QToolButton::clicked, this, [this] { OnMinimiseClick ? OnMinimiseClick() : hide(); });
        bar->addWidget(m_minimise);
    }
    if (buttons & Maximise) {
        m_maximise = MakeSystemButton(m_titleBar, QString(QChar(0x25a1)), "skinMaximise");
        connect(m_maximise, &QToolButton::clicked, this, [this] { ToggleMaximised(); });
        bar->addWidget(m_maximise);
    }
    if (buttons & Close) {
        m_close = MakeSystemButton(m_titleBar, QString(QChar(0x00d7)), "skinClose");
        // close() returns a bool; the cast gives both arms of the conditional the type void.
        connect(m_close, &QToolButton::clicked, this, [this] { OnCloseClick ? OnCloseClick() : (void)close(); });
        bar->addWidget(m_close);
    }
    outer->addWidget(m_titleBar);

    m_client = new QWidget(this);
    m_client->setObjectName("skinClient");
    // Without a background of its own the client area would show the frame colour that paintEvent
    // puts over the whole form.
    m_client->setAutoFillBackground(true);
    outer->addWidget(m_client, 1);
}

void TSkinForm::SetTitlePicture(const QPixmap& picture) {
    m_picture->setPixmap(picture);
    m_picture->setVisible(!picture.isNull());
}

QToolButton* TSkinForm::SystemButtonWidget(SystemButton button) const {
    switch (button) {
    case Minimise:
        return m_minimise;
    case Maximise:
        return m_maximise;
    case Close:
        return m_close;
    }
    return nullptr;
}

void TSkinForm::ToggleMaximised() {
    isMaximized() ? showNormal() : showMaximized();
}

bool TSkinForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_titleBar)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonDblClick:
        if (m_maximise)
            ToggleMaximised();
        return true;
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        // The window manager moves the window where there is one; otherwise we follow the mouse.
        m_dragging = !(windowHandle() && windowHandle()->startSystemMove());
        // The distance from the window's corner to the mouse. A press at (130, 60) on a window at
        // (100, 50) gives (30, 10), and a later move to (200, 100) puts the corner at (170, 90).
        m_dragOffset = mouse->globalPosition().toPoint() - frameGeometry().topLeft();
        return true;
    }
    case QEvent::MouseMove:
        if (m_dragging && !isMaximized()) {
            move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - m_dragOffset);
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// In a window 200 pixels wide, x from 0 to 4 is the left edge and 195 to 199 the right. A corner
// yields two edges. A maximised or fixed-size window yields none, which turns resizing off in both
// mouse handlers.
Qt::Edges TSkinForm::EdgesAt(const QPoint& position) const {
    Qt::Edges edges;
    if (!m_resizable || isMaximized())
        return edges;
    if (position.x() < kBorder)
        edges |= Qt::LeftEdge;
    if (position.x() >= width() - kBorder)
        edges |= Qt::RightEdge;
    if (position.y() < kBorder)
        edges |= Qt::TopEdge;
    if (position.y() >= height() - kBorder)
        edges |= Qt::BottomEdge;
    return edges;
}

void TSkinForm::mousePressEvent(QMouseEvent* event) {
    const Qt::Edges edges = EdgesAt(event->position().toPoint());
    if (edges && event->button() == Qt::LeftButton && windowHandle())
        windowHandle()->startSystemResize(edges);
    QWidget::mousePressEvent(event);
}

void TSkinForm::mouseMoveEvent(QMouseEvent* event) {
    const Qt::Edges edges = EdgesAt(event->position().toPoint());
    // One horizontal and one vertical edge together make a corner. Top left and bottom right share
    // the falling diagonal cursor; the other two corners take the rising one.
    if ((edges & (Qt::LeftEdge | Qt::RightEdge)) && (edges & (Qt::TopEdge | Qt::BottomEdge)))
        setCursor((edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge))
                      ? Qt::SizeFDiagCursor
                      : Qt::SizeBDiagCursor);
    else if (edges & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (edges)
        setCursor(Qt::SizeVerCursor);
    else
        unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void TSkinForm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kFrameColour);
}
