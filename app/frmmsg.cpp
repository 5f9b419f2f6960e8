/*
 * Builds the news popup, fills it from a pushed message and slides it up the screen. ShowNewsItem
 * creates the window if there is none, replaces its texts and addresses and starts the timer; each
 * tick then moves the window one step until SlideUp reports the end. The labels pass mouse events
 * to callbacks set once in the constructor, which read the current item's addresses at the moment
 * of the click.
 */
#include "frmmsg.h"

#include "MwParcel.h"
#include "SlideUp.h"
#include "_var.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

namespace {

constexpr QSize kClientSize(327, 180);
constexpr int kTitleBarHeight = 24;
constexpr int kStopAboveScreenBottom = 250;
constexpr int kHeadlineLength = 16;
// The text's colours, as the red, green and blue of the original colour values.
const QColor kTextColour(0x15, 0x1c, 0x55);
const QColor kTextHoverColour(0x07, 0x4a, 0xe5);

void SetTextColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Opens a page of the news item when it has one.
void OpenPage(const QString& url) {
    // An address of blanks alone counts as none, so the click does nothing.
    if (!url.trimmed().isEmpty())
        OpenInShell(url);
}

} // namespace

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // The button must come up inside the label: pressing on it and dragging off before the release
    // is no click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick)
        OnClick();
}

// The callbacks are optional; an unset one is skipped, here and in the other two handlers.
void TLinkLabel::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    if (OnEnter)
        OnEnter();
}

void TLinkLabel::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    if (OnLeave)
        OnLeave();
}

Tfrm_msg::Tfrm_msg(QWidget* parent)
    : TSkinForm(kTitleBarHeight, Close, false, parent,
                Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus) {
    setObjectName("frm_msg");
    setWindowTitle(QStringLiteral("信息提示"));
    // Together with the no-focus window flag this keeps a news item from taking the keyboard away
    // from what the user is typing in.
    setAttribute(Qt::WA_ShowWithoutActivating);
    TitleLabel()->setText(QStringLiteral("Kelvora快讯"));
    TitleLabel()->setStyleSheet("color: white; font-size: 11px;");
    // The title bar comes on top of the client area: 180 + 24 = 204 pixels high.
    setFixedSize(kClientSize.width(), kClientSize.height() + kTitleBarHeight);
    setWindowOpacity(230.0 / 255.0);

    panel = new QWidget(Client());
    panel->setObjectName("panel");
    panel->setGeometry(QRect(QPoint(0, 0), kClientSize));
    // A plain child widget does not paint its palette's background unless this is set, so the
    // white below depends on it.
    panel->setAutoFillBackground(true);
    QPalette background = panel->palette();
    background.setColor(QPalette::Window, Qt::white);
    panel->setPalette(background);

    msg_title = new TLinkLabel(panel);
    msg_title->setObjectName("msg_title");
    msg_title->setGeometry(16, 9, 297, 27);
    msg_title->setAlignment(Qt::AlignCenter);
    // What the server pushes is shown as text, never read as markup.
    msg_title->setTextFormat(Qt::PlainText);
    QFont headline = msg_title->font();
    headline.setBold(true);
    headline.setPixelSize(16);
    msg_title->setFont(headline);
    msg_title->setCursor(Qt::PointingHandCursor);
    SetTextColour(msg_title, Qt::black);
    // The link colour is looked up on each entry, so a changed palette takes effect without
    // rebuilding the popup.
    msg_title->OnEnter = [this] {
        SetTextColour(msg_title, QGuiApplication::palette().color(QPalette::Link)); // the hot-track colour
    };
    msg_title->OnLeave = [this] { SetTextColour(msg_title, Qt::black); };
    msg_title->OnClick = [this] { OpenPage(TitleUrl); };

    msg_nr = new TLinkLabel(panel);
    msg_nr->setObjectName("msg_nr");
    // Starts below the headline, which ends at 9 + 27 = 36, and ends at 41 + 138 = 179, just
    // inside the panel's 180. The size is fixed, so text that needs more room is cut off.
    msg_nr->setGeometry(16, 41, 297, 138);
    msg_nr->setWordWrap(true);
    msg_nr->setTextFormat(Qt::PlainText);
    msg_nr->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont text = msg_nr->font();
    text.setPixelSize(14);
    msg_nr->setFont(text);
    msg_nr->setCursor(Qt::PointingHandCursor); // shown only with the mouse over it
    SetTextColour(msg_nr, kTextColour);
    msg_nr->OnEnter = [this] { SetTextColour(msg_nr, kTextHoverColour); };
    msg_nr->OnLeave = [this] { SetTextColour(msg_nr, kTextColour); };
    msg_nr->OnClick = [this] { OpenPage(ContentUrl); };

    // Hiding keeps the window alive, so frm_msg stays set and the next item reuses it.
    OnCloseClick = [this] { hide(); };
    tmr1.setInterval(1);
    QObject::connect(&tmr1, &QTimer::timeout, this, [this] { tmr1Timer(); });
}

// Takes the current height from the window itself, so moving the window is all it needs to restart
// the slide. The left edge is set anew on each tick: on a screen 1920 wide, 1920 - 327 - 1 = 1592.
void Tfrm_msg::tmr1Timer() {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const TSlideStep step = SlideUp(y(), screen.height(), kStopAboveScreenBottom);
    move(screen.width() - width() - 1, step.Top);
    if (step.Done)
        tmr1.stop();
}

THeadline HeadlineFor(const QString& title) {
    // A title of exactly 16 stays whole; one of 17 becomes its first 16 plus the dots, with the
    // full title as the hint.
    if (title.size() > kHeadlineLength)
        return {title.left(kHeadlineLength) + "...", title};
    return {title, {}};
}

void ShowNewsItem(const TMwParcel& message) {
    if (!frm_msg)
        frm_msg = new Tfrm_msg;
    Tfrm_msg& popup = *frm_msg;
    // Ticks arrive only through the event loop, so the first one finds the window already at the
    // start position set next. An item that comes during a slide starts it over.
    popup.tmr1.start();
    // Only the height matters here; the first tick sets the left edge.
    popup.move(popup.x(), QGuiApplication::primaryScreen()->availableGeometry().height());
    const THeadline headline = HeadlineFor(message.GetText("title"));
    popup.msg_title->setText(headline.Text);
    // Set even when empty, which clears the hint a longer earlier title left behind.
    popup.msg_title->setToolTip(headline.Hint);
    // Both addresses are replaced with the texts, so a click never opens the page of an earlier
    // item.
    popup.TitleUrl = message.GetText("title_url");
    popup.msg_nr->setText("       " + message.GetText("nr"));
    popup.ContentUrl = message.GetText("nr_url");
    popup.show();
}
