// The small notice that slides up at the bottom right of the screen
// ("准备下载文件", download progress, …). One window, created by the first
// notice and reused; callers that want it gone hide it after a while (HideNoticeAfter).
#pragma once

#include "SkinForm.h"

#include <QTimer>

class QLabel;

class Tfrm_showmsg : public TSkinForm {
public:
    explicit Tfrm_showmsg(QWidget* parent = nullptr);

    QLabel* MlSkinLabel1;
    QTimer tmr1;

    // Moves the notice up by one step; stops it when it is high enough (and leaves it 20 pixels high).
    void tmr1Timer();
};

enum class NoticeShow {
    Always,      // show (and bring up) the notice
    OnlyIfHidden // leave a visible notice as it is, only change its text
};

// Puts text into the notice and starts its slide from just below the work area.
void ShowNotice(const QString& text, NoticeShow show = NoticeShow::Always);
// Hides the notice once milliseconds have passed, events running meanwhile. Nothing waits for it,
// so that the program's exit, chosen while a notice is up, is not held back by it.
void HideNoticeAfter(int milliseconds);
