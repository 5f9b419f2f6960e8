// The pushed-news popup: the headline and the text of a news item the server
// pushed, sliding up at the bottom right of the screen. Clicking the headline
// or the text opens its page in the user's browser. One window, created by
// the first item and kept; the close button hides it for the next one.
#pragma once

#include "SkinForm.h"

#include <QLabel>
#include <QString>
#include <QTimer>
#include <functional>

class TMwParcel;

// A label that reports clicks and the mouse coming and going.
class TLinkLabel : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> OnClick, OnEnter, OnLeave;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

class Tfrm_msg : public TSkinForm {
public:
    explicit Tfrm_msg(QWidget* parent = nullptr);

    QWidget* panel;
    TLinkLabel* msg_title;
    TLinkLabel* msg_nr;
    QTimer tmr1;
    QString TitleUrl;
    QString ContentUrl;

    // Moves the popup up by one step and to the right edge; stops it when it is high enough.
    void tmr1Timer();
};

struct THeadline {
    QString Text;
    QString Hint; // empty: no hint
};

// A headline longer than 16 UTF-16 characters shows its first 16 and "...", with the whole title as
// its hint; a shorter one shows whole, without a hint.
THeadline HeadlineFor(const QString& title);

// Fills the popup (made on first use) with a news item and starts its slide from below the work area.
void ShowNewsItem(const TMwParcel& message);
