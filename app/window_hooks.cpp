// The window's side of the engine hooks: the log sink and the Escape key.
#include "app/updater_ui.h"

#include <FL/Fl.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <string>

#include "engine/hooks.h"

int EscapeHandler(int event)
{
    if (event != FL_SHORTCUT)
        return 0;
    if (UpdateRunning.load() && Fl::event_key() == FL_Escape)
        AbortPending.store(true);
    // Alt+F4 is the system's own way to close a window on Windows, where
    // the key reaches the toolkit before the system: left untaken, it closes
    // the window through OnWindowClose as the close button does. (Elsewhere
    // the window manager takes it before the toolkit ever sees it.)
    if (Fl::event_key() == FL_F + 4 && Fl::event_state(FL_ALT))
        return 0;
    return 1;
}

void WindowLogSink(const char* text, std::size_t length)
{
    // The buffer takes zero-terminated text; a stray zero byte in a message
    // must not cut off the rest of it.
    std::string copy(text, length);
    for (char& c : copy)
        if (c == '\0')
            c = ' ';

    Fl::lock();
    if (TheUi && LogBuffer) {
        // Always append at the end, even when a click in the log moved the
        // display's cursor somewhere else.
        TheUi->LogDisplay->insert_position(LogBuffer->length());
        TheUi->LogDisplay->insert(copy.c_str());
        // Scrolling re-lays out the view, which costs more the longer the
        // current line is (a sector's progress dots make lines hundreds of
        // characters long). Text without a line end adds no line, so it
        // cannot change which line the scroll puts on top: only text that
        // ends a line moves the view.
        if (copy.find('\n') != std::string::npos)
            TheUi->LogDisplay->scroll(100, 0);
    }
    Fl::unlock();
    // Marks the log for the next redraw of the event loop; nothing is drawn
    // here, so a burst of progress dots costs no screen updates of its own.
    Fl::awake();
}
