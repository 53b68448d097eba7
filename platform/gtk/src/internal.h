// Shared between the drawing areas and the display window.
#pragma once

#include <cstdint>

typedef struct _GdkGLConfig GdkGLConfig;

namespace y7::gtk {

// The frame-buffer configuration chosen by GuigtkInit (NULL before).
GdkGLConfig *GlConfig();
// Whether a GTK main loop runs (the display then returns at once).
bool LoopRunning();
// Clamps a window content size to what fits on the screen.
void ScreenLimit(int32_t &w, int32_t &h);

}  // namespace y7::gtk
