// A notification on the desktop (org.freedesktop.Notifications on the
// session bus), for news the user should not miss while the window is in
// the background. Nothing happens when no such service runs.
#ifndef SHELL_DESKTOP_NOTIFY_H
#define SHELL_DESKTOP_NOTIFY_H

#include <string>

// Sends the notification without waiting for an answer. False when no
// session bus is there.
bool desktop_notify(const std::string &summary, const std::string &body);

#endif  // SHELL_DESKTOP_NOTIFY_H
