#pragma once
// The program's start: run() creates the Qt application, reads the command
// line, installs the keyboard filter, resolves the data directory, builds the
// main window (which creates and starts the facade through the factory) and
// runs the event loop. makeApplication is this program's factory; the page
// builders make the receive and settings pages.
//
// For the acceptance run: with VL_WIDGET_DUMP set to a file path, run
// rewrites that file every 250 ms with one line per widget on the screen,
// "class|object name|global x y width height|text" (a label's plain text, a
// button's text, a combo box's current text, a scroll bar's value/maximum).
//
// Threads: the process's main thread. Errors: run catches every
// std::exception of the window's construction and of the event loop, shows
// it in a critical box and returns 1.

#include "app/window.hpp"

#include <memory>
#include <vector>

namespace velvane::desktop {
class Application;
struct Options;
}  // namespace velvane::desktop

namespace vlui {

int run(int argc, char** argv, bool sending, ApplicationFactory factory, std::vector<Page> pages);

// The text of the critical box for a failure of the start: a second
// instance on the same data directory ("DIRECTORY_BUSY") gets the translated
// "app_already_running"; any other failure its own message.
QString startFailureText(const std::exception& error);

// Creates the receivers that are part of the build (the cast receiver, with
// its own copy of the options' cast-frame notification) and then the
// receiving-role facade over the options. Throws what a receiver's factory
// or the facade's constructor throws.
std::unique_ptr<velvane::desktop::Application> makeApplication(velvane::desktop::Options options);

// The receive page: title, folder button, a hint of what will appear, the
// player panel and the window's transfer list.
QWidget* buildReceivePage(Window& window);

// The page list of the receiving program (devices come first on their own).
std::vector<Page> receivingPages();

}  // namespace vlui
