// The display port: the model's only way into the toolkit.
#include <cstdio>
#include <string>

#include "internal.h"
#include "y7/exception.h"

namespace {
// Null until a port is set; the model then runs without a display. The structure is not copied, so
// it must outlive its use here.
const TomoGUIDisplay *g_port = nullptr;
}

namespace y7::seriesreg {

// The status bar gets the text in either case; a null state just rules out the log.
void Report(TomoGUIState *st, const char *text) {
  TomoGUIstatus(st, text);
  if (st != nullptr && st->log) std::fprintf(stderr, "%s: %s\n", Main != nullptr ? Main : "seriesreg", text);
}

}  // namespace y7::seriesreg

extern "C" {

void TomoGUIdisplaySet(const TomoGUIDisplay *port) { g_port = port; }
const TomoGUIDisplay *TomoGUIdisplayGet(void) { return g_port; }

// Any ordinary status ends a held one. Null text is passed on as an empty string.
void TomoGUIstatus(TomoGUIState *st, const char *text) {
  if (st != nullptr) st->flags &= ~static_cast<uint32_t>(TomoGUIHeldStatus);
  if (g_port != nullptr && g_port->status != nullptr) g_port->status(g_port->data, st, text != nullptr ? text : "");
}

void TomoGUIstatusHeld(TomoGUIState *st, const char *text) {
  TomoGUIstatus(st, text);
  // Must follow the call above, which clears this very bit.
  if (st != nullptr) st->flags |= TomoGUIHeldStatus;
}

void TomoGUIstatusNotSaved(TomoGUIState *st) { TomoGUIstatusNotSavedFor(st, nullptr); }

void TomoGUIstatusNotSavedFor(TomoGUIState *st, const char *why) {
  // A null or empty reason gives the bare "NOT saved". The string lives only until this function
  // returns.
  const std::string text = why != nullptr && *why != '\0' ? std::string("NOT saved: ") + why : "NOT saved";
  TomoGUIstatusHeld(st, text.c_str());
}

// Pointer texts are dropped while a held status stands, so moving the mouse cannot wipe out a
// message such as "NOT saved".
void TomoGUIstatusPointer(TomoGUIState *st, const char *text) {
  if (st == nullptr || !(st->flags & TomoGUIHeldStatus)) TomoGUIstatus(st, text);
}

void TomoGUIsensitive(TomoGUIState *st) {
  if (g_port != nullptr && g_port->sensitive != nullptr) g_port->sensitive(g_port->data, st);
}

// With a texload hook the outcome is left to the hook. Without one, a view that has display data
// counts as textured at once; one with null texdata stays untextured, so the next update comes
// here again.
uint32_t TomoGUItexLoad(TomoGUIState *st, TomoGUIView *view) {
  if (g_port != nullptr && g_port->texload != nullptr) return g_port->texload(g_port->data, st, view);
  if (view->texdata != nullptr) view->textured = 1;
  return 0;
}

void TomoGUIqueueDraw(TomoGUIState *st) {
  if (g_port != nullptr && g_port->queuedraw != nullptr) g_port->queuedraw(g_port->data, st);
}

// A nonzero answer from the hook becomes the quit bit, which stays set for the caller to find.
void TomoGUIevents(TomoGUIState *st) {
  if (g_port != nullptr && g_port->events != nullptr && g_port->events(g_port->data, st) != 0)
    st->flags |= TomoGUIQuit;
}

}  // extern "C"
