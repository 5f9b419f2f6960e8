// The news pop-up's headline and its slide.
#include "SlideUp.h"
#include "frmmsg.h"

#include <gtest/gtest.h>

namespace {

TEST(NewsPopup, LongHeadlinesAreCutAtSixteenCharactersWithTheWholeTitleAsHint) {
    const QString sixteen = QStringLiteral("上海至鹿特丹运价本周下调百分之五");
    const struct {
        QString title, text, hint;
    } cases[] = {
        {sixteen, sixteen, ""},
        {sixteen + "!", sixteen + "...", sixteen + "!"},
        {"Rates", "Rates", ""},
        {"", "", ""},
    };
    ASSERT_EQ(sixteen.size(), 16);
    for (const auto& c : cases) {
        const THeadline headline = HeadlineFor(c.title);
        EXPECT_EQ(headline.Text, c.text) << c.title.toStdString();
        EXPECT_EQ(headline.Hint, c.hint) << c.title.toStdString();
    }
}

// On a screen 1080 pixels high whose work area is 1040 high, the popup starts at 1040 and rests at 830.
TEST(NewsPopup, TheSlideEndsTwoHundredAndFiftyPixelsAboveTheScreensBottom) {
    int top = 1040, ticks = 0;
    for (bool done = false; !done; ++ticks) {
        const TSlideStep step = SlideUp(top, 1080, 250);
        top = step.Top;
        done = step.Done;
        ASSERT_LT(ticks, 1000);
    }
    EXPECT_EQ(top, 830);
    EXPECT_EQ(ticks, 105);
}

} // namespace
