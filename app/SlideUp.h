// The slide of the program's small windows from below the work area to their
// resting place near the bottom right of the screen: each tick of their 1 ms
// timer moves them 2 pixels up, until their top is high enough.
#pragma once

struct TSlideStep {
    int Top;   // the window's new top edge
    bool Done; // the window has arrived: the timer stops
};

// One tick for a window whose top is at top, on a screen screenHeight pixels high, that comes to
// rest once its top is at most stopAbove pixels above the screen's bottom.
constexpr TSlideStep SlideUp(int top, int screenHeight, int stopAbove) {
    return {top - 2, top - 2 <= screenHeight - stopAbove};
}
